// The documentation resource and its read handler.
//
// readDocs sends one authenticated GET for "/llms-full.txt" (outside "/v1/",
// joined to the base URL like every other path) and replies from the HTTP
// loop's completion. A refused status is an error of the read, never a
// successful result with an error text in it; a transport failure passes up
// as it is. The body is handed over as received: not trimmed, and bytes that
// are not valid UTF-8 are left for the JSON writer to replace; only the key,
// should the instance echo it, is redacted (redact.h), from the error texts too.
#include "server/docs.h"

#include "server/redact.h"

#include <string>
#include <utility>

namespace dorivane::server {

void server::readDocs(const mcp::RequestContext& ctx, const std::string& uri, mcp::ReadReply reply) const {
  client->Do(
      ctx.stop, "GET", "/llms-full.txt", nullptr, {}, {},
      [uri, key = secret(ctx), reply = std::move(reply)](Result<client::Response> outcome) mutable {
        // Runs on the HTTP loop thread: only build the result and reply.
        if (!outcome) {
          Error e = std::move(outcome.error());
          e.message = redact(std::move(e.message), key);
          return reply(std::unexpected(std::move(e)));
        }
        if (client::Failed(*outcome))
          return reply(
              fail(redact("the instance did not serve its documentation: " + client::Describe(*outcome), key)));
        mcp::ResourceContents item;
        item.uri = uri;
        item.mimeType = "text/plain";
        if (!outcome->Body.empty()) item.text = redact(std::move(outcome->Body), key);
        mcp::ReadResult r;
        r.contents.push_back(std::move(item));
        reply(std::move(r));
      },
      nullptr, ctx.apiKey);
}

mcp::Resource docsResource(std::shared_ptr<const server> s) {
  mcp::Resource r;
  r.uri = std::string(kDocsURI);
  r.name = "llms-full.txt";
  r.description = "The full Dorivane documentation served by the instance.";
  r.mimeType = "text/plain";
  r.read = [s = std::move(s)](const mcp::RequestContext& ctx, const std::string& uri, mcp::ReadReply reply) {
    s->readDocs(ctx, uri, std::move(reply));
  };
  return r;
}

}  // namespace dorivane::server
