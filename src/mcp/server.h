// The MCP server as the session sees it: identity, instructions, and the
// registries of tools, resources and prompts. Filled once, before the session
// runs, and read-only afterwards, so any number of requests may read it at the
// same time without a lock.
//
// Handlers are asynchronous: they get a reply function and must call it
// exactly once, on any thread (a tool that waits on the instance replies from
// the HTTP loop's completion). Nothing here blocks.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/escaped_text.h"
#include "mcp/observer.h"
#include "mcp/schema.h"
#include "support/error.h"

namespace dorivane::mcp {

struct Implementation {
  std::string name;
  std::string version;
};

// Published as: "destructiveHint" when set, "idempotentHint" always,
// "openWorldHint" when set, "readOnlyHint" always, "title" when not empty.
struct ToolAnnotations {
  std::optional<bool> destructiveHint;
  bool idempotentHint = false;
  std::optional<bool> openWorldHint;
  bool readOnlyHint = false;
  std::string title;
};

// What a caller may use, when the transport limits it (the HTTP mode's
// OAuth scopes): read-only tools and the resources; the other tools that
// delete nothing and the prompts; the deleting tools. Each with the name a
// refusal asks for.
struct Grants {
  struct Scope {
    std::string name;
    bool granted = false;
  };
  Scope read, write, remove;
};

struct Tool;
// Whether a tool deletes: its destructive annotation, or a delete_ name.
bool deletes(const Tool& t);
// The grant a tool needs: read for a read-only one, remove for one that
// deletes (destructive, or named delete_*), write for the rest.
const Grants::Scope& neededScope(const Grants& g, const Tool& t);
// The refusal of a call that needs `s`: code kInsufficientScope, kind
// InsufficientScope, data {"scope": name}.
Error insufficientScope(const Grants::Scope& s);

// What a handler knows of the request it serves.
struct RequestContext {
  std::stop_token stop;                        // cancelled by notifications/cancelled or input ending
  const boost::json::value* params = nullptr;  // the request's raw params; null when absent
  std::string protocolVersion;                 // the version in force for this request
  // The API key of this request's exchanges with the instance, when the
  // transport brings one per request (an HTTP client's bearer token); empty:
  // the client's own key.
  std::string apiKey;
  // What the caller may use; null: everything (stdio, the HTTP mode but for
  // OAuth).
  std::shared_ptr<const Grants> grants;
  // Who asks, for the operator's records and the rate limits: the HTTP
  // mode's OAuth subject, a digest of a pass-through key, or the client's
  // address; empty over standard input.
  std::string principal;
  // The HTTP mode's X-Request-Id (taken from the request or made), sent on
  // the request's exchanges with the instance; empty: none is sent.
  std::string requestId;
  // The classic HTTP session's Mcp-Session-Id; empty otherwise.
  std::string sessionId;
  // The request's record for the observers; null when the server has none.
  std::shared_ptr<CallTrace> trace;
};

// A tools/call: the request's context, copied whole, plus the raw
// "arguments" exactly as sent (null pointer when the member is absent).
struct CallContext : RequestContext {
  CallContext() = default;
  CallContext(RequestContext request, const boost::json::value* args)
      : RequestContext(std::move(request)), arguments(args) {}
  const boost::json::value* arguments = nullptr;
};

// A tool result: one text item and the error flag.
struct ToolResult {
  std::string text;
  bool isError = false;
  // The text escaped already (a large answer is escaped as it arrives); when
  // set, it is sent in place of `text`, which stays empty.
  std::optional<EscapedText> escaped = std::nullopt;
  // The instance's HTTP status of the exchange behind the result; 0: none.
  int status = 0;
};
using ToolReply = std::move_only_function<void(Result<ToolResult>)>;

struct Tool {
  std::string name;
  std::string description;
  std::shared_ptr<const ToolAnnotations> annotations;  // null: no "annotations" member
  const RecordSchema* input = nullptr;                 // static storage, outlives the server
  std::string inputSchema;                             // publishSchema(*input), made once
  // Decodes checked arguments into the tool's record and runs the handler.
  std::function<void(const CallContext&, const Object& arguments, ToolReply)> invoke;
};

struct ResourceContents {
  std::string uri;
  std::string mimeType;
  std::optional<std::string> text;  // no "text" member when absent
};
struct ReadResult {
  std::vector<ResourceContents> contents;
};
using ReadReply = std::move_only_function<void(Result<ReadResult>)>;

struct Resource {
  std::string uri;
  std::string name;
  std::string description;
  std::string mimeType;
  std::function<void(const RequestContext&, const std::string& uri, ReadReply)> read;
};

struct PromptArgument {
  std::string name;
  std::string description;
  bool required = false;
};
struct PromptRequest {
  std::string name;
  std::map<std::string, std::string> arguments;  // absent or null values read as ""
};
struct PromptMessage {
  std::string role;
  std::string text;
};
struct PromptResult {
  std::string description;
  std::vector<PromptMessage> messages;
};
struct Prompt {
  std::string name;
  std::string description;
  std::vector<PromptArgument> arguments;
  std::function<Result<PromptResult>(const RequestContext&, const PromptRequest&)> get;
};

class Server {
 public:
  Server(Implementation info, std::string instructions)
      : info_(std::move(info)), instructions_(std::move(instructions)) {}

