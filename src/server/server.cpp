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

namespace dorivane::server {
namespace {

// The text of a tool result built as the answer arrives: Describe's text of
// the answer, escaped into the result's JSON piece by piece.
class ResultText final : public client::DescribedBody {
 public:
  mcp::EscapedText take() { return std::move(text_); }

 private:
  void startText(std::size_t sizeHint) override {
    text_.clear();
    text_.reserve(sizeHint);
  }
  void text(std::string_view piece) override { text_.append(piece); }
  void endText() override {}

  mcp::EscapedText text_;
};

}  // namespace

void server::call(const mcp::CallContext& ctx, std::string_view method, std::string path, const client::Query* query,
                  const Body* body, mcp::ToolReply reply) const {
  std::string bytes;
  std::string_view contentType;
  if (body != nullptr) {
    // Members sorted by key, "<", ">" and "&" escaped, integers as integers.
    json::Writer w(json::Escape::HtmlSafe);
    w.value(boost::json::value(*body));
    bytes = w.take();
    contentType = "application/json";
  }
  // The answer's text is escaped for the tool result while the body arrives.
  auto text = std::make_shared<ResultText>();
  client->Do(
      ctx.stop, method, path, query, std::move(bytes), contentType,
      [reply = std::move(reply), text](Result<client::Response> outcome) mutable {
        if (!outcome) return reply(std::unexpected(std::move(outcome.error())));
        reply(mcp::ToolResult{{}, client::Failed(*outcome), text->take()});
      },
      text);
}

Result<mcp::ToolResult> result(Result<client::Response> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  const bool failed = client::Failed(*outcome);
  return mcp::ToolResult{client::Describe(std::move(*outcome)), failed};
}

std::unique_ptr<mcp::Server> New(std::shared_ptr<const client::Client> client, std::string version,
                                 bool allowDestructive) {
  Controls controls;
  controls.allowDestructive = allowDestructive;
  return New(std::move(client), std::move(version), controls);
}

std::unique_ptr<mcp::Server> New(std::shared_ptr<const client::Client> client, std::string version,
                                 const Controls& controls) {
  auto self = std::make_shared<const server>(server{std::move(client)});
  auto srv = std::make_unique<mcp::Server>(mcp::Implementation{std::string(kName), std::move(version)},
                                           std::string(kInstructions));
  registerTools(*srv, self, controls);
  srv->AddResource(docsResource(self));
  // Both prompts lead the assistant to write.
  if (!controls.readOnly) {
    srv->AddPrompt(writeAndPublishPrompt());
    srv->AddPrompt(migrateToLocalizationPrompt());
  }
  return srv;
}

}  // namespace dorivane::server
