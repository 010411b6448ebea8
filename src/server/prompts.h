// The two workflow prompts: fixed texts with the caller's arguments spliced in.
// They read nothing from the instance and keep no state, so they may run at
// the same time as anything else.
#pragma once

#include "mcp/server.h"
#include "support/error.h"

namespace dorivane::server {

// "write_and_publish_article": draft, check and publish one article.
mcp::Prompt writeAndPublishPrompt();
// "migrate_to_localization": translate the stories of a site.
mcp::Prompt migrateToLocalizationPrompt();

// The prompts' handlers. Arguments that are absent read as the empty text;
// values are spliced in exactly as received (not trimmed, not escaped).
Result<mcp::PromptResult> writePrompt(const mcp::RequestContext& ctx, const mcp::PromptRequest& req);
// Fails with "the site argument is required" when "site" is empty.
Result<mcp::PromptResult> migrationPrompt(const mcp::RequestContext& ctx, const mcp::PromptRequest& req);

}  // namespace dorivane::server
