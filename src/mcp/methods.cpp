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

// How a request whose "params" is null is refused.
enum class NullParams : unsigned char {
  InvalidRequest,  // -32600 "handling 'M': invalid request: missing required \"params\""
  Handling,        // no code, "handling 'M': missing required \"params\"" (initialize)
};

// Which results carry the dated protocol's members (resultType, _meta).
enum class Decoration : unsigned char {
  Dated,           // those of dated requests
  DatedOrSession,  // also those of a session that negotiated the dated version
  Own,             // none: the handler writes its own (subscriptions/listen)
};

// A request method: the rules it is held to, its parameter record's name
// (for decoder texts) and its handler.
struct MethodEntry {
  std::string_view name;
  bool beforeInit;   // served before initialize
  bool needsParams;  // a request without params is refused
  std::string_view paramsType;
  Handler handler;
  Mode mode = Mode::Concurrent;  // Ordered: the queue waits for its answer
  NullParams nullParams = NullParams::InvalidRequest;
  Decoration decoration = Decoration::Dated;
  std::string_view mirrored = {};  // the params member the HTTP mode's Mcp-Name header mirrors
};

constexpr auto kOrdered = Mode::Ordered;
constexpr auto kConcurrent = Mode::Concurrent;
constexpr auto kPlain = NullParams::InvalidRequest;
constexpr auto kDated = Decoration::Dated;

// clang-format off
constexpr std::array kMethods = {
  MethodEntry{"initialize",               true,  true,  "InitializeParams",            handleInitialize,    kOrdered,    NullParams::Handling},
  MethodEntry{"ping",                     true,  false, "PingParams",                  handleEmpty},
  MethodEntry{"logging/setLevel",         true,  true,  "SetLoggingLevelParams",       handleSetLevel},
  MethodEntry{"tools/list",               false, false, "ListToolsParams",             handleToolsList},
  MethodEntry{"tools/call",               false, true,  "CallToolParams",              handleToolsCall,     kConcurrent, kPlain, kDated,                      "name"},
  MethodEntry{"resources/list",           false, false, "ListResourcesParams",         handleResourcesList},
  MethodEntry{"resources/templates/list", false, false, "ListResourceTemplatesParams", handleTemplatesList},
  MethodEntry{"resources/read",           false, true,  "ReadResourceParams",          handleResourcesRead, kConcurrent, kPlain, Decoration::DatedOrSession, "uri"},
  MethodEntry{"prompts/list",             false, false, "ListPromptsParams",           handlePromptsList},
  MethodEntry{"prompts/get",              false, true,  "GetPromptParams",             handlePromptsGet,    kConcurrent, kPlain, Decoration::DatedOrSession, "name"},
  MethodEntry{"completion/complete",      false, true,  "CompleteParams",              handleComplete},
  MethodEntry{"resources/subscribe",      true,  true,  "SubscribeParams",             handleRefused},
  MethodEntry{"resources/unsubscribe",    true,  true,  "UnsubscribeParams",           handleRefused},
  MethodEntry{"server/discover",          false, false, "DiscoverParams",              handleDiscover},
  MethodEntry{"subscriptions/listen",     false, true,  "ListenParams",                handleListen,        kConcurrent, kPlain, Decoration::Own},
};
// clang-format on

// The notifications: processed in every state, before initialize too, with
// no visible effect (notifications/cancelled took effect in the session,
// before the queue).
constexpr std::array<std::string_view, 4> kNotifications = {"notifications/initialized", "notifications/cancelled",
                                                            "notifications/progress",
                                                            "notifications/roots/list_changed"};

const MethodEntry* findMethod(std::string_view name) {
  for (const auto& m : kMethods)
    if (m.name == name) return &m;
  return nullptr;
}

