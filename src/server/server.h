// The assembled MCP server for one Dorivane instance: the `server` record that
// every tool and resource handler is an operation of, and New, which
// registers the catalogue, the documentation resource and the prompts.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/client.h"
#include "mcp/server.h"
#include "server/controls.h"
#include "server/upload.h"

namespace dorivane::server {

inline constexpr std::string_view kName = "dorivane";
inline constexpr std::string_view kInstructions =
    "Tools for a Dorivane instance. Read the dorivane://docs/llms-full.txt resource for the API rules. "
    "Articles are created as drafts; ask before publishing.";

// A request body: members are written sorted by key (see json/writer.h).
using Body = boost::json::object;

struct updateArticleInput;
struct scheduleArticleInput;
struct lookupPublicArticleInput;
struct resolvePublicStoryInput;
struct uploadMediaInput;
class Secret;

// The one record shared by every handler; read-only after New. The tools
// whose request is one fixed shape go through the generic handler of the
// catalogue (catalogue.h); the operations below are the tools with logic of
// their own.
struct server {
  std::shared_ptr<const client::Client> client;
  // The most bytes of content upload_media sends (DORIVANE_MAX_UPLOAD_BYTES).
  std::uint64_t maxUploadBytes = kDefaultMaxUploadBytes;
  // The spellings of the client's key (redact.h), built once by New.
  std::shared_ptr<const Secret> keySpellings = nullptr;

  // Sends one authenticated request (a JSON body with "application/json" when
  // body is not null) and replies through exchange().
  void call(const mcp::CallContext& ctx, std::string_view method, const std::string& path, const client::Query* query,
            const Body* body, mcp::ToolReply reply) const;
  // Sends one request, with the key or without it, and replies with its tool
  // result: the answer's text (as result() gives it) built as the body
  // arrives, or a transport failure as the handler's error. The key is
  // redacted from either (redact.h).
  void exchange(const mcp::CallContext& ctx, bool authenticate, std::string_view method, std::string_view path,
                const client::Query* query, std::string body, std::string_view contentType, mcp::ToolReply reply) const;
  // The same, authenticated, with a body read as it is sent (an upload's
  // local file).
  void exchange(const mcp::CallContext& ctx, std::string_view method, std::string_view path,
                std::shared_ptr<client::BodySource> body, std::string_view contentType, mcp::ToolReply reply) const;
  // The key that no text of this request's answer may show: the one the
  // client sends (the request's own key over HTTP in pass-through mode).
  const std::string& secret(const mcp::RequestContext& ctx) const;
  // Its spellings: the ones built at start for the client's key, or ones
  // built for this request's own key.
  std::shared_ptr<const Secret> secretSpellings(const mcp::RequestContext& ctx) const;

  // update_article: sends only the fields given; fails locally, sending
  // nothing, when no field to change was given.
  void updateArticle(const mcp::CallContext& ctx, const updateArticleInput& in, mcp::ToolReply reply) const;
  // schedule_article: "if_publish_at" goes out only when the raw arguments
  // hold the key, as null when it was null.
  void scheduleArticle(const mcp::CallContext& ctx, const scheduleArticleInput& in, mcp::ToolReply reply) const;
  // The two public reads: sent with DoAnonymous, never with the key.
  void lookupPublicArticle(const mcp::CallContext& ctx, const lookupPublicArticleInput& in, mcp::ToolReply reply) const;
  void resolvePublicStory(const mcp::CallContext& ctx, const resolvePublicStoryInput& in, mcp::ToolReply reply) const;
  // upload_media: a local file or base64 text sent as multipart/form-data
  // (upload.cpp).
  void uploadMedia(const mcp::CallContext& ctx, const uploadMediaInput& in, mcp::ToolReply reply) const;

  // The documentation resource's read handler.
  void readDocs(const mcp::RequestContext& ctx, const std::string& uri, mcp::ReadReply reply) const;
};

// The tool result for an exchange's outcome: transport errors pass through
// unchanged; a Response becomes Describe's text with the error flag when
// Failed. (The tools take the same text as their answers arrive, through
// exchange(), with the key redacted.)
Result<mcp::ToolResult> result(Result<client::Response> outcome);

// Builds the MCP server: identity, instructions, tools 1-30 (and 31-35 with
// allowDestructive), the resource and the two prompts.
std::unique_ptr<mcp::Server> New(std::shared_ptr<const client::Client> client, std::string version,
                                 bool allowDestructive);
// The same, registering only what the operator controls admit (controls.h):
// read-only leaves out both prompts; the resource is always registered.
std::unique_ptr<mcp::Server> New(std::shared_ptr<const client::Client> client, std::string version,
                                 const Controls& controls);
// The same with an upload limit other than the default (uploadLimit()).
std::unique_ptr<mcp::Server> New(std::shared_ptr<const client::Client> client, std::string version,
                                 const Controls& controls, std::uint64_t maxUploadBytes);

}  // namespace dorivane::server