  // Builds a tool from its input record and handler (the schema published,
  // the checked arguments decoded into a fresh record) and registers it.
  template <class Rec, class Handler>
  void addTool(std::string name, std::string description, std::shared_ptr<const ToolAnnotations> annotations,
               const Record<Rec>& input, Handler handler) {
    Tool t;
    t.name = std::move(name);
    t.description = std::move(description);
    t.annotations = std::move(annotations);
    t.input = &input.schema();
    t.inputSchema = publishSchema(input.schema());
    t.invoke = [&input, handler = std::move(handler)](const CallContext& ctx, const Object& args, ToolReply reply) {
      auto rec = input.decode(args);
      if (!rec) return reply(std::unexpected(rec.error()));
      handler(ctx, *rec, std::move(reply));
    };
    registerTool(std::move(t));
  }
  // Registers a tool that is built already; a later one under the same name
  // replaces it.
  void registerTool(Tool t);
  void addResource(Resource r);
  void addPrompt(Prompt p);

  // Adds an instrument told of every request (see observer.h); before the
  // server is served. Each must outlive the serving.
  void observe(Observer* o) { observers_.push_back(o); }
  const std::vector<Observer*>& observers() const { return observers_; }

  const Implementation& info() const { return info_; }
  const std::string& instructions() const { return instructions_; }

  // Registration order.
  const std::vector<Tool>& tools() const { return tools_; }
  const std::vector<Resource>& resources() const { return resources_; }
  const std::vector<Prompt>& prompts() const { return prompts_; }

  // Lookups by exact name / URI; null when not registered.
  const Tool* findTool(std::string_view name) const;
  const Resource* findResource(std::string_view uri) const;
  const Prompt* findPrompt(std::string_view name) const;

  // Name-sorted views (byte order), kept as items are added.
  const std::map<std::string, std::size_t, std::less<>>& toolIndex() const { return toolIndex_; }
  const std::map<std::string, std::size_t, std::less<>>& resourceIndex() const { return resourceIndex_; }
  const std::map<std::string, std::size_t, std::less<>>& promptIndex() const { return promptIndex_; }

 private:
  Implementation info_;
  std::string instructions_;
  std::vector<Tool> tools_;
  std::vector<Resource> resources_;
  std::vector<Prompt> prompts_;
  std::vector<Observer*> observers_;
  std::map<std::string, std::size_t, std::less<>> toolIndex_, resourceIndex_, promptIndex_;
};

}  // namespace dorivane::mcp