bool isNotification(std::string_view name) {
  return std::find(kNotifications.begin(), kNotifications.end(), name) != kNotifications.end();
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

std::optional<std::string_view> mirroredMember(std::string_view method) {
  const detail::MethodEntry* entry = detail::findMethod(method);
  if (entry == nullptr || entry->mirrored.empty()) return std::nullopt;
  return entry->mirrored;
}

void clientIdentity(const boost::json::value& info, CallTrace& t) {
  const auto* o = info.if_object();
  if (o == nullptr) return;
  if (const auto* n = o->if_contains("name"); n != nullptr && n->is_string()) t.clientName = n->as_string();
  if (const auto* v = o->if_contains("version"); v != nullptr && v->is_string()) t.clientVersion = v->as_string();
}

std::vector<std::string_view> methodNames() {
  std::vector<std::string_view> names;
  names.reserve(detail::kMethods.size());
  for (const auto& m : detail::kMethods) names.push_back(m.name);
  return names;
}

Methods::Methods(const Server& server)
    : server_(server), catalog_(std::make_shared<const detail::Catalog>(detail::buildCatalog(server))) {}

// An allocation that fails while a message is handled fails that request
// alone, whichever transport handed it over: it is answered with
// outOfMemory() (by the finishing step when the handler had the answer
// already, by the handler's own completion when it took the answer away).
namespace {

// What an observed answer holds, in one allocation: the trace the handlers
// fill on the way (ctx.trace shares it), the request's stop and the answer.
struct Observed {
  CallTrace trace;
  std::stop_token stop;
  Respond inner;
};

// The answer wrapped so that the observers hear of it first. Small enough
// for a Respond to hold in place; dropped unanswered, it drops the answer
// it wraps then and there (the trace may live on in the request's context).
class ObservedAnswer {
 public:
  ObservedAnswer(const Server& server, std::shared_ptr<Observed> held) : server_(&server), held_(std::move(held)) {}
  ObservedAnswer(ObservedAnswer&& o) noexcept
      : server_(o.server_), held_(std::move(o.held_)), answered_(std::exchange(o.answered_, true)) {}
  ObservedAnswer& operator=(ObservedAnswer&&) = delete;
  ObservedAnswer(const ObservedAnswer&) = delete;
  ObservedAnswer& operator=(const ObservedAnswer&) = delete;
  ~ObservedAnswer() {
    if (!held_) return;
    if (!answered_) {
      // Dropped unanswered: the answer it wraps gives the internal error,
      // and the observers hear of it as such (each started request is
      // finished once).
      CallTrace& t = held_->trace;
      t.duration = std::chrono::steady_clock::now() - t.start;
      t.outcome = CallTrace::Outcome::Refused;
      t.errorCode = codes::kInternalError;
      for (Observer* o : server_->observers()) o->finished(t);
    }
    held_->inner = nullptr;
  }

  void operator()(Result<std::string> r) {
    answered_ = true;
    CallTrace& t = held_->trace;
    t.duration = std::chrono::steady_clock::now() - t.start;
    if (held_->stop.stop_requested())
      t.outcome = CallTrace::Outcome::Cancelled;
    else if (!r) {
      t.outcome = CallTrace::Outcome::Refused;
      t.errorCode = r.error().code;
    }
    for (Observer* o : server_->observers()) o->finished(t);
    held_->inner(std::move(r));
  }

 private:
  const Server* server_;
  std::shared_ptr<Observed> held_;
  bool answered_ = false;
};

Respond observed(const Server& server, const Message& msg, RequestContext& ctx, Respond respond) {
  auto held = std::make_shared<Observed>();
  CallTrace& trace = held->trace;
  trace.start = std::chrono::steady_clock::now();
  trace.method = msg.method;
  msg.id.appendJSON(trace.id);
  trace.principal = ctx.principal;
  trace.requestId = ctx.requestId;
  trace.sessionId = ctx.sessionId;
  held->stop = ctx.stop;
  held->inner = std::move(respond);
  ctx.trace = std::shared_ptr<CallTrace>(held, &trace);
  for (Observer* o : server.observers()) o->started(trace);
  return ObservedAnswer(server, std::move(held));
}

}  // namespace

Mode Methods::accept(SessionState& state, Message msg, RequestContext ctx, Notify notify, Respond respond) {
  const bool request = msg.hasId;
  try {
    if (request && !server_.observers().empty()) respond = observed(server_, msg, ctx, std::move(respond));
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
  const bool notification = entry == nullptr && isNotification(msg.method);
  const bool servedBeforeInit = entry != nullptr && entry->beforeInit;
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
    if (ctx.trace) clientIdentity(state.clientInfo, *ctx.trace);
  }
  // 4. Release: from here on a request runs on its own, unless its method
  // is an ordered one (initialize).
  const Mode mode = request && !(entry != nullptr && entry->mode == Mode::Ordered) ? Mode::Concurrent : Mode::Ordered;

  // 5. Method lookup.
  if (entry == nullptr && !notification) {
    if (request) respond(std::unexpected(methodNotFound(msg.method)));
    return mode;
  }
  // 6. Kind check.
  if (notification && request) {
    respond(std::unexpected(Error(codes::kInvalidRequest, "invalid request: unexpected id for " + quote(msg.method))));
    return mode;
  }
  if (notification || !request) return mode;  // a request-only method without id is dropped
  // 7. Params presence (decoding happens in the handler, with its own record).
  if (entry->needsParams && !msg.hasParams) {
    respond(std::unexpected(Error(codes::kInvalidRequest, "invalid request: missing required \"params\"")));
    return mode;
  }
  if (entry->needsParams && msg.params.is_null()) {
    if (entry->nullParams == NullParams::Handling)
      respond(std::unexpected(Error(codes::kNoCode, "handling '" + msg.method + "': missing required \"params\"")));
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
  const bool decorate = entry->decoration != Decoration::Own &&
                        (dated.has_value() || (entry->decoration == Decoration::DatedOrSession && sessionDated));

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
