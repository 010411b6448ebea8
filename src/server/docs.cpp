// The documentation resource and its read handler.
//
// readDocs sends one authenticated GET for "/llms-full.txt" (outside "/v1/",
// joined to the base URL like every other path) and replies from the HTTP
// loop's completion. A refused status is an error of the read, never a
// successful result with an error text in it; a transport failure passes up
// unchanged. The body is handed over as received: not trimmed, and bytes that
// are not valid UTF-8 are left for the JSON writer to replace.
#include "server/docs.h"

#include <string>
#include <utility>

namespace dorivane::server {

void server::readDocs(const mcp::RequestContext& ctx, const std::string& uri, mcp::ReadReply reply) const {
  client->Do(ctx.stop, "GET", "/llms-full.txt", nullptr, {}, {},
             [uri, reply = std::move(reply)](Result<client::Response> outcome) mutable {
               // Runs on the HTTP loop thread: only build the result and reply.
               if (!outcome) return reply(std::unexpected(std::move(outcome.error())));
               if (client::Failed(*outcome))
                 return reply(fail("the instance did not serve its documentation: " + client::Describe(*outcome)));
               mcp::ResourceContents item;
               item.uri = uri;
               item.mimeType = "text/plain";
               if (!outcome->Body.empty()) item.text = std::move(outcome->Body);
               mcp::ReadResult r;
               r.contents.push_back(std::move(item));
               reply(std::move(r));
             });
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
