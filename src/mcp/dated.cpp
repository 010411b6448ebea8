// Requests of the dated protocol ("2026-07-28"), which carry their version,
// client capabilities and client information in params._meta instead of a
// handshake: recognition and checks, the methods it refuses, the members its
// results get, server/discover, and subscriptions/listen (in either protocol).
//
// subscriptions/listen stays open without a thread: a std::stop_callback on
// the request's cancellation answers it. The callback and the record it
// answers from form a cycle that is broken when the callback runs (or at once
// when the request was cancelled before the callback was registered).
#include <mutex>
#include <stop_token>

#include "json/writer.h"
#include "mcp/methods_detail.h"

namespace dorivane::mcp::detail {

namespace {

bool validClientInfo(const boost::json::value& v) {
  if (!v.is_object()) return false;
  const auto& o = v.as_object();
  for (std::string_view k : {"name", "version"}) {
    const auto* m = o.if_contains(k);
    if (!m || !m->is_string()) return false;
  }
  for (std::string_view k : {"title", "websiteUrl"}) {
    const auto* m = o.if_contains(k);
    if (m && !m->is_null() && !m->is_string()) return false;
  }
  if (const auto* icons = o.if_contains("icons"); icons && !icons->is_null() && !icons->is_array()) return false;
  return true;
}

}  // namespace

std::optional<Result<DatedMeta>> recognizeDated(const Message& msg) {
  if (!msg.params.is_object()) return std::nullopt;
  const auto* meta = msg.params.as_object().if_contains("_meta");
  if (!meta || !meta->is_object()) return std::nullopt;
  const auto& m = meta->as_object();
  const auto* version = m.if_contains(kMetaProtocolVersion);
  if (!version || !version->is_string() || std::string_view(version->as_string()) < kDatedVersion) return std::nullopt;

  DatedMeta d;
  d.version = std::string(version->as_string());
  const auto* caps = m.if_contains(kMetaClientCapabilities);
  if (!caps || !caps->is_object())
    return Result<DatedMeta>(failMalformed(
        codes::kInvalidParams, "missing or invalid _meta field \"io.modelcontextprotocol/clientCapabilities\""));
  d.capabilities = *caps;
  if (const auto* info = m.if_contains(kMetaClientInfo)) {
    if (!validClientInfo(*info))
      return Result<DatedMeta>(
          failMalformed(codes::kInvalidParams, "invalid _meta field \"io.modelcontextprotocol/clientInfo\""));
    d.clientInfo = *info;
  }
  if (!isSupportedVersion(d.version)) return Result<DatedMeta>(std::unexpected(unsupportedVersion(d.version)));
  return Result<DatedMeta>(std::move(d));
}

bool refusedInDated(std::string_view method) {
  for (std::string_view m : {"ping", "initialize", "logging/setLevel", "resources/subscribe", "resources/unsubscribe",
                             "notifications/initialized", "notifications/roots/list_changed"})
    if (m == method) return true;
  return false;
}

void decorateDated(std::string& result, const Catalog& c, std::string_view extraMeta) {
  if (result == "{}" || result.size() < 2 || result.back() != '}') return;
  result.pop_back();
  result += ",\"resultType\":\"complete\",\"_meta\":{";
  if (!extraMeta.empty()) {
    result += extraMeta;
    result += ',';
  }
  result += '"';
  result += kMetaServerInfo;
  result += "\":";
  result += c.serverInfo;
  result += "}}";
}

namespace {

// The capabilities of what `g` lets the caller see, in the catalogue's form.
std::string grantedCapabilities(const Catalog& c, const Server& server, const Grants& g) {
  bool tools = false;
  for (const auto& t : server.tools()) tools = tools || neededScope(g, t).granted;
  std::string out = "{\"logging\":{}";
  if (c.hasPrompts && g.write.granted) out += ",\"prompts\":{\"listChanged\":true}";
  if (c.hasResources && g.read.granted) out += ",\"resources\":{\"listChanged\":true}";
  if (tools) out += ",\"tools\":{\"listChanged\":true}";
  out += '}';
  return out;
}

// scope: the cache scope ("public", or "private" for what a caller's grants
// cut down).
std::string discoverText(const Catalog& c, const std::string& capabilities, std::string_view scope = "public") {
  std::string out = "{\"ttlMs\":0,\"cacheScope\":\"";
  out += scope;
  out += "\",\"supportedVersions\":";
  appendSupported(out);
  out += ",\"capabilities\":";
  out += capabilities;
  out += ",\"instructions\":";
  json::appendString(out, c.instructions, json::Escape::Plain);
  out += '}';
  return out;
}

}  // namespace

std::string discoverResult(const Catalog& c) { return discoverText(c, c.capabilities); }

void handleDiscover(Request& req) {
  if (!req.dated) return req.respond(std::unexpected(methodNotFound(req.msg->method)));
  ParamsReader p("server/discover", req.paramsType, req.msg->params);
  if (auto r = p.start(); !r) return req.respond(std::unexpected(r.error()));
  if (req.ctx.grants) {
    const std::string granted = grantedCapabilities(*req.catalog, req.server, *req.ctx.grants);
    return req.respond(discoverText(*req.catalog, granted, "private"));
  }
  req.respond(discoverResult(*req.catalog));
}

// ---- subscriptions/listen ----

namespace {

struct Listen;

// Answers the listen request when its cancellation is requested.
struct ListenStop {
  std::shared_ptr<Listen> self;
  void operator()() noexcept;
};

struct Listen {
  std::mutex mu;
  bool answered = false;
  Respond respond;
  std::string result;
  std::unique_ptr<std::stop_callback<ListenStop>> callback;  // set once registered
};

void ListenStop::operator()() noexcept {
  const std::shared_ptr<Listen> listen = self;  // keeps the record alive past this callback's own end
  std::unique_ptr<std::stop_callback<ListenStop>> callback;
  Respond respond;
  {
    std::lock_guard lock(listen->mu);
    if (listen->answered) return;
    listen->answered = true;
    respond = std::move(listen->respond);
    callback = std::move(listen->callback);
  }
  respond(std::move(listen->result));
  // `callback` is destroyed on leaving, from inside its own invocation, which
  // std::stop_callback allows; nothing of *this is touched after that.
}

}  // namespace

void handleListen(Request& req) {
  ParamsReader p("subscriptions/listen", req.paramsType, req.msg->params);
  if (auto r = p.start(); !r) return req.respond(std::unexpected(r.error()));
  auto wanted = p.object("notifications");
  if (!wanted) return req.respond(std::unexpected(wanted.error()));
  if (!*wanted)
    return req.respond(
        std::unexpected(Error(codes::kInvalidParams, "invalid params: missing required 'notifications' field")));

  struct Flag {
    std::string_view key;
    bool allowed;
  };
  const Catalog& c = *req.catalog;
  const Flag flags[] = {
      {"toolsListChanged", c.hasTools}, {"promptsListChanged", c.hasPrompts}, {"resourcesListChanged", c.hasResources}};
  std::string granted = "{";
  bool any = false;
  for (const auto& f : flags) {
    auto asked = p.boolean(**wanted, "notifications", f.key);
    if (!asked) return req.respond(std::unexpected(asked.error()));
    if (asked->value_or(false) && f.allowed) {
      if (any) granted += ',';
      granted += '"';
      granted += f.key;
      granted += "\":true";
      any = true;
    }
  }
  granted += '}';
  // Resource subscriptions are read for their shape and never granted.
  if (auto r = p.textList(**wanted, "notifications", "resourceSubscriptions"); !r)
    return req.respond(std::unexpected(r.error()));

  std::string idMember = "\"";
  idMember += kMetaSubscriptionId;
  idMember += "\":";
  req.msg->id.appendJSON(idMember);

  if (req.notify) {
    std::string note =
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/subscriptions/acknowledged\",\"params\":{\"notifications\":";
    note += granted;
    note += ",\"_meta\":{";
    note += idMember;
    note += "}}}";
    req.notify(std::move(note));
  }

  std::string result = "{\"_meta\":{" + idMember + "}}";
  if (req.dated) {
    result = "{\"resultType\":\"complete\",\"_meta\":{" + idMember + ",\"";
    result += kMetaServerInfo;
    result += "\":" + c.serverInfo + "}}";
  }
  // Nothing granted, or a request that can never be cancelled: answer at once.
  if (!any || !req.ctx.stop.stop_possible()) return req.respond(std::move(result));

  auto listen = std::make_shared<Listen>();
  listen->respond = std::move(req.respond);
  listen->result = std::move(result);
  // When the request is already cancelled, the callback runs inside this
  // constructor and answers; it finds no registered callback to release.
  auto callback = std::make_unique<std::stop_callback<ListenStop>>(req.ctx.stop, ListenStop{listen});
  std::unique_ptr<std::stop_callback<ListenStop>> release;
  {
    std::lock_guard lock(listen->mu);
    if (!listen->answered) {
      listen->callback = std::move(callback);
      return;
    }
    release = std::move(callback);
  }
  // Answered already (here or on the cancelling thread): drop the callback,
  // which waits for a callback still running elsewhere to return.
  release.reset();
}

}  // namespace dorivane::mcp::detail
