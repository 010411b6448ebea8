// Internals of the method layer shared by its source files: the pre-rendered
// catalogue (capabilities, list items), the per-request facts that the steps
// of dispatch pass along, the parameter readers and the wire forms of the
// answers. Nothing here is part of the seam with the session (dispatch.h).
//
// Everything in Catalog is built once in the Methods constructor and read-only
// afterwards, so any thread may read it; replies that complete on the HTTP
// loop hold a shared reference to it.
#pragma once

#include <array>
#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/parse.h"
#include "mcp/dispatch.h"
#include "mcp/server.h"
#include "mcp/versions.h"
#include "support/error.h"
#include "text/quote.h"

namespace dorivane::mcp::detail {

inline constexpr std::size_t kPageSize = 1000;

inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view kMetaSubscriptionId = "io.modelcontextprotocol/subscriptionId";

// ---- text helpers (results.cpp) ----

using text::quote;  // "%q"

// The one -32601 message: "method not found: " and the quoted method name.
Error methodNotFound(std::string_view method);
// The answer to a request whose handling could not get the memory it asked
// for (std::bad_alloc, contained where a request is handled and where a
// tool's result is completed): -32603 "internal error: out of memory".
Error outOfMemory();

// A request's answer shared by its handler and the completion the handler
// hands on: the first to take it answers (the completion, or the handler's
// own failure before it completed); later takers get an empty Respond.
class SharedAnswer {
 public:
  explicit SharedAnswer(Respond respond) : respond_(std::move(respond)) {}
  Respond take() { return taken_.exchange(true) ? Respond() : std::move(respond_); }

 private:
  Respond respond_;
  std::atomic<bool> taken_{false};
};

// ---- the catalogue (lists.cpp) ----

// One list: items in byte order of their key, each already rendered as JSON.
struct ListItems {
  std::vector<std::pair<std::string, std::string>> items;  // key, item text
  std::string member;                                      // "tools", "prompts", ...
  std::string firstPage;                                   // the whole answer without a cursor
};

struct Catalog {
  Implementation info;
  std::string instructions;
  bool hasTools = false, hasResources = false, hasPrompts = false;
  std::string capabilities;  // JSON object text
  std::string serverInfo;    // {"name":...,"version":...}
  ListItems tools, resources, templates, prompts;
};

Catalog buildCatalog(const Server& server);
// A page of a list after the item named by cursor ("" for the first page);
// -32602 "invalid params" for a cursor that does not decode.
Result<std::string> listPage(const ListItems& list, std::string_view cursor);

// ---- one request on its way through dispatch ----

struct DatedMeta {
  std::string version;
  boost::json::value capabilities;
  boost::json::value clientInfo;  // null when absent
};

// Everything a method's handler gets. Handlers that answer later move
// `respond` into their completion; the rest of the record lives only during
// accept().
struct Request {
  std::shared_ptr<const Catalog> catalog;
  const Server& server;
  SessionState& state;
  std::shared_ptr<const Message> msg;  // kept alive by completions that outlive accept()
  RequestContext ctx;                  // params points into *msg
  Notify notify;
  Respond respond;         // the finishing step: -32601 texts and the dated members are applied there
  bool dated = false;      // the request itself declares the dated protocol
  std::string paramsType;  // the parameter record's name, for decoder texts
};

using Handler = void (*)(Request&);

// Handlers living in the concern files.
void handleToolsList(Request& req);
void handleResourcesList(Request& req);
void handleTemplatesList(Request& req);
void handlePromptsList(Request& req);
void handleToolsCall(Request& req);
void handleDiscover(Request& req);
void handleListen(Request& req);

// ---- parameter readers (methods_params.cpp) ----

// Reads typed members out of a method's params the way a decoder into a
// parameter record does: a member that is absent or null keeps its zero
// value; a member of the wrong JSON kind fails with
//   "handling '<method>': invalid params: unmarshaling <params> into <Type>: <what>"
// at code -32602.
class ParamsReader {
 public:
  ParamsReader(std::string_view method, std::string_view type, const boost::json::value& params)
      : method_(method), type_(type), params_(params) {}

  // The params must be an object (or null: no members). Also checks "_meta".
  Result<void> start();
  Result<std::string> text(std::string_view key);
  Result<std::optional<bool>> boolean(const boost::json::object& o, std::string_view path, std::string_view key);
  Result<std::string> text(const boost::json::object& o, std::string_view path, std::string_view key);
  // A member that must be an object when present and not null; null pointer otherwise.
  Result<const boost::json::object*> object(const boost::json::object& o, std::string_view path, std::string_view key);
  Result<const boost::json::object*> object(std::string_view key) { return object(members(), "", key); }
  // A map of texts whose null values read as "".
  Result<std::map<std::string, std::string>> textMap(const boost::json::object& o, std::string_view path,
                                                     std::string_view key);
  // An array of texts (null: empty).
  Result<void> textList(const boost::json::object& o, std::string_view path, std::string_view key);

  const boost::json::object& members() const;
  // The failure text for one member; public so checks beyond plain types can use it.
  Error failure(std::string_view what) const;
  Error wrongKind(std::string_view path, std::string_view key, const boost::json::value& v,
                  std::string_view want) const;

 private:
  std::string_view method_;
  std::string_view type_;
  const boost::json::value& params_;
};

using json::kindName;

// ---- wire forms (results.cpp) ----

std::string initializeResult(const Catalog& c, std::string_view version);
std::string toolResultText(std::string_view text, bool isError);
// The same result around text escaped already.
std::string toolResultText(EscapedText&& text, bool isError);
std::string readResultText(const ReadResult& r, std::string_view requestUri, const Resource& resource);
std::string promptResultText(const PromptResult& r);

// ---- dated protocol (dated.cpp) ----

// Recognises a request of the dated protocol: nullopt when the request is
// classic, an error when it is dated but its _meta is not acceptable.
std::optional<Result<DatedMeta>> recognizeDated(const Message& msg);
bool refusedInDated(std::string_view method);
// Adds "resultType":"complete" and the server identity to a result that is not
// {}; extraMeta holds members (already JSON) to put into "_meta" first.
void decorateDated(std::string& result, const Catalog& c, std::string_view extraMeta = {});
std::string discoverResult(const Catalog& c);

}  // namespace dorivane::mcp::detail
