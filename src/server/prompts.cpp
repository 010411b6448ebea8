// The workflow prompts and their texts. The texts name the tools in the order
// the assistant is meant to use them; they are part of the server's published
// behaviour, so they change only together with the tool catalogue.
#include "server/prompts.h"

#include <iterator>
#include <string>

namespace dorivane::server {

namespace {

// The argument's value, or "" when the request lacks it.
std::string argument(const mcp::PromptRequest& req, const std::string& name) {
  auto it = req.arguments.find(name);
  return it == req.arguments.end() ? std::string() : it->second;
}

mcp::PromptResult userText(std::string description, std::string text) {
  mcp::PromptResult r;
  r.description = std::move(description);
  r.messages.push_back(mcp::PromptMessage{"user", std::move(text)});
  return r;
}

}  // namespace

Result<mcp::PromptResult> writePrompt(const mcp::RequestContext&, const mcp::PromptRequest& req) {
  std::string text = "Write an article about ";
  text += argument(req, "topic");
  text += " for this Dorivane instance. ";
  text +=
      "Create it as a draft with create_article, run check_seo and fix what is worth fixing with "
      "update_article_body, ";
  text += "then show me the result and ask before calling publish_article.";
  return userText("Draft, check and publish an article", std::move(text));
}

Result<mcp::PromptResult> migrationPrompt(const mcp::RequestContext&, const mcp::PromptRequest& req) {
  // "site" decides alone whether the prompt can be built; "target_lang" is
  // read only afterwards.
  const std::string site = argument(req, "site");
  if (site.empty()) return fail("the site argument is required");
  const std::string lang = argument(req, "target_lang");
  const std::string target =
      lang.empty() ? "every non-default language configured on the site (loop over them)" : "the language " + lang;

  const std::string lines[] = {
      "Add translations to the stories of the Dorivane site " + site + " for " + target +
          ". Follow these steps in order.",
      "1. Call get_site_languages for the site " + site + ".",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one step, written over two lines
      "2. If needs_setup is true, stop and tell the human owner to run the language setup in the app; never try "
      "another route.",
      "3. Read languages[] and default. With no target_lang, loop over every non-default language configured.",
      // "lang=<target_lang>" stays literal: the assistant fills it in per language.
      "4. Call list_articles with group=story, tab=missing, lang=<target_lang>, site=" + site +
          ", paging through all pages. tab=review has no data yet and must not be relied on.",
      "5. For each story, read the default-language article with get_article.",
      "6. Call create_translation with copy true to duplicate the source, or copy false for an empty translation "
      "(or write a translated body through update_article), then review the result with get_article.",
      "7. Run check_seo, then publish_article.",
      "8. Verify with resolve_public_story or lookup_public_article.",
      "9. Report the translated, skipped and failed stories with the API error codes.",
      "To move a story to another site, call get_site_languages on the target site first, then move_story.",
      "Never use delete_story or unpublish_article unless I ask you to.",
  };
  std::string text = lines[0];
  for (std::size_t i = 1; i < std::size(lines); ++i) text += "\n" + lines[i];
  return userText("Translate the stories of a site into its configured languages", std::move(text));
}

mcp::Prompt writeAndPublishPrompt() {
  mcp::Prompt p;
  p.name = "write_and_publish_article";
  p.description = "Draft an article, check its SEO and publish it after confirmation.";
  p.arguments = {{"topic", "what the article is about", true}};
  p.get = writePrompt;
  return p;
}

mcp::Prompt migrateToLocalizationPrompt() {
  mcp::Prompt p;
  p.name = "migrate_to_localization";
  p.description = "Translate the stories of a site into its configured languages, then verify and report.";
  p.arguments = {
      {"site", "site key", true},
      {"target_lang", "language tag to translate into; every non-default language of the site when omitted", false},
  };
  p.get = migrationPrompt;
  return p;
}

}  // namespace dorivane::server
