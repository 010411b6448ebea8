// Assembly of the MCP server and the two operations every handler ends with:
// `call`, which writes the JSON body and sends one authenticated request, and
// `result`, which turns the outcome of an exchange into the tool result.
//
// Completions run on the HTTP loop thread; they only shape the result and
// reply, which the MCP layer allows from any thread.
#include "server/server.h"

#include <utility>

#include "json/writer.h"
#include "server/catalogue.h"
#include "server/docs.h"
#include "server/prompts.h"
#include "server/redact.h"
#include "server/result_text.h"

namespace dorivane::server {
void server::call(const mcp::CallContext& ctx, std::string_view method, const std::string& path,
                  const client::Query* query, const Body* body, mcp::ToolReply reply) const {
  std::string bytes;
  std::string_view contentType;
  if (body != nullptr) {
    // Members sorted by key, "<", ">" and "&" escaped, integers as integers.
    json::Writer w(json::Escape::HtmlSafe);
    w.value(boost::json::value(*body));
    bytes = w.take();
    contentType = "application/json";
  }
  exchange(ctx, true, method, path, query, std::move(bytes), contentType, std::move(reply));
}

void server::exchange(const mcp::CallContext& ctx, bool authenticate, std::string_view method, std::string_view path,
                      const client::Query* query, std::string body, std::string_view contentType,
                      mcp::ToolReply reply) const {
  // The answer's text is escaped for the tool result while the body arrives.
  auto text = std::make_shared<ResultText>(secretSpellings(ctx), std::move(reply));
  auto done = [text](Result<client::Response> outcome) { text->complete(std::move(outcome)); };
  if (authenticate)
    client->Do(ctx.stop, method, path, query, std::move(body), contentType, std::move(done), text, ctx.apiKey,
               ctx.requestId);
  else
    client->DoAnonymous(ctx.stop, method, path, query, std::move(body), contentType, std::move(done), text,
                        ctx.requestId);
}

void server::exchange(const mcp::CallContext& ctx, std::string_view method, std::string_view path,
                      std::shared_ptr<client::BodySource> body, std::string_view contentType,
                      mcp::ToolReply reply) const {
  auto text = std::make_shared<ResultText>(secretSpellings(ctx), std::move(reply));
  auto done = [text](Result<client::Response> outcome) { text->complete(std::move(outcome)); };
  client->DoStreamed(ctx.stop, method, path, nullptr, std::move(body), contentType, std::move(done), text, ctx.apiKey,
                     ctx.requestId);
}

const std::string& server::secret(const mcp::RequestContext& ctx) const {
  return ctx.apiKey.empty() ? client->apiKey() : ctx.apiKey;
}

std::shared_ptr<const Secret> server::secretSpellings(const mcp::RequestContext& ctx) const {
  if (ctx.apiKey.empty() && keySpellings) return keySpellings;
  return std::make_shared<const Secret>(secret(ctx));
}

Result<mcp::ToolResult> result(Result<client::Response> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  const bool failed = client::Failed(*outcome);
  const int status = outcome->Status;
  return mcp::ToolResult{client::Describe(std::move(*outcome)), failed, std::nullopt, status};
}

std::unique_ptr<mcp::Server> New(std::shared_ptr<const client::Client> client, std::string version,
                                 bool allowDestructive) {
  Controls controls;
  controls.allowDestructive = allowDestructive;
  return New(std::move(client), std::move(version), controls);
}

std::unique_ptr<mcp::Server> New(std::shared_ptr<const client::Client> client, std::string version,
                                 const Controls& controls) {
  return New(std::move(client), std::move(version), controls, kDefaultMaxUploadBytes);
}

std::unique_ptr<mcp::Server> New(std::shared_ptr<const client::Client> client, std::string version,
                                 const Controls& controls, std::uint64_t maxUploadBytes) {
  auto spellings = std::make_shared<const Secret>(client ? std::string_view(client->apiKey()) : std::string_view());
  auto self = std::make_shared<const server>(server{std::move(client), maxUploadBytes, std::move(spellings)});
  auto srv = std::make_unique<mcp::Server>(mcp::Implementation{std::string(kName), std::move(version)},
                                           std::string(kInstructions));
  registerTools(*srv, self, controls);
  srv->addResource(docsResource(self));
  // Both prompts lead the assistant to write.
  if (!controls.readOnly) {
    srv->addPrompt(writeAndPublishPrompt());
    srv->addPrompt(migrateToLocalizationPrompt());
  }
  return srv;
}

}  // namespace dorivane::server
