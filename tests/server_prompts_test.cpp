// The workflow prompts: records as published and the exact assembled texts.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/prompts.h"

namespace dorivane::server {
namespace {

// Begins with a blank because the topic is put directly before it.
const std::string kWriteTail =
    " for this Dorivane instance. Create it as a draft with create_article, run check_seo and fix what is worth "
    "fixing with update_article_body, then show me the result and ask before calling publish_article.";

// The migration text for a site with the given first-line target.
std::string migrationText(const std::string& site, const std::string& target) {
  // The site goes in three times: in the first line, in step 1 and in step 4. The target appears
  // in the first line only; <target_lang> in step 4 is literal text that must reach the reader
  // unreplaced. The text ends without a line feed.
  return "Add translations to the stories of the Dorivane site " + site + " for " + target +
         ". Follow these steps in order.\n"
         "1. Call get_site_languages for the site " +
         site +
         ".\n"
         "2. If needs_setup is true, stop and tell the human owner to run the language setup in the app; never try "
         "another route.\n"
         "3. Read languages[] and default. With no target_lang, loop over every non-default language configured.\n"
         "4. Call list_articles with group=story, tab=missing, lang=<target_lang>, site=" +
         site +
         ", paging through all pages. tab=review has no data yet and must not be relied on.\n"
         "5. For each story, read the default-language article with get_article.\n"
         "6. Call create_translation with copy true to duplicate the source, or copy false for an empty translation "
         "(or write a translated body through update_article), then review the result with get_article.\n"
         "7. Run check_seo, then publish_article.\n"
         "8. Verify with resolve_public_story or lookup_public_article.\n"
         "9. Report the translated, skipped and failed stories with the API error codes.\n"
         "To move a story to another site, call get_site_languages on the target site first, then move_story.\n"
         "Never use delete_story or unpublish_article unless I ask you to.";
}

// Takes the place of a named language in the first line when target_lang is missing or empty.
const std::string kEveryLanguage = "every non-default language configured on the site (loop over them)";

mcp::PromptRequest request(std::string name, std::map<std::string, std::string> args) {
  return mcp::PromptRequest{std::move(name), std::move(args)};
}

// Compares the published records word for word. The argument counts are asserted first, since the
// checks after them index into the list.
TEST(Prompts, Records) {
  auto w = writeAndPublishPrompt();
  EXPECT_EQ(w.name, "write_and_publish_article");
  EXPECT_EQ(w.description, "Draft an article, check its SEO and publish it after confirmation.");
  ASSERT_EQ(w.arguments.size(), 1u);
  EXPECT_EQ(w.arguments[0].name, "topic");
  EXPECT_EQ(w.arguments[0].description, "what the article is about");
  // This flag is part of the record only; writePrompt itself accepts a call without a topic, as
  // WriteTexts shows.
  EXPECT_TRUE(w.arguments[0].required);
  ASSERT_TRUE(w.get);

  auto m = migrateToLocalizationPrompt();
  EXPECT_EQ(m.name, "migrate_to_localization");
  EXPECT_EQ(m.description, "Translate the stories of a site into its configured languages, then verify and report.");
  ASSERT_EQ(m.arguments.size(), 2u);
  EXPECT_EQ(m.arguments[0].name, "site");
  EXPECT_EQ(m.arguments[0].description, "site key");
  EXPECT_TRUE(m.arguments[0].required);
  EXPECT_EQ(m.arguments[1].name, "target_lang");
  EXPECT_EQ(m.arguments[1].description,
            "language tag to translate into; every non-default language of the site when omitted");
  EXPECT_FALSE(m.arguments[1].required);
  ASSERT_TRUE(m.get);
}

// The records' handlers are the free functions themselves.
TEST(Prompts, RecordsRunTheirHandlers) {
  mcp::RequestContext ctx;
  // The two calls have outcomes that only the right handler gives: a text built from the topic
  // here, and the complaint about the missing site below. Swapped handlers would fail both.
  auto w = writeAndPublishPrompt().get(ctx, request("write_and_publish_article", {{"topic", "x"}}));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->messages.at(0).text, "Write an article about x" + kWriteTail);
  auto m = migrateToLocalizationPrompt().get(ctx, request("migrate_to_localization", {}));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message, "the site argument is required");
}

struct WriteCase {
  const char* label;
  std::map<std::string, std::string> args;
  std::string text;
};

