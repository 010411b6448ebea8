// The method table and the steps every incoming message passes, in order:
// dated-protocol check, dated method rules, the refusal before initialize,
// release to run concurrently, method lookup, kind check, params rules, run.
// Also the small methods: initialize, ping, logging/setLevel, resources/read,
// prompts/get, completion/complete and the refused subscription methods.
//
// accept() runs on the session's queue, one message at a time; it touches
// SessionState only under its lock. Handlers that finish later (tool calls,
// resource reads) answer from whatever thread completes them, through the
// finishing wrapper built here, which reads only immutable data.
#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "json/writer.h"
#include "mcp/dispatch.h"
#include "mcp/methods_detail.h"

namespace dorivane::mcp {

namespace detail {
namespace {

void handleInitialize(Request& req);
void handleEmpty(Request& req);
void handleSetLevel(Request& req);
void handleResourcesRead(Request& req);
void handlePromptsGet(Request& req);
void handleComplete(Request& req);
void handleRefused(Request& req);
void handleIgnored(Request&) {}

struct MethodEntry {
  std::string_view name;
  bool notification;
  bool beforeInit;   // a request of it is served before initialize; notifications are always processed
  bool needsParams;  // a request without params is refused
  std::string_view paramsType;
  Handler handler;
  bool selfDecorating = false;  // writes its own dated members (subscriptions/listen)
};

// clang-format off
constexpr std::array kMethods = {
  MethodEntry{"initialize",                       false, true,  true,  "InitializeParams",          handleInitialize},
  MethodEntry{"ping",                             false, true,  false, "PingParams",                handleEmpty},
  MethodEntry{"logging/setLevel",                 false, true,  true,  "SetLoggingLevelParams",     handleSetLevel},
  MethodEntry{"tools/list",                       false, false, false, "ListToolsParams",           handleToolsList},
  MethodEntry{"tools/call",                       false, false, true,  "CallToolParams",            handleToolsCall},
  MethodEntry{"resources/list",                   false, false, false, "ListResourcesParams",       handleResourcesList},
  MethodEntry{"resources/templates/list",         false, false, false, "ListResourceTemplatesParams", handleTemplatesList},
  MethodEntry{"resources/read",                   false, false, true,  "ReadResourceParams",        handleResourcesRead},
  MethodEntry{"prompts/list",                     false, false, false, "ListPromptsParams",         handlePromptsList},
  MethodEntry{"prompts/get",                      false, false, true,  "GetPromptParams",           handlePromptsGet},
  MethodEntry{"completion/complete",              false, false, true,  "CompleteParams",            handleComplete},
  MethodEntry{"resources/subscribe",              false, true,  true,  "SubscribeParams",           handleRefused},
  MethodEntry{"resources/unsubscribe",            false, true,  true,  "UnsubscribeParams",         handleRefused},
  MethodEntry{"server/discover",                  false, false, false, "DiscoverParams",            handleDiscover},
  MethodEntry{"subscriptions/listen",             false, false, true,  "ListenParams",              handleListen, true},
  MethodEntry{"notifications/initialized",        true,  true,  false, "InitializedParams",         handleIgnored},
  MethodEntry{"notifications/cancelled",          true,  true,  false, "CancelledParams",           handleIgnored},
  MethodEntry{"notifications/progress",           true,  true,  true,  "ProgressParams",            handleIgnored},
  MethodEntry{"notifications/roots/list_changed", true,  true,  false, "RootsListChangedParams",    handleIgnored},
};
// clang-format on

const MethodEntry* findMethod(std::string_view name) {
  for (const auto& m : kMethods)
    if (m.name == name) return &m;
  return nullptr;
}

// ---- the small methods ----

void handleInitialize(Request& req) {
  ParamsReader p("initialize", req.paramsType, req.msg->params);
  if (auto r = p.start(); !r) return req.respond(std::unexpected(r.error()));
  auto requested = p.text("protocolVersion");
  if (!requested) return req.respond(std::unexpected(requested.error()));
  auto caps = p.object("capabilities");
  if (!caps) return req.respond(std::unexpected(caps.error()));
  auto info = p.object("clientInfo");
  if (!info) return req.respond(std::unexpected(info.error()));
  if (*info) {
    for (std::string_view k : {"name", "title", "version", "websiteUrl"})
      if (auto t = p.text(**info, "clientInfo", k); !t) return req.respond(std::unexpected(t.error()));
  }

  std::string version(kFallbackVersion);
  if (isSupportedVersion(*requested) && *requested < kDatedVersion) version = *requested;
  {
    std::lock_guard lock(req.state.mu);
    if (req.state.initialized)
      return req.respond(std::unexpected(Error(codes::kNoCode, "duplicate \"initialize\" received")));
    // Initialized from acceptance on, before the answer is written.
    req.state.initialized = true;
    req.state.negotiatedVersion = version;
    req.state.clientCapabilities = *caps ? boost::json::value(**caps) : boost::json::value();
    req.state.clientInfo = *info ? boost::json::value(**info) : boost::json::value();
  }
  req.respond(initializeResult(*req.catalog, version));
}

void handleEmpty(Request& req) {
  ParamsReader p(req.msg->method, req.paramsType, req.msg->params);
  if (auto r = p.start(); !r) return req.respond(std::unexpected(r.error()));
  req.respond(std::string("{}"));
}

void handleSetLevel(Request& req) {
  ParamsReader p(req.msg->method, req.paramsType, req.msg->params);
  if (auto r = p.start(); !r) return req.respond(std::unexpected(r.error()));
  auto level = p.text("level");
  if (!level) return req.respond(std::unexpected(level.error()));
  {
    std::lock_guard lock(req.state.mu);
    req.state.logLevel = *level;  // stored only: the server sends no log messages
  }
  req.respond(std::string("{}"));
}

void handleResourcesRead(Request& req) {
  ParamsReader p("resources/read", req.paramsType, req.msg->params);
  if (auto r = p.start(); !r) return req.respond(std::unexpected(r.error()));
  auto uri = p.text("uri");
  if (!uri) return req.respond(std::unexpected(uri.error()));
  const Resource* res = req.server.findResource(*uri);
  if (!res || !res->read) {
    std::string data = "{\"uri\":";
    json::appendString(data, *uri, json::Escape::Plain);
    data += '}';
    return req.respond(std::unexpected(Error(codes::kInvalidParams, "Resource not found", std::move(data))));
  }
  if (req.ctx.grants && !req.ctx.grants->read.granted)
    return req.respond(std::unexpected(insufficientScope(req.ctx.grants->read)));
  // The handler may answer from another thread; the completion owns what it
  // needs. The answer is taken out of req and shared with the completion, so
  // that a handler that runs out of memory before it completes is answered
  // here, and once.
  auto answer = std::make_shared<SharedAnswer>(std::exchange(req.respond, nullptr));
  try {
    res->read(req.ctx, *uri, [answer, uri = *uri, res, msg = req.msg](Result<ReadResult> r) {
      Respond respond = answer->take();
      if (!respond) return;
      if (!r) return respond(std::unexpected(std::move(r.error())));
      Result<std::string> text;
      try {
        text = readResultText(*r, uri, *res);
      } catch (const std::bad_alloc&) {
        text = std::unexpected(outOfMemory());
      }
      respond(std::move(text));
    });
  } catch (const std::bad_alloc&) {
    if (Respond respond = answer->take()) respond(std::unexpected(outOfMemory()));
  }
}

void handlePromptsGet(Request& req) {
  ParamsReader p("prompts/get", req.paramsType, req.msg->params);
  if (auto r = p.start(); !r) return req.respond(std::unexpected(r.error()));
  PromptRequest pr;
  auto name = p.text("name");
  if (!name) return req.respond(std::unexpected(name.error()));
  pr.name = std::move(*name);
  auto args = p.textMap(p.members(), "", "arguments");
  if (!args) return req.respond(std::unexpected(args.error()));
  pr.arguments = std::move(*args);
  const Prompt* prompt = req.server.findPrompt(pr.name);
  if (!prompt || !prompt->get)
    return req.respond(std::unexpected(Error(codes::kInvalidParams, "unknown prompt " + quote(pr.name))));
  if (req.ctx.grants && !req.ctx.grants->write.granted)
    return req.respond(std::unexpected(insufficientScope(req.ctx.grants->write)));
  auto r = prompt->get(req.ctx, pr);
  if (!r) return req.respond(std::unexpected(std::move(r.error())));
  req.respond(promptResultText(*r));
}

void handleComplete(Request& req) {
  ParamsReader p("completion/complete", req.paramsType, req.msg->params);
  if (auto r = p.start(); !r) return req.respond(std::unexpected(r.error()));
  auto ref = p.object("ref");
  if (!ref) return req.respond(std::unexpected(ref.error()));
  if (*ref)
    for (std::string_view k : {"type", "name", "uri"})
      if (auto t = p.text(**ref, "ref", k); !t) return req.respond(std::unexpected(t.error()));
  auto arg = p.object("argument");
  if (!arg) return req.respond(std::unexpected(arg.error()));
  std::string argName;
  if (*arg) {
    auto n = p.text(**arg, "argument", "name");
    if (!n) return req.respond(std::unexpected(n.error()));
    if (auto v = p.text(**arg, "argument", "value"); !v) return req.respond(std::unexpected(v.error()));
    argName = std::move(*n);
  }
  auto context = p.object("context");
  if (!context) return req.respond(std::unexpected(context.error()));
  if (*context)
    if (auto m = p.textMap(**context, "context", "arguments"); !m) return req.respond(std::unexpected(m.error()));

  if (!*ref)
    return req.respond(std::unexpected(Error(codes::kInvalidParams, "invalid params: missing required 'ref' field")));
  if (argName.empty())
    return req.respond(
        std::unexpected(Error(codes::kInvalidParams, "invalid params: missing required 'argument.name' field")));
  // No completion handler is registered.
  req.respond(std::unexpected(methodNotFound(req.msg->method)));
}

void handleRefused(Request& req) {
  ParamsReader p(req.msg->method, req.paramsType, req.msg->params);
  if (auto r = p.start(); !r) return req.respond(std::unexpected(r.error()));
  if (auto u = p.text("uri"); !u) return req.respond(std::unexpected(u.error()));
  req.respond(std::unexpected(methodNotFound(req.msg->method)));
}

// The finishing step: every -32601 carries the one message for this method,
// and the dated members are added to results that are not {}. It answers
// once: a handler that ran out of memory after it answered is not answered
// again by accept(). Memory that fails it here fails the answer, not the
// thread it runs on (a client loop's, for a completion).
Respond finishing(Respond respond, std::string method, bool decorate, std::shared_ptr<const Catalog> catalog) {
  return [respond = std::move(respond), method = std::move(method), decorate, catalog = std::move(catalog),
          answered = false](Result<std::string> r) mutable {
    if (answered) return;
    answered = true;
    try {
      if (!r) {
        if (r.error().code == codes::kMethodNotFound) r.error().message = methodNotFound(method).message;
      } else if (decorate) {
        decorateDated(*r, *catalog);
      }
    } catch (const std::bad_alloc&) {
      r = std::unexpected(outOfMemory());
    }
    respond(std::move(r));
  };
}

Mode acceptMessage(const Server& server, const std::shared_ptr<const Catalog>& catalog, SessionState& state,
                   Message msg, RequestContext ctx, Notify notify, Respond& respond);

}  // namespace
}  // namespace detail

Methods::Methods(const Server& server)
    : server_(server), catalog_(std::make_shared<const detail::Catalog>(detail::buildCatalog(server))) {}

// An allocation that fails while a message is handled fails that request
// alone, whichever transport handed it over: it is answered with
// outOfMemory() (by the finishing step when the handler had the answer
// already, by the handler's own completion when it took the answer away).
Mode Methods::accept(SessionState& state, Message msg, RequestContext ctx, Notify notify, Respond respond) {
  const bool request = msg.hasId;
  try {
    return detail::acceptMessage(server_, catalog_, state, std::move(msg), std::move(ctx), std::move(notify), respond);
  } catch (const std::bad_alloc&) {
    // Before the handler: the answer is still here.
    if (request && respond) std::exchange(respond, nullptr)(std::unexpected(detail::outOfMemory()));
    return Mode::Ordered;
  }
}

namespace detail {
namespace {

Mode acceptMessage(const Server& server, const std::shared_ptr<const Catalog>& catalog, SessionState& state,
                   Message msg, RequestContext ctx, Notify notify, Respond& respond) {
  const bool request = msg.hasId;

  // 1. Dated-protocol check.
  std::optional<DatedMeta> dated;
  if (request) {
    if (auto d = recognizeDated(msg)) {
      if (!*d) {
        respond(std::unexpected(std::move(d->error())));
        return Mode::Ordered;
      }
      dated = std::move(**d);
    }
  }
  // 2. Methods the dated protocol refuses.
  if (dated && refusedInDated(msg.method)) {
    respond(std::unexpected(methodNotFound(msg.method)));
    return Mode::Ordered;
  }
  // 3. Before initialize only the methods marked so in the table are served
  // as requests (a dated request initializes the session itself). A method
  // that is not in the table, or a notification sent with an id, is refused
  // here too.
  const MethodEntry* entry = findMethod(msg.method);
  const bool servedBeforeInit = entry && entry->beforeInit && !entry->notification;
  std::string sessionVersion;
  {
    std::lock_guard lock(state.mu);
    if (!state.initialized) {
      if (dated) {
        state.initialized = true;
        state.negotiatedVersion = dated->version;
        state.clientCapabilities = dated->capabilities;
        state.clientInfo = dated->clientInfo;
      } else if (request && !servedBeforeInit) {
        respond(std::unexpected(
            Error(codes::kNoCode, "method " + quote(msg.method) + " is invalid during session initialization")));
        return Mode::Ordered;
      }
    }
    sessionVersion = state.negotiatedVersion;
  }
  // 4. Release: from here on a request other than initialize runs on its own.
  const Mode mode = request && msg.method != "initialize" ? Mode::Concurrent : Mode::Ordered;

  // 5. Method lookup.
  if (!entry) {
    if (request) respond(std::unexpected(methodNotFound(msg.method)));
    return mode;
  }
  // 6. Kind check.
  if (entry->notification && request) {
    respond(std::unexpected(Error(codes::kInvalidRequest, "invalid request: unexpected id for " + quote(msg.method))));
    return mode;
  }
  if (!entry->notification && !request) return mode;  // a request-only method without id is dropped
  if (entry->notification) {
    // Notifications are handled the classic way and have no visible effect;
    // notifications/cancelled took effect in the session before the queue.
    return mode;
  }
  // 7. Params presence (decoding happens in the handler, with its own record).
  if (entry->needsParams && !msg.hasParams) {
    respond(std::unexpected(Error(codes::kInvalidRequest, "invalid request: missing required \"params\"")));
    return mode;
  }
  if (entry->needsParams && msg.params.is_null()) {
    if (msg.method == "initialize")
      respond(std::unexpected(Error(codes::kNoCode, "handling 'initialize': missing required \"params\"")));
    else
      respond(std::unexpected(Error(codes::kInvalidRequest,
                                    "handling '" + msg.method + "': invalid request: missing required \"params\"")));
    return mode;
  }

  // 8. Run.
  auto kept = std::make_shared<const Message>(std::move(msg));
  ctx.params = kept->hasParams ? &kept->params : nullptr;
  ctx.protocolVersion = dated ? dated->version : sessionVersion;
  const bool sessionDated = sessionVersion >= kDatedVersion;
  bool decorate = dated.has_value();
  if (kept->method == "resources/read" || kept->method == "prompts/get") decorate = decorate || sessionDated;
  if (entry->selfDecorating) decorate = false;

  Request req{catalog,
              server,
              state,
              kept,
              std::move(ctx),
              std::move(notify),
              finishing(std::exchange(respond, nullptr), kept->method, decorate, catalog),
              dated.has_value(),
              std::string(entry->paramsType)};
  try {
    entry->handler(req);
  } catch (const std::bad_alloc&) {
    // A handler that took the answer out of req answers through it.
    if (req.respond) req.respond(std::unexpected(outOfMemory()));
  }
  return mode;
}

}  // namespace
}  // namespace detail

}  // namespace dorivane::mcp
