// Rules of the sandbox store for articles, stories, schedules and public
// reads, driven through Store::Handle on the seeded demo content with a clock
// the tests move by hand.
#include <gtest/gtest.h>

#include "store.h"
#include "tests/fixture.h"

namespace sandbox {
namespace {

// Refusals: each row is one request on fresh demo content and the status and
// error code it must get.
struct RefusalCase {
  // Shown when a row fails, and also used by the loop to find the row whose body is built there.
  const char* name;
  const char* method;
  const char* path;
  // A nullptr means an empty body, or one that is made at run time.
  const char* body;
  int status;
  const char* code;
};

// The rows also fix which refusal is given when a request could be judged in several ways. Setting
// site_id on article 1 asks for a story move because its story has two versions, and moving that
// story to shop fails on its French version, since shop has only English. Times count against the
// fixture's clock of 2027-01-15T12:00:00Z, so 2027-01-10 is already past.
TEST_F(StoreTest, Refusals) {
  // Made here because 201 characters would be unreadable in the table.
  const std::string long_title(201, 'x');
  const RefusalCase cases[] = {
      {"title too short", "POST", "/v1/article/", R"({"title":"Hi","body":""})", 422, "invalid_title"},
      {"title too long on update", "PATCH", "/v1/article/1", nullptr, 422, "invalid_title"},
      {"create on a site that needs setup", "POST", "/v1/article/", R"({"title":"Hello","body":"","site":"shop"})", 409,
       "setup_required"},
      {"create in a language not enabled", "POST", "/v1/article/", R"({"title":"Hello","body":"","lang":"de"})", 422,
       "language_not_enabled"},
      {"create on an unknown site", "POST", "/v1/article/", R"({"title":"Hello","body":"","site":"nope"})", 404,
       "site_not_found"},
      {"stale revision", "PATCH", "/v1/article/1", R"({"title":"Changed title","if_revision":7})", 409,
       "revision_conflict"},
      {"site_id on a story with two versions", "PATCH", "/v1/article/1", R"({"site_id":2})", 409,
       "story_move_required"},
      {"nothing but if_revision", "PATCH", "/v1/article/1", R"({"if_revision":1})", 400, "nothing_to_change"},
      {"unknown author", "PATCH", "/v1/article/1", R"({"author_ids":[9]})", 422, "invalid_author_ids"},
      {"canonical url not https", "PATCH", "/v1/article/1", R"({"canonical_url":"http://x.test/"})", 422,
       "invalid_canonical_url"},
      {"unknown seo code", "PATCH", "/v1/article/1", R"({"seo_dismissed":["nope"]})", 422, "invalid_seo_dismissed"},
      {"slug used by another article", "PATCH", "/v1/article/3", R"({"slug":"welcome-to-the-sandbox"})", 409,
       "slug_taken"},
      {"article that does not exist", "GET", "/v1/article/999", nullptr, 404, "article_not_found"},
      {"body that is not an object", "POST", "/v1/article/", "[1]", 400, "invalid_json"},
      {"tab=review", "GET", "/v1/article/?group=story&tab=review", nullptr, 400, "tab_not_supported"},
      {"size outside the list", "GET", "/v1/article/?size=7", nullptr, 400, "invalid_size"},
      {"page 0", "GET", "/v1/article/?page=0", nullptr, 400, "invalid_page"},
      {"page far beyond any list", "GET", "/v1/article/?page=999999999999999999&size=100", nullptr, 400,
       "invalid_page"},
      {"sitemap page far beyond", "GET", "/v1/site/blog/sitemap?page=999999999999999999&size=500", nullptr, 400,
       "invalid_page"},
      {"bad sort", "GET", "/v1/article/?sort=rank:up", nullptr, 400, "invalid_sort"},
      {"translation into a language not enabled", "POST", "/v1/article/1/translations",
       R"({"lang":"de","title":"Willkommen","copy":true})", 422, "language_not_enabled"},
      {"translation into a language the story has", "POST", "/v1/article/1/translations",
       R"({"lang":"fr","title":"Encore","copy":false})", 409, "language_exists"},
      {"translation source from another story", "POST", "/v1/article/5/translations",
       R"({"lang":"fr","title":"Idées","copy":true,"source_article_id":1})", 404, "source_unavailable"},
      {"translation on a site that needs setup", "POST", "/v1/article/7/translations",
       R"({"lang":"fr","title":"Bientôt","copy":true})", 409, "setup_required"},
      {"translation without copy", "POST", "/v1/article/5/translations", R"({"lang":"fr","title":"Idées"})", 422,
       "invalid_copy"},
      {"move a two-language story to an en-only site", "POST", "/v1/story/1/move", R"({"site":"shop"})", 422,
       "language_not_enabled"},
      {"schedule in the past", "PATCH", "/v1/article/5/schedule", R"({"publish_at":"2026-12-01T09:00:00Z"})", 422,
       "schedule_in_past"},
      {"schedule a wall-clock time in the past", "PATCH", "/v1/article/5/schedule",
       R"({"publish_at":"2027-01-10T12:30:00"})", 422, "schedule_in_past"},
      {"schedule an unreadable time", "PATCH", "/v1/article/5/schedule", R"({"publish_at":"tomorrow"})", 422,
       "invalid_publish_at"},
      {"schedule an online version", "PATCH", "/v1/article/1/schedule", R"({"publish_at":"2027-02-01T00:00:00Z"})", 409,
       "already_published"},
      {"if_publish_at when there is no schedule", "PATCH", "/v1/article/5/schedule",
       R"({"publish_at":"2027-02-01T00:00:00Z","if_publish_at":"2027-01-20T00:00:00Z"})", 409, "schedule_changed"},
      {"retry without a failed schedule", "POST", "/v1/article/5/schedule/retry", nullptr, 409, "schedule_not_failed"},
      {"schedule a story with no versions", "POST", "/v1/story/1/schedule",
       R"({"publish_at":"2027-02-01T00:00:00Z","versions":[]})", 422, "invalid_versions"},
      {"schedule a story with repeated versions", "POST", "/v1/story/2/schedule",
       R"({"publish_at":"2027-02-01T00:00:00Z","versions":[4,4]})", 422, "invalid_versions"},
      {"delete a story that does not exist", "DELETE", "/v1/story/999", nullptr, 404, "story_not_found"},
      {"unknown route", "GET", "/v1/nothing", nullptr, 404, "not_found"},
      {"wrong method", "PUT", "/v1/article/1", "{}", 405, "method_not_allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes anything an earlier row changed, which the revision check at the end of the loop
    // relies on.
    Reset();
    std::string body = c.body ? c.body : "";
    // Matched by the row's name, so the two strings must stay equal; a row that no longer matched
    // would send an empty body.
    if (std::string(c.name) == "title too long on update") body = R"({"title":")" + long_title + R"("})";
    auto r = Call(c.method, c.path, body);
    EXPECT_EQ(r.status, c.status) << r.text;
    EXPECT_EQ(r.code(), c.code) << r.text;
    // A refusal changes nothing: the article read back is the seeded one.
    EXPECT_EQ(Call("GET", "/v1/article/1").json.at("revision").as_int64(), 1);
  }
}

// The guard is optional: with if_revision a save goes through only on the revision the caller
// read, without it the save is applied anyway. Each accepted save adds one to the revision.
TEST_F(StoreTest, SavesRaiseTheRevisionAndIfRevisionGuardsThem) {
  // Article 1 starts at revision 1, so the guard matches and the save makes it 2.
  auto first = Call("PATCH", "/v1/article/1", R"({"excerpt":"New excerpt","if_revision":1})");
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.json.at("revision").as_int64(), 2);
  // A second writer that read revision 1 is refused and learns the current one.
  auto second = Call("PATCH", "/v1/article/1", R"({"excerpt":"Other excerpt","if_revision":1})");
  EXPECT_EQ(second.status, 409);
  // The refusal carries the current revision, so the second writer can tell how far behind it was.
  EXPECT_EQ(second.json.at("revision").as_int64(), 2);
  // Shows that the refused save stored nothing of its own.
  EXPECT_EQ(Call("GET", "/v1/article/1").json.at("excerpt").as_string(), "New excerpt");
  // Without the guard the last write wins; an empty author list removes every byline.
  auto third = Call("PATCH", "/v1/article/1", R"({"author_ids":[]})");
  // The count goes from 2 to 3, so the refused save in between didn't use up a number.
  EXPECT_EQ(third.json.at("revision").as_int64(), 3);
  EXPECT_TRUE(third.json.at("author_ids").as_array().empty());
}

// The steps run in order on one store. The seed has seven articles, so the three created here are
// 8, 9 and 10, and the later paths depend on that. When article 8 asks for a new slug it gets
// "hello-world" again; if its own slug counted as taken, it would get a numbered one.
TEST_F(StoreTest, SlugsAreUniquePerSiteAndLanguage) {
  struct Step {
    const char* method;
    const char* path;
    const char* body;
    const char* want_slug;
  } steps[] = {
      {"POST", "/v1/article/", R"({"title":"Hello World","body":""})", "hello-world"},
      {"POST", "/v1/article/", R"({"title":"Hello, world!","body":""})", "hello-world-2"},
      // Another language of the same site has its own slugs.
      {"POST", "/v1/article/", R"({"title":"Hello World","body":"","lang":"fr"})", "hello-world"},
      // "" regenerates from the current title; the article's own slug does not count as taken.
      {"PATCH", "/v1/article/9", R"({"slug":"","title":"Hello World again"})", "hello-world-again"},
      {"PATCH", "/v1/article/8", R"({"slug":""})", "hello-world"},
      {"PATCH", "/v1/article/8", R"({"slug":"custom-slug-1"})", "custom-slug-1"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + s.path + " " + s.body);
    auto r = Call(s.method, s.path, s.body);
    // Accepts 201 for the creates and 200 for the updates, and stops before the slug of an error
    // body is read.
    ASSERT_LT(r.status, 300) << r.text;
    EXPECT_EQ(r.json.at("slug").as_string(), s.want_slug);
  }
  // One value for each rule: no capitals, no doubled dash, no leading dash, no spaces.
  for (const char* bad : {"Upper", "two--dashes", "-lead", "spa ce", ""}) {
    // An empty slug is no error but a request to make one from the title, as the steps above show,
    // so it is left out here.
    if (!*bad) continue;
    auto r = Call("PATCH", "/v1/article/8", std::string(R"({"slug":")") + bad + R"("})");
    EXPECT_EQ(r.status, 422) << bad;
  }
}

TEST_F(StoreTest, ListArticlesFiltersAndPages) {
  // Seed: 7 versions; blog has 6 (4 online), fr has 2, author 2 signs 4.
  struct Case {
    const char* query;
    // Counts the matches before paging, or stories instead of versions when group=story is set:
    // the 7 seeded versions make 5 stories.
    int64_t total;
    // The length of the page itself. With size=5, page 2 holds the 2 left over, and page 3 is
    // empty with status 200, not an error.
    size_t items;
  } cases[] = {
      {"", 7, 7},
      {"size=5", 7, 5},
      {"size=5&page=2", 7, 2},
      {"size=5&page=3", 7, 0},
      {"site=blog", 6, 6},
      {"site=blog&status=online", 4, 4},
      {"status=draft", 2, 2},
      {"lang=fr", 2, 2},
      {"q=HARBOUR", 1, 1},
      {"author=2", 4, 4},
      {"group=story", 5, 5},
      {"group=story&site=blog&tab=missing&lang=fr", 2, 2},
      {"group=story&site=blog&tab=missing&lang=fr&size=5&page=2", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Call("GET", std::string("/v1/article/?") + c.query);
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.json.at("total").as_int64(), c.total);
    EXPECT_EQ(r.json.at("items").as_array().size(), c.items);
  }
  // auto makes a copy here, which is needed because the Answer it comes from is a temporary that
  // is gone after this statement. The same holds for the two item lists below.
  auto counts = Call("GET", "/v1/article/?site=blog&status=online").json.at("counts");
  EXPECT_EQ(counts.at("all").as_int64(), 6);  // the counts ignore the status filter
  EXPECT_EQ(counts.at("draft").as_int64(), 2);

  // Neighbours are compared in lower case, because the list sorts titles without regard to case.
  // The check needs no knowledge of the seeded titles.
  auto sorted = Call("GET", "/v1/article/?sort=title:asc&size=5").json.at("items").as_array();
  for (size_t i = 1; i < sorted.size(); ++i)
    EXPECT_LE(Lower(sorted[i - 1].at("title").as_string()), Lower(sorted[i].at("title").as_string()));

  auto missing = Call("GET", "/v1/article/?group=story&site=blog&tab=missing&lang=fr").json.at("items").as_array();
  // Coverage and missing_langs must agree: a story listed as lacking French has no "fr" in the
  // first and exactly "fr" in the second.
  for (const auto& row : missing) {
    EXPECT_FALSE(row.at("coverage").as_object().contains("fr"));
    EXPECT_EQ(json::serialize(row.at("missing_langs")), R"(["fr"])");
  }
}

// The steps follow one schedule on article 5 from setting to firing. The second request sends
// 08:00Z with the guard written as 09:00+01:00; it is accepted because both name the same instant,
// so the guard compares times and not text.
TEST_F(StoreTest, SchedulesResolveWallClockTimesAndPublishWhenDue) {
  // Wall-clock time on the blog is read at +01:00; answers carry UTC.
  auto s = Call("PATCH", "/v1/article/5/schedule", R"({"publish_at":"2027-01-20T09:00:00"})");
  ASSERT_EQ(s.status, 200) << s.text;
  // 09:00 on the blog's clock at +01:00 is 08:00 UTC.
  EXPECT_EQ(s.json.at("publish_at").as_string(), "2027-01-20T08:00:00Z");
  // The same time again changes nothing; a stale if_publish_at is refused with the current schedule.
  EXPECT_EQ(Call("PATCH", "/v1/article/5/schedule",
                 R"({"publish_at":"2027-01-20T08:00:00Z","if_publish_at":"2027-01-20T09:00:00+01:00"})")
                .status,
            200);
  // A null guard says that the caller expects no schedule. There is one, so the change is refused.
  auto stale = Call("PATCH", "/v1/article/5/schedule", R"({"publish_at":"2027-01-21T08:00:00Z","if_publish_at":null})");
  EXPECT_EQ(stale.code(), "schedule_changed");
  EXPECT_EQ(stale.json.at("current").at("publish_at").as_string(), "2027-01-20T08:00:00Z");

  // The store asks for the time through a function that reads this variable, so assigning it moves
  // the clock. It is set to the exact moment of the schedule, which must already count as due.
  now = ParseTime("2027-01-20T08:00:00Z", 0).value();  // the time comes: the next read publishes
  auto a = Call("GET", "/v1/article/5");
  EXPECT_EQ(a.json.at("status").as_string(), "online");
  // The publishing time is the scheduled one.
  EXPECT_EQ(a.json.at("published_at").as_string(), "2027-01-20T08:00:00Z");
  // A schedule that has fired can't be cancelled any more, and the code says so instead of
  // reporting a cancel that did nothing.
  EXPECT_EQ(Call("DELETE", "/v1/article/5/schedule").code(), "schedule_fired");
  // The public address works as well, so publishing through a schedule has the same effect for
  // readers as any other.
  EXPECT_EQ(Call("GET", "/v1/public/site/blog/lang/en/article/draft-ideas-for-the-autumn").status, 200);
}

// Three independent parts that use different articles or leave article 5 without a schedule before
// the next part begins.
TEST_F(StoreTest, CancelRetryAndStorySchedules) {
  // Article 4 holds a failed (missed) schedule: cancel would dismiss it, retry publishes it now.
  EXPECT_EQ(Call("GET", "/v1/article/4").json.at("schedule").at("state").as_string(), "failed");
  // No new time is sent: the retry puts the article online at once.
  auto retried = Call("POST", "/v1/article/4/schedule/retry");
  ASSERT_EQ(retried.status, 200) << retried.text;
  EXPECT_EQ(retried.json.at("status").as_string(), "online");
  // The first retry cleared the failure, so there is nothing left to retry.
  EXPECT_EQ(Call("POST", "/v1/article/4/schedule/retry").code(), "schedule_not_failed");

  // A pending schedule is cancelled; cancelling nothing is a no-op.
  Call("PATCH", "/v1/article/5/schedule", R"({"publish_at":"2027-03-01T00:00:00Z"})");
  // The answer says whether something was cancelled; the repeat below only has to succeed.
  EXPECT_EQ(Call("DELETE", "/v1/article/5/schedule").json.at("result").as_string(), "cancelled");
  EXPECT_EQ(Call("DELETE", "/v1/article/5/schedule").status, 200);
  // Reads the article again, so the cancel is checked in the stored state and not just in its
  // answer.
  EXPECT_TRUE(Call("GET", "/v1/article/5").json.at("publish_at").is_null());

  // One story schedule: each version gets its own result, no all-or-nothing.
  auto fr = Call("POST", "/v1/article/5/translations", R"({"lang":"fr","title":"Idées pour l'automne","copy":true})");
  ASSERT_EQ(fr.status, 201) << fr.text;
  // Taken from the answer so that the test doesn't depend on how many articles the seed has.
  int64_t fr_id = fr.json.at("id").as_int64();
  // Version 1 belongs to another story and is put in on purpose. The request as a whole still gets
  // 200, and the failure is reported in that version's own result.
  auto story = Call("POST", "/v1/story/3/schedule",
                    R"({"publish_at":"2027-03-01T10:00:00","versions":[5,)" + std::to_string(fr_id) + R"(,1]})");
  ASSERT_EQ(story.status, 200) << story.text;
  auto results = story.json.at("results").as_array();
  // The results come back in the order of the versions sent, which is what the fixed indexes below
  // rely on.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].at("status").as_string(), "scheduled");
  // 10:00 at the blog's +01:00 is 09:00 UTC.
  EXPECT_EQ(results[0].at("publish_at").as_string(), "2027-03-01T09:00:00Z");
  EXPECT_EQ(results[1].at("status").as_string(), "scheduled");
  EXPECT_EQ(results[2].at("status").as_string(), "failed");
  // The outer "error" is a whole error object, and its own "error" member holds the code.
  EXPECT_EQ(results[2].at("error").at("error").as_string(), "not_in_story");
}

// With copy set, the new version takes over the source's content; without it, the version has a
// title and little else. In both cases it joins the story of the article in the path.
TEST_F(StoreTest, TranslationsCopyOrStartEmpty) {
  // Gives article 6 values that can be recognised in the copy. The save also raises its revision,
  // so a copy at revision 1 shows that the number isn't taken over.
  Call("PATCH", "/v1/article/6", R"({"excerpt":"Harbour guide","author_ids":[2],"cover_image_id":3})");
  auto copy = Call("POST", "/v1/article/6/translations", R"({"lang":"fr","title":"Guide du port","copy":true})");
  ASSERT_EQ(copy.status, 201) << copy.text;
  // The copy becomes another version of story 4 and doesn't start a story of its own.
  EXPECT_EQ(copy.json.at("story_id").as_int64(), 4);
  EXPECT_EQ(copy.json.at("status").as_string(), "draft");
  EXPECT_EQ(copy.json.at("revision").as_int64(), 1);
  EXPECT_EQ(copy.json.at("excerpt").as_string(), "Harbour guide");
  EXPECT_EQ(copy.json.at("cover_image_id").as_int64(), 3);
  // The slug comes from the new French title, not from the source's slug.
  EXPECT_EQ(copy.json.at("slug").as_string(), "guide-du-port");

  // Articles 5 and 6 belong to stories 3 and 4, the two that lack French in the seed. With this
  // second translation the count of missing stories falls from 2 to 0, which the last check reads.
  auto empty = Call("POST", "/v1/article/5/translations", R"({"lang":"fr","title":"Idées","copy":false})");
  ASSERT_EQ(empty.status, 201) << empty.text;
  EXPECT_EQ(empty.json.at("body").as_string(), "");
  EXPECT_TRUE(empty.json.at("author_ids").as_array().empty());
  // Now that story 3 has every blog language, it is no longer missing fr.
  EXPECT_EQ(Call("GET", "/v1/article/?group=story&site=blog&tab=missing&lang=fr").json.at("total").as_int64(), 0);
}

// A story can reach another site by a story move or by setting site_id on its only version, and
// both ways must refuse a slug that the target already uses.
TEST_F(StoreTest, MovesKeepAddressesUnique) {
  // A single-version story moves with site_id; a slug used on the target is a conflict.
  auto dup = Call("POST", "/v1/article/", R"({"title":"Opening soon","body":""})");
  ASSERT_EQ(dup.status, 201);
  // Both ids are read from the answer, since the move addresses the story and the update addresses
  // the article.
  int64_t id = dup.json.at("id").as_int64(), story = dup.json.at("story_id").as_int64();
  // The title gives the slug "opening-soon", which shop already uses in English.
  EXPECT_EQ(Call("POST", "/v1/story/" + std::to_string(story) + "/move", R"({"site":"shop"})").code(), "slug_conflict");
  // Site 2 is shop. The refused move above left the article on the blog, so this request meets the
  // same conflict.
  EXPECT_EQ(Call("PATCH", "/v1/article/" + std::to_string(id), R"({"site_id":2})").code(), "slug_conflict");
  // Story 3 has a single English version with a slug that is free on shop, so neither the language
  // nor the address stands in the way.
  auto moved = Call("POST", "/v1/story/3/move", R"({"site":"shop"})");
  ASSERT_EQ(moved.status, 200) << moved.text;
  // Comparing the whole text also fixes the order of the members and that article 5 is the one
  // version moved.
  EXPECT_EQ(json::serialize(moved.json), R"({"story_id":3,"site":"shop","site_id":2,"article_ids":[5]})");
  EXPECT_EQ(Call("GET", "/v1/article/5").json.at("site").as_string(), "shop");
}

// Visibility is decided for each language version on its own. The checks before the unpublish use
// the seeded state, the ones after it depend on article 1 being offline.
TEST_F(StoreTest, PublicReadsSeeOnlyPublishedVersions) {
  EXPECT_EQ(Call("GET", "/v1/public/site/blog/lang/en/article/welcome-to-the-sandbox").status, 200);
  // Story 2 is online in en, draft in fr.
  EXPECT_EQ(Call("GET", "/v1/public/site/blog/story/2?lang=fr").code(), "not_published");
  // The fallback replaces the unpublished French version with the default language instead of
  // refusing. The answer says so, because its language is then not the one asked for.
  auto fb = Call("GET", "/v1/public/site/blog/story/2?lang=fr&fallback=default&format=json");
  ASSERT_EQ(fb.status, 200) << fb.text;
  EXPECT_TRUE(fb.json.at("fallback").as_bool());
  EXPECT_EQ(fb.json.at("lang").as_string(), "en");
  // The json format returns the body as typed blocks; the second one is a list item.
  EXPECT_EQ(fb.json.at("body").at("blocks").at(1).at("type").as_string(), "list_item");
  // Unpublishing one version hides it and leaves the other language alone.
  Call("PATCH", "/v1/article/1/unpublish");
  EXPECT_EQ(Call("GET", "/v1/public/site/blog/lang/en/article/welcome-to-the-sandbox").status, 404);
  EXPECT_EQ(Call("GET", "/v1/public/site/blog/story/1?lang=fr").status, 200);
  EXPECT_EQ(Call("GET", "/v1/public/site/blog/story/1").status, 404);  // the default language is en
  auto md = Call("GET", "/v1/public/site/blog/lang/fr/article/bienvenue-dans-le-bac-a-sable?format=markdown");
  // The expected heading with its line break is exactly 21 bytes long, so the comparison covers
  // the whole first line and nothing after it.
  EXPECT_EQ(md.json.at("body").as_string().subview().substr(0, 21), "## De quoi s'agit-il\n");
  auto sitemap = Call("GET", "/v1/site/blog/sitemap?size=25");
  EXPECT_EQ(sitemap.json.at("total").as_int64(), 3);  // 4 online blog versions less the one unpublished
  // 5 is accepted as a size for the article list but not here: the sitemap has its own list of
  // sizes.
  EXPECT_EQ(Call("GET", "/v1/site/blog/sitemap?size=5").code(), "invalid_size");
}

// Dismissing every suggestion that was reported turns the status from "suggestions" to "ready".
// The test collects the codes from the first answer, so it stays valid when checks are added.
TEST_F(StoreTest, SEOCheckListsCodesThatCanBeDismissed) {
  auto before = Call("POST", "/v1/article/5/seo/check", "{}");
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.json.at("status").as_string(), "suggestions");
  json::array codes;
  for (const auto& s : before.json.at("suggestions").as_array()) codes.push_back(s.at("code"));
  // With no codes the rest of the test would dismiss nothing, so an empty list has to stop it
  // here.
  ASSERT_FALSE(codes.empty());
  ASSERT_EQ(Call("PATCH", "/v1/article/5", R"({"seo_dismissed":)" + json::serialize(codes) + "}").status, 200);
  auto after = Call("POST", "/v1/article/5/seo/check", "{}");
  EXPECT_EQ(after.json.at("status").as_string(), "ready");
  // Dismissed codes stay listed, apart from the open suggestions, and none may be lost.
  EXPECT_EQ(after.json.at("dismissed").as_array().size(), codes.size());
  // The article list must filter by the same state as the check reports, so article 5 has to
  // appear as ready.
  EXPECT_EQ(Call("GET", "/v1/article/?seo=ready&lang=en&site=blog").json.at("items").at(0).at("id").as_int64(), 5);
}

// Accented letters lose their accents, ligatures become two letters, and runs of other characters
// turn into one dash with none at either end. In the "Strasse" row the string is split before the
// "e" because a hex escape takes in every hex digit that follows, and "e" is one.
TEST(SlugTest, MadeFromTheTitle) {
  struct Case {
    const char* title;
    const char* slug;
  } cases[] = {
      {"Hello World", "hello-world"},
      {"  Spaces -- and   dashes  ", "spaces-and-dashes"},
      {"Bienvenue dans le bac \xC3\xA0 sable", "bienvenue-dans-le-bac-a-sable"},
      {"\xC3\x89t\xC3\xA9 \xC3\x86sop Stra\xC3\x9F"
       "e",
       "ete-aesop-strasse"},
      {"2 \xC3\x97 3", "2-3"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "article"},  // nothing left to use
  };
  for (const auto& c : cases) EXPECT_EQ(Slugify(c.title), c.slug) << c.title;
  // The full slug would be 100 letters, a dash and "b", 102 in all; it is cut to 80.
  EXPECT_EQ(Slugify(std::string(100, 'a') + " b").size(), 80u);
}

// The offset counts only for text without a zone of its own. At 60 minutes, 09:00 becomes 08:00
// UTC; at -300, 00:30 becomes 05:30 UTC. Text ending in Z or an explicit offset ignores it, and a
// fraction of a second is dropped.
TEST(TimeTest, ParsesInstantsAndWallClockTimes) {
  struct Case {
    const char* text;
    // Minutes east of UTC, so zones to the west are negative.
    int offset;
    // The refused rows hold dates that don't exist (2027 has no 29 February, though 2028 has), a
    // date without a time, an offset without its colon and empty text.
    const char* want;  // nullptr: refused
  } cases[] = {
      {"2027-01-20T09:00:00Z", 60, "2027-01-20T09:00:00Z"},
      {"2027-01-20T09:00:00+02:00", 60, "2027-01-20T07:00:00Z"},
      {"2027-01-20T09:00:00.250-05:00", 60, "2027-01-20T14:00:00Z"},
      {"2027-01-20T09:00:00", 60, "2027-01-20T08:00:00Z"},
      {"2027-01-20T00:30", -300, "2027-01-20T05:30:00Z"},
      {"2028-02-29T00:00:00Z", 0, "2028-02-29T00:00:00Z"},
      {"2027-02-29T00:00:00Z", 0, nullptr},
      {"2027-13-01T00:00:00Z", 0, nullptr},
      {"2027-01-20", 0, nullptr},
      {"2027-01-20T09:00:00+0100", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.text, c.offset);
    if (!c.want) {
      EXPECT_FALSE(t) << c.text;
    } else {
      // The value must be there before it is dereferenced below.
      ASSERT_TRUE(t) << c.text;
      // Formatting the parsed time back to UTC makes a failure readable as a date instead of a
      // bare number.
      EXPECT_EQ(FormatUTC(*t), c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace sandbox