// The first row spells out the whole text instead of using kWriteTail, so a slip in that constant
// can't go unnoticed. The other rows use it and vary only what stands before it.
TEST(Prompts, WriteTexts) {
  const WriteCase cases[] = {
      {"topic",
       {{"topic", "solar roofs"}},
       "Write an article about solar roofs for this Dorivane instance. Create it as a draft with create_article, run "
       "check_seo and fix what is worth fixing with update_article_body, then show me the result and ask before "
       "calling publish_article."},
      // No topic: nothing between "about " and " for", two blanks in a row.
      {"no arguments", {}, "Write an article about " + kWriteTail},
      // Values go in as received: not trimmed, line feeds kept.
      {"untrimmed", {{"topic", " a\nb \""}}, "Write an article about  a\nb \"" + kWriteTail},
      {"undeclared ignored", {{"site", "blog"}, {"topic", "t"}}, "Write an article about t" + kWriteTail},
  };
  mcp::RequestContext ctx;
  for (const auto& c : cases) {
    auto r = writePrompt(ctx, request("write_and_publish_article", c.args));
    // ASSERT ends the whole test at the first row that gives no result, because the lines below
    // read through r.
    ASSERT_TRUE(r.has_value()) << c.label;
    // The result has a description of its own, worded differently from the one in the prompt's
    // record.
    EXPECT_EQ(r->description, "Draft, check and publish an article") << c.label;
    ASSERT_EQ(r->messages.size(), 1u) << c.label;
    EXPECT_EQ(r->messages[0].role, "user") << c.label;
    EXPECT_EQ(r->messages[0].text, c.text) << c.label;
  }
}

struct MigrationCase {
  const char* label;
  std::map<std::string, std::string> args;
  std::string text;
};

// A missing and an empty target_lang must give the same text. The last row shows that values are
// not trimmed: " de " leaves two blanks after "language", and the line feed in " news\n" breaks
// the lines it is put into.
TEST(Prompts, MigrationTexts) {
  const MigrationCase cases[] = {
      {"no target", {{"site", "blog"}}, migrationText("blog", kEveryLanguage)},
      {"empty target", {{"site", "blog"}, {"target_lang", ""}}, migrationText("blog", kEveryLanguage)},
      {"target", {{"site", "blog"}, {"target_lang", "pt-BR"}}, migrationText("blog", "the language pt-BR")},
      {"spliced as received",
       {{"site", " news\n"}, {"target_lang", " de "}},
       migrationText(" news\n", "the language  de ")},
  };
  mcp::RequestContext ctx;
  for (const auto& c : cases) {
    // Calls the handler directly; RecordsRunTheirHandlers covers the way through the record.
    auto r = migrationPrompt(ctx, request("migrate_to_localization", c.args));
    ASSERT_TRUE(r.has_value()) << c.label;
    EXPECT_EQ(r->description, "Translate the stories of a site into its configured languages") << c.label;
    ASSERT_EQ(r->messages.size(), 1u) << c.label;
    EXPECT_EQ(r->messages[0].role, "user") << c.label;
    EXPECT_EQ(r->messages[0].text, c.text) << c.label;
  }
}

// Spot checks written independently of the template above, so that a slip
// shared by the template and the code still shows.
TEST(Prompts, MigrationLines) {
  mcp::RequestContext ctx;
  auto r = migrationPrompt(ctx, request("migrate_to_localization", {{"site", "blog"}, {"target_lang", "pt-BR"}}));
  ASSERT_TRUE(r.has_value());
  const std::string& text = r->messages.at(0).text;
  // Eleven line feeds make twelve lines: the opening, nine steps and two closing remarks. The
  // count holds because the site given here has no line feed of its own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "Add translations to the stories of the Dorivane site blog for the language pt-BR. Follow these steps in "
            "order.");
  EXPECT_NE(text.find("\n1. Call get_site_languages for the site blog.\n"), std::string::npos);
  // The placeholder must stay as written even though a target was given, while the site beside it
  // is filled in.
  EXPECT_NE(text.find("lang=<target_lang>, site=blog, paging"), std::string::npos);
  // The search starts at the first line feed, so the one allowed mention in the opening line is
  // not found.
  EXPECT_EQ(text.find("pt-BR", text.find('\n')), std::string::npos) << "target spliced beyond the first line";

  // Without a target the opening line names the loop over all languages, spelled out here instead
  // of taken from kEveryLanguage.
  auto all = migrationPrompt(ctx, request("migrate_to_localization", {{"site", "blog"}}));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->messages.at(0).text.substr(0, all->messages.at(0).text.find('\n')),
            "Add translations to the stories of the Dorivane site blog for every non-default language configured on "
            "the site (loop over them). Follow these steps in order.");
}

// An empty site is refused just like a missing one, with or without a target. Unlike the topic of
// the other prompt, this argument is enforced by the handler itself.
TEST(Prompts, MigrationNeedsSite) {
  const std::map<std::string, std::string> cases[] = {
      {},
      {{"site", ""}},
      {{"target_lang", "de"}},  // the target alone does not help
      {{"site", ""}, {"target_lang", "de"}},
  };
  mcp::RequestContext ctx;
  for (const auto& args : cases) {
    auto r = migrationPrompt(ctx, request("migrate_to_localization", args));
    ASSERT_FALSE(r.has_value());
    // Both the code and the text are compared, so each row must produce the very same error.
    EXPECT_EQ(r.error().code, 0);
    EXPECT_EQ(r.error().message, "the site argument is required");
  }
}

}  // namespace
}  // namespace dorivane::server
