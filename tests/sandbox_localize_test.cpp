// The "migrate_to_localization" workflow run step by step through the real
// server against the sandbox, and its refusals: a language the site has not
// enabled, a language the story already has, a site whose language setup is
// not done, a move onto a site lacking one of the story's languages, and the
// tab=review listing the prompt warns about.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "sandbox_fixture.h"

namespace sandbox_test {
namespace {

struct MissingStory {
  int64_t storyID = 0, defaultArticleID = 0;
};

class LocalizeTest : public SandboxTest {
 protected:
  // Step 4 of the prompt: every story of `site` lacking `lang`, paging
  // through all pages of `size` rows.
  std::vector<MissingStory> missingStories(const std::string& site, const std::string& lang, int64_t size) {
    std::vector<MissingStory> out;
    for (int64_t page = 1;; ++page) {
      json::object list =
          ok("list_articles",
             {{"group", "story"}, {"tab", "missing"}, {"lang", lang}, {"site", site}, {"size", size}, {"page", page}});
      for (const auto& row : objects(list, "items")) {
        std::vector<std::string> missing = texts(row, "missing_langs");
        EXPECT_NE(std::find(missing.begin(), missing.end(), lang), missing.end()) << json::serialize(row);
        out.push_back({integer(row, "story_id"), integer(row, "default_article_id")});
      }
      int64_t pages = integer(list, "pages");
      if (pages < 0 || page >= pages || page > 100) {
        EXPECT_EQ(static_cast<int64_t>(out.size()), integer(list, "total")) << json::serialize(list);
        return out;
      }
    }
  }
};

TEST_F(LocalizeTest, MigrateToLocalizationWorkflow) {
  std::string prompt = promptText("migrate_to_localization", {{"site", "blog"}, {"target_lang", "fr"}});
  ASSERT_EQ(prompt.rfind("Add translations to the stories of the Dorivane site blog for the language fr.", 0), 0)
      << prompt;
  size_t at = 0;
  for (const char* tool : {"get_site_languages", "list_articles", "get_article", "create_translation", "check_seo",
                           "publish_article", "resolve_public_story"}) {
    size_t next = prompt.find(tool, at);
    ASSERT_NE(next, std::string::npos) << tool << " missing or out of order in: " << prompt;
    at = next;
  }

  // 1-3: the site's languages; the setup is done and fr is enabled.
  json::object langs = ok("get_site_languages", {{"key", "blog"}});
  ASSERT_EQ(member(langs, "needs_setup"), json::value(false)) << json::serialize(langs);
  const std::string def = text(langs, "default");
  ASSERT_EQ(def, "en");
  std::vector<std::string> targets;
  for (const auto& l : objects(langs, "languages"))
    if (text(l, "lang") != def) targets.push_back(text(l, "lang"));
  ASSERT_EQ(targets, std::vector<std::string>{"fr"});

  // Stories of our own in the default language, published, so that the
  // stories lacking fr fill more than one page of five.
  std::set<int64_t> own;
  for (const char* title :
       {"Tide tables explained", "Knots for beginners", "The fish market", "Old sail lofts", "Rowing clubs"}) {
    json::object a = ok("create_article", {{"title", title}, {"body", "<p>A short piece.</p>"}});
    ASSERT_EQ(text(ok("publish_article", {{"id", integer(a, "id")}}), "status"), "online");
    own.insert(integer(a, "story_id"));
  }

  // 4: the stories lacking fr, through every page.
  std::vector<MissingStory> stories = missingStories("blog", "fr", 5);
  ASSERT_GT(stories.size(), 5u);
  std::set<int64_t> ids;
  for (const auto& s : stories) ids.insert(s.storyID);
  EXPECT_EQ(ids.size(), stories.size()) << "a story is listed on two pages";
  for (int64_t s : own) EXPECT_TRUE(ids.count(s)) << "story " << s << " is listed as lacking fr";

  for (const auto& s : stories) {
    SCOPED_TRACE("story " + std::to_string(s.storyID));
    // 5: the default-language version.
    json::object source = ok("get_article", {{"id", s.defaultArticleID}});
    ASSERT_EQ(text(source, "lang"), def);
    ASSERT_EQ(integer(source, "story_id"), s.storyID);

    // 6: the copy, reviewed with get_article.
    std::string title = "FR: " + text(source, "title");
    json::object created =
        ok("create_translation", {{"id", s.defaultArticleID}, {"lang", "fr"}, {"title", title}, {"copy", true}});
    int64_t fr = integer(created, "id");
    ASSERT_GT(fr, 0);
    json::object review = ok("get_article", {{"id", fr}});
    EXPECT_EQ(text(review, "lang"), "fr");
    EXPECT_EQ(text(review, "status"), "draft");
    EXPECT_EQ(text(review, "title"), title);
    EXPECT_EQ(integer(review, "story_id"), s.storyID);
    EXPECT_EQ(text(review, "body"), text(source, "body")) << "copy true duplicates the body";

    // While fr is a draft, visitors asking for fr get the default language
    // only with fallback=default.
    if (text(source, "status") == "online") {
      ToolResult none = callTool("resolve_public_story", {{"site", "blog"}, {"story_id", s.storyID}, {"lang", "fr"}});
      EXPECT_EQ(none.status(), 404) << none;
      json::object fallback = ok("resolve_public_story",
                                 {{"site", "blog"}, {"story_id", s.storyID}, {"lang", "fr"}, {"fallback", "default"}});
      EXPECT_EQ(text(fallback, "lang"), def);
      EXPECT_EQ(member(fallback, "fallback"), json::value(true));
    }

    // 7: SEO check, then publish.
    json::object seo = ok("check_seo", {{"id", fr}});
    EXPECT_EQ(integer(seo, "article_id"), fr);
    EXPECT_EQ(text(ok("publish_article", {{"id", fr}}), "status"), "online");

    // 8: what visitors see now.
    json::object pub = ok("resolve_public_story", {{"site", "blog"}, {"story_id", s.storyID}, {"lang", "fr"}});
    EXPECT_EQ(integer(pub, "id"), fr);
    EXPECT_EQ(text(pub, "title"), title);
    EXPECT_EQ(member(pub, "fallback"), json::value(false));
    json::object bySlug =
        ok("lookup_public_article", {{"site", "blog"}, {"lang", "fr"}, {"slug", text(review, "slug")}});
    EXPECT_EQ(integer(bySlug, "id"), fr);
  }

  // 9: nothing lacks fr any more.
  json::object after = ok("list_articles", {{"group", "story"}, {"tab", "missing"}, {"lang", "fr"}, {"site", "blog"}});
  EXPECT_EQ(integer(after, "total"), 0) << json::serialize(after);
  EXPECT_TRUE(objects(after, "items").empty());
}

TEST_F(LocalizeTest, TranslationRefusals) {
  json::object source = ok("create_article", {{"title", "Lighthouse keepers"}, {"body", "<p>Lamps.</p>"}});
  int64_t id = integer(source, "id");
  ASSERT_GT(id, 0);
  auto articleCount = [&] {
    return integer(member(ok("get_site_languages", {{"key", "blog"}}), "counts").as_object(), "articles");
  };
  int64_t before = articleCount();

  // A language the site has not enabled.
  ToolResult de =
      callTool("create_translation", {{"id", id}, {"lang", "de"}, {"title", "Leuchtturmwärter"}, {"copy", true}});
  EXPECT_TRUE(de.isError);
  EXPECT_EQ(de.status(), 422) << de;
  EXPECT_EQ(de.errorCode(), "language_not_enabled") << de;
  EXPECT_EQ(articleCount(), before);

  // A language the story already has.
  ASSERT_FALSE(
      callTool("create_translation", {{"id", id}, {"lang", "fr"}, {"title", "Gardiens de phare"}, {"copy", false}})
          .isError);
  ToolResult again = callTool("create_translation", {{"id", id}, {"lang", "fr"}, {"title", "Encore"}, {"copy", true}});
  EXPECT_EQ(again.status(), 409) << again;
  EXPECT_EQ(again.errorCode(), "language_exists") << again;

  // A source that is not a version of this story.
  json::object other = ok("create_article", {{"title", "Fog horns"}, {"body", "<p>Loud.</p>"}});
  ToolResult foreign = callTool("create_translation", {{"id", integer(other, "id")},
                                                       {"lang", "fr"},
                                                       {"title", "Cornes de brume"},
                                                       {"copy", true},
                                                       {"source_article_id", id}});
  EXPECT_EQ(foreign.status(), 404) << foreign;
  EXPECT_EQ(foreign.errorCode(), "source_unavailable") << foreign;
  EXPECT_EQ(articleCount(), before + 2);
}

TEST_F(LocalizeTest, SiteWithoutLanguageSetupIsRefused) {
  // Step 2 of the prompt: needs_setup true means stop.
  json::object sites = ok("list_sites", {});
  std::string pending;
  for (const auto& s : objects(sites, "items"))
    if (member(s, "needs_setup") == json::value(true)) pending = text(s, "key");
  ASSERT_EQ(pending, "shop") << json::serialize(sites);
  json::object langs = ok("get_site_languages", {{"key", pending}});
  EXPECT_EQ(member(langs, "needs_setup"), json::value(true));
  EXPECT_TRUE(member(langs, "default").is_null()) << json::serialize(langs);

  ToolResult create = callTool("create_article", {{"title", "New arrivals"}, {"body", "<p>x</p>"}, {"site", pending}});
  EXPECT_EQ(create.status(), 409) << create;
  EXPECT_EQ(create.errorCode(), "setup_required") << create;

  // A story already on that site cannot be translated either.
  json::object list = ok("list_articles", {{"site", pending}});
  auto items = objects(list, "items");
  ASSERT_FALSE(items.empty()) << json::serialize(list);
  ToolResult tr = callTool("create_translation",
                           {{"id", integer(items[0], "id")}, {"lang", "en"}, {"title", "Again"}, {"copy", true}});
  EXPECT_EQ(tr.status(), 409) << tr;
  EXPECT_EQ(tr.errorCode(), "setup_required") << tr;
}

// The prompt's closing line: read the target site's languages, then move.
TEST_F(LocalizeTest, MoveStoryNeedsEveryLanguageOnTheTarget) {
  json::object target = ok("get_site_languages", {{"key", "shop"}});
  std::vector<std::string> enabled;
  for (const auto& l : objects(target, "languages")) enabled.push_back(text(l, "lang"));
  ASSERT_EQ(enabled, std::vector<std::string>{"en"});

  json::object bilingual = ok("create_article", {{"title", "Ferry timetable"}, {"body", "<p>Boats.</p>"}});
  int64_t story = integer(bilingual, "story_id");
  ASSERT_FALSE(
      callTool("create_translation",
               {{"id", integer(bilingual, "id")}, {"lang", "fr"}, {"title", "Horaires du ferry"}, {"copy", true}})
          .isError);
  ToolResult refused = callTool("move_story", {{"story_id", story}, {"site", "shop"}});
  EXPECT_EQ(refused.status(), 422) << refused;
  EXPECT_EQ(refused.errorCode(), "language_not_enabled") << refused;
  EXPECT_EQ(text(ok("get_article", {{"id", integer(bilingual, "id")}}), "site"), "blog") << "nothing moved";

  // A story in English only fits.
  json::object single = ok("create_article", {{"title", "Gift cards"}, {"body", "<p>Cards.</p>"}});
  json::object moved = ok("move_story", {{"story_id", integer(single, "story_id")}, {"site", "shop"}});
  EXPECT_EQ(text(moved, "site"), "shop");
  EXPECT_EQ(text(ok("get_article", {{"id", integer(single, "id")}}), "site"), "shop");
}

TEST_F(LocalizeTest, ReviewTabIsRefused) {
  ToolResult r = callTool("list_articles", {{"group", "story"}, {"tab", "review"}, {"lang", "fr"}, {"site", "blog"}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.status(), 400) << r;
  EXPECT_EQ(r.errorCode(), "tab_not_supported") << r;
}

}  // namespace
}  // namespace sandbox_test
