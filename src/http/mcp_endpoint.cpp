/*
 * Turns an HTTP POST into MCP messages, runs them through the method layer and brings the results
 * back to the connection that asked. A single message is checked against its headers, given a
 * session state to run on, rate limited and handed over; a batch runs inside an existing session
 * and collects its answers in shared slots. A completion may come from any thread, so it only
 * builds an Answer and posts it to the outbox. deliver() then does the session bookkeeping and
 * writes to the connection, if the same request still waits there. Connections are named by id and
 * serial on that way back, since they may be gone or serving another request by then.
 */
#include "http/mcp_endpoint.h"

#include <boost/beast/core/string.hpp>
#include <boost/json/parse.hpp>
#include <mutex>
#include <optional>

#include "http/sha256.h"
#include "json/parse.h"
#include "mcp/answer_once.h"
#include "mcp/envelope.h"
#include "mcp/versions.h"
#include "ops/metrics.h"
#include "text/quote.h"

namespace dorivane::http::detail {

namespace {

using mcp::kDatedVersion;
using mcp::kMetaProtocolVersion;

// The version a message declares in params._meta, when it declares one.
std::optional<std::string_view> metaVersion(const mcp::Message& m) {
  // Params that are no object, a missing _meta and a version that is not a string all count as no
  // version declared.
  if (!m.params.is_object()) return std::nullopt;
  const auto* meta = m.params.get_object().if_contains("_meta");
  if (meta == nullptr || !meta->is_object()) return std::nullopt;
  const auto* v = meta->get_object().if_contains(kMetaProtocolVersion);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  // The view points into the message's params, so it must not be used once the message is moved
  // into the method layer.
  return std::string_view(v->get_string());
}

// What Mcp-Name mirrors, when the method has such a member (the method
// table says which).
std::optional<std::string_view> bodyName(const mcp::Message& m) {
  const auto key = mcp::mirroredMember(m.method);
  if (!key || !m.params.is_object()) return std::nullopt;
  const auto* v = m.params.get_object().if_contains(*key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

// The answers of a batch, written together once the last is in.
struct Batch {
  // Held for changes to the slots, the charge and pending while items may be finishing on other
  // threads.
  std::mutex mu;
  std::vector<std::vector<std::string>> slots;  // envelopes' pieces, in request order
  MemoryBudget::Charge charge;                  // for the envelopes in
  std::size_t pending = 1;                      // plus one while the batch is handed out
  std::vector<std::string> ids;                 // the keys the session holds for the batch
};

// The batch's envelopes as one JSON array.
std::vector<std::string> joinBatch(Batch& b) {
  std::vector<std::string> out;
  // Takes no lock itself: both callers come here only after pending has reached 0, when no item is
  // left to write a slot.
  mcp::appendBatch(out, b.slots);
  return out;
}

// The HTTP status of a dated request's failure: the dated protocol tells
// some failures apart by status too.
int datedStatus(const Error& e) {
  if (e.code == codes::kMethodNotFound) return 404;
  if (e.code == codes::kUnsupportedProtocolVersion || e.code == codes::kHeaderMismatch) return 400;
  if (e.kind == ErrorKind::Malformed) return 400;
  // Other failures travel as 200 with the error inside the envelope. An insufficient scope outside
  // a batch is turned into 403 by ConnectionAnswer.
  return 200;
}

// The scope an insufficient-scope error's data names.
std::string scopeOf(const Error& e) {
  // With an error code passed in, malformed data does not throw. It ends as an empty scope, for
  // which deliver() adds no WWW-Authenticate header.
  boost::system::error_code ec;
  const auto v = boost::json::parse(e.data, ec);
  const auto* s = !ec && v.is_object() ? v.get_object().if_contains("scope") : nullptr;
  return s != nullptr && s->is_string() ? std::string(s->get_string()) : std::string();
}

// The Respond of one request, from any thread (AnswerOnce answers one
// dropped unanswered with an error). The answer's text is charged to the
// memory budget from here until the connection has written it.
struct ConnectionAnswer {
  std::weak_ptr<Outbox> outbox;
  MemoryBudget* budget = nullptr;
  Answer base;
  mcp::RequestId id;
  std::shared_ptr<Batch> batch;
  std::size_t slot = 0;
  bool dated = false;

  void operator()(Result<std::string> r) {
    int status = dated && !r ? datedStatus(r.error()) : 200;
    // A batch has one status for all its items, so a single item's missing scope cannot turn the
    // whole response into a 403.
    if (!r && r.error().kind == ErrorKind::InsufficientScope && !batch) {
      status = 403;
      base.neededScope = scopeOf(r.error());
    }
    // A failed initialize must not open its session; without this, deliver() would add it to the
    // table and send its id.
    if (!r) base.opening.reset();
    std::vector<std::string> pieces;
    pieces.reserve(3);
    mcp::appendAnswer(pieces, &id, std::move(r));
    // Measured now, because the pieces are moved away in both branches below.
    const std::size_t bytes = mcp::sizeOf(pieces);
    if (!batch) {
      base.charge = MemoryBudget::Charge(budget, bytes);
    } else {
      std::lock_guard lock(batch->mu);
      batch->slots[slot] = std::move(pieces);
      // The batch's charge grows with each envelope: after answers of 200 and 300 bytes it stands
      // at 500, and it moves to the final Answer with the joined text.
      batch->charge.resize(batch->charge.bytes() + bytes);
      // Only the item that brings pending to 0 carries the joined batch. The others still post an
      // Answer, since deliver() must clear their running entry and count them as finished.
      if (--batch->pending != 0) {
        base.conn = 0;  // only the session bookkeeping goes on
        send(std::move(base));
        return;
      }
      pieces = joinBatch(*batch);
      base.charge = std::move(batch->charge);
      // Passed on with the last answer so that deliver() releases the ids on the loop, together
      // with that item's own entry.
      base.batchIds = std::move(batch->ids);
    }
    base.pieces = std::move(pieces);
    base.status = status;
    send(std::move(base));
  }

  void send(Answer a) {
    // If the loop's outbox is already gone, there is nobody left to deliver to and the answer is
    // dropped.
    if (auto o = outbox.lock()) o->post(std::move(a));
  }
};
using Responder = mcp::AnswerOnce<ConnectionAnswer>;

}  // namespace

// Server, options, sessions, rates and connections are kept by reference, so they must outlive the
// endpoint. The two callbacks are its own copies.
McpEndpoint::McpEndpoint(const mcp::Server& server, const Options& options, Sessions& sessions, RateLimiter& rates,
                         ConnectionSet& conns, std::function<void(Clock::time_point)> opened,
                         std::function<void()> idle)
    : server_(server),
      methods_(server),
      options_(options),
      sessions_(sessions),
      rates_(rates),
      conns_(conns),
      opened_(std::move(opened)),
      idle_(std::move(idle)) {}

mcp::RequestContext McpEndpoint::context(Conn& c, std::optional<std::stop_source> stop, const std::string& token,
                                         const Session* session) {
  std::stop_source s = stop ? std::move(*stop) : std::stop_source();
  // Copies of a stop_source share one stop state, so a stop requested through the connection's
  // copy reaches the token given to the request below.
  c.stops.push_back(s);
  mcp::RequestContext ctx;
  ctx.stop = s.get_token();
  // The caller's token is used as an API key in pass-through mode only; in the other modes it does
  // not enter the context.
  if (options_.auth == Auth::PassThrough) ctx.apiKey = token;
  // Set by post() for the length of the call, which is why the context must be built before post()
  // returns.
  ctx.grants = grants_;
  ctx.principal = principal(c, token);
  ctx.requestId = c.access.requestId;
  if (session != nullptr) {
    ctx.sessionId = session->id;
    c.access.sessionId = session->id;
  }
  return ctx;
}

const std::string& McpEndpoint::principal(Conn& c, const std::string& token) {
  // The client's address may change from request to request behind a
  // proxy; a credential's name is worked out once for the connection.
  const bool perToken = options_.auth == Auth::PassThrough || options_.auth == Auth::OAuth;
  // Reused only while the token is the same: a connection may carry requests with different
  // credentials, and each must be named and rated as its own.
  if (perToken && !c.principal.empty() && c.principalToken == token) return c.principal;
  switch (options_.auth) {
    case Auth::OAuth:
      c.principal = "sub:" + c.access.subject;
      c.principalToken = token;
      break;
    case Auth::PassThrough: {
      // The key itself never: the first 64 bits of its digest tell keys apart.
      const Digest d = sha256(token);
      static constexpr char kHex[] = "0123456789abcdef";
      c.principal = "key:";
      for (std::size_t i = 0; i < 8; ++i) {
        // Each byte gives two hex digits, high half first: 0xa7 gives 'a' (10) and then '7'. Eight
        // bytes make 16 digits after "key:".
        c.principal += kHex[d[i] >> 4];
        c.principal += kHex[d[i] & 15];
      }
      c.principalToken = token;
      break;
    }
    default:
      c.principal = "addr:";
      // The client address recorded for this request comes first; the socket's peer address stands
      // in when there is none.
      c.principal += c.access.client.empty() ? peerAddress(c.remote) : std::string_view(c.access.client);
  }
  return c.principal;
}

std::optional<RateLimiter::Refusal> McpEndpoint::limited(Conn& c, const mcp::Message& msg, const std::string& token,
                                                         Session* session) {
  // Notifications and other methods return here and use up none of the rate.
  if (!rates_.on() || !msg.hasId || msg.method != "tools/call") return std::nullopt;
  const auto name = bodyName(msg);
  const mcp::Tool* tool = name ? server_.findTool(*name) : nullptr;
  // An unknown tool is not counted either; the call goes on to the method layer.
  if (tool == nullptr) return std::nullopt;
  // A tool without annotations is rated as a write, the same as one that does not declare itself
  // read-only.
  const bool write = tool->annotations == nullptr || !tool->annotations->readOnlyHint;
  auto refusal = rates_.take(principal(c, token), write, Clock::now());
  if (!refusal) return refusal;
  metrics::refused(metrics::Reason::Rate);
  // The call never reaches the method layer: its observers (the audit log,
  // the metrics) hear of it as a refused tools/call from here.
  if (const auto& observers = server_.observers(); !observers.empty()) {
    mcp::CallTrace t;
    t.start = std::chrono::steady_clock::now();
    t.method = msg.method;
    msg.id.appendJSON(t.id);
    t.principal = principal(c, token);
    t.requestId = c.access.requestId;
    t.toolName = tool->name;
    t.tool = tool;
    t.readOnly = !write;
    t.deleting = mcp::deletes(*tool);
    t.outcome = mcp::CallTrace::Outcome::Refused;
    t.errorCode = codes::kRateLimited;
    if (session != nullptr) {
      t.sessionId = session->id;
      // Requests of the same session may be working on its state on other threads, so clientInfo
      // is read under the state's lock.
      std::lock_guard lock(session->state.mu);
      mcp::clientIdentity(session->state.clientInfo, t);
    } else if (const auto* params = msg.params.if_object()) {
      if (const auto* meta = params->if_contains("_meta"); meta != nullptr && meta->is_object())
        if (const auto* info = meta->as_object().if_contains("io.modelcontextprotocol/clientInfo"))
          mcp::clientIdentity(*info, t);
    }
    for (mcp::Observer* o : observers) {
      // Both calls are made with the same trace, so an observer that pairs starts with finishes
      // stays balanced although nothing ran.
      o->started(t);
      o->finished(t);
    }
  }
  return refusal;
}

void McpEndpoint::del(Conn& c, Request& req, const std::string& token) {
  const auto sid = req.find("Mcp-Session-Id");
  if (sid == req.end())
    return conns_.rpcError(c, 400, codes::kTransportError, "Bad Request: Mcp-Session-Id header is required");
  // The lookup takes the token's digest along with the id, so the id is not the only thing the
  // caller presents.
  auto s = sessions_.find(sv(sid->value()), sha256(token), Clock::now());
  if (!s) return conns_.rpcError(c, 404, codes::kSessionNotFound, "Session not found");
  sessions_.end(s);
  conns_.answer(c, 200, {}, {});
}

void McpEndpoint::post(Conn& c, Request& req, const std::string& token, std::shared_ptr<const mcp::Grants> grants) {
  // Kept in a member so that context() can read it for a single request and for each batch item.
  // It is cleared afterwards, so that one caller's grants do not stay for the next.
  grants_ = std::move(grants);
  postRequest(c, req, token);
  grants_.reset();
}

void McpEndpoint::postRequest(Conn& c, Request& req, const std::string& token) {
  const auto type = sv(req[bhttp::field::content_type]);
  const std::string_view want = "application/json";
  // What follows the 16 characters must be nothing, ';' or a space: "application/json;
  // charset=utf-8" passes, while "application/jsonp" fails on its 'p'. Case is ignored.
  if (type.size() < want.size() || !boost::beast::iequals(type.substr(0, want.size()), want) ||
      (type.size() > want.size() && type[want.size()] != ';' && type[want.size()] != ' '))
    return conns_.plain(c, 415, "unsupported media type: want application/json\n");

  // Filled by the parser and handed to decodeMessage with the message's position: 0 for a single
  // message, the index in the array for a batch item.
  json::IdTexts ids;
  auto value = json::parse(req.body(), &ids);
  if (!value) return conns_.rpcError(c, 400, codes::kParseError, "Parse error: " + value.error().message);

  if (value->is_array()) {
    // Batches exist only in sessions of versions that allow them.
    const auto sid = req.find("Mcp-Session-Id");
    if (sid == req.end())
      return conns_.rpcError(c, 400, codes::kTransportError, "Bad Request: Mcp-Session-Id header is required");
    auto s = sessions_.find(sv(sid->value()), sha256(token), Clock::now());
    if (!s) return conns_.rpcError(c, 404, codes::kSessionNotFound, "Session not found");
    std::string version;
    {
      // The version is copied under the lock, and the lock is let go before any item of the batch
      // runs.
      std::lock_guard lock(s->state.mu);
      version = s->state.negotiatedVersion;
    }
    if (auto refused = mcp::refuseBatch(version, value->get_array().size()))
      return conns_.rpcError(c, 400, codes::kInvalidRequest, std::move(refused->message));
    return dispatchBatch(c, value->get_array(), ids, s, token);
  }
  auto decoded = mcp::decodeMessage(std::move(*value), &ids, 0);
  if (!decoded)
    return conns_.rpcError(c, 400, decoded.error().code != 0 ? decoded.error().code : codes::kInvalidRequest,
                           decoded.error().message);
  // A response sent by the client is acknowledged with 202 and goes no further.
  if (decoded->isResponse) return conns_.answer(c, 202, {}, {});
  dispatchOne(c, req, std::move(*decoded), token);
}

namespace {

// The mirrored headers, when sent, must say what the body says.
std::optional<Error> mirrorMismatch(const Request& req, const mcp::Message& msg) {
  if (const auto m = req.find("Mcp-Method"); m != req.end() && sv(m->value()) != msg.method)
    return Error(codes::kHeaderMismatch, "Header mismatch: Mcp-Method header value " + text::quote(sv(m->value())) +
                                             " does not match body value " + text::quote(msg.method));
  if (const auto n = req.find("Mcp-Name"); n != req.end()) {
    const auto sent = headerValue(sv(n->value()));
    const auto body = bodyName(msg);
    // A header that cannot be decoded, or one sent where the body has no name to mirror, is a
    // mismatch too; the missing body value is then quoted as empty.
    if (!sent || !body || *sent != *body)
      return Error(codes::kHeaderMismatch, "Header mismatch: Mcp-Name header value " + text::quote(sv(n->value())) +
                                               " does not match body value " + text::quote(body.value_or("")));
  }
  return std::nullopt;
}

}  // namespace

std::expected<McpEndpoint::Place, McpEndpoint::Refused> McpEndpoint::place(const Request& req, const mcp::Message& msg,
                                                                           const std::string& token) {
  const auto versionHeader = req.find("MCP-Protocol-Version");
  const std::optional<std::string_view> headerVersion =
      versionHeader == req.end() ? std::nullopt : std::optional(sv(versionHeader->value()));
  const auto sidHeader = req.find("Mcp-Session-Id");
  const std::optional<std::string_view> meta = metaVersion(msg);
  const auto refused = [](int status, int code, std::string message, std::string data = {}) {
    return std::unexpected(Refused{status, Error(code, std::move(message), std::move(data))});
  };
  Place p;
  // The body's version decides when there is one, so an old version there means a classic request
  // even under a newer header. Without it, the header counts only if no session id was sent, and
  // such a request is then refused below for its missing _meta. Versions compare as text, which
  // orders dates written like 2025-03-26 and 2025-06-18 correctly.
  p.dated =
      meta ? *meta >= kDatedVersion : (headerVersion && *headerVersion >= kDatedVersion && sidHeader == req.end());
  if (p.dated) {
    if (!headerVersion)
      return refused(400, codes::kHeaderMismatch, "Header mismatch: the MCP-Protocol-Version header is required");
    if (!meta)
      return refused(400, codes::kInvalidParams,
                     "missing or invalid _meta field \"io.modelcontextprotocol/protocolVersion\"");
    if (*headerVersion != *meta)
      return refused(400, codes::kHeaderMismatch,
                     "Header mismatch: MCP-Protocol-Version header value " + text::quote(*headerVersion) +
                         " does not match body value " + text::quote(meta.value_or("")));
    // Stateless: each request has a state of its own.
    p.own = std::make_shared<mcp::SessionState>();
    return p;
  }
  if (sidHeader == req.end()) {
    // Without a session id only an initialize that expects an answer may go on, since the new
    // session's id travels back with that answer.
    if (msg.method != "initialize" || !msg.hasId)
      return refused(400, codes::kTransportError, "Bad Request: Mcp-Session-Id header is required");
    auto made = Sessions::make(sha256(token));
    if (!made) return refused(500, codes::kInvalidRequest, made.error().message);
    // The session is made but not yet in the table. deliver() adds it once initialize has
    // succeeded and its connection still waits.
    p.opening = *made;
    return p;
  }
  p.session = sessions_.find(sv(sidHeader->value()), sha256(token), Clock::now());
  if (!p.session) return refused(404, codes::kSessionNotFound, "Session not found");
  // A session's requests may name any version the server supports; the
  // session keeps the one it negotiated.
  if (headerVersion && !mcp::isSupportedVersion(*headerVersion)) {
    Error e = mcp::unsupportedVersion(*headerVersion);
    return refused(400, e.code, e.message, e.data);
  }
  return p;
}

void McpEndpoint::dispatchOne(Conn& c, const Request& req, mcp::Decoded decoded, const std::string& token) {
  mcp::Message& msg = decoded.message;
  // A refused request is answered with its own id, as every answer is.
  auto refuse = [&](int status, const Error& e) {
    conns_.answer(c, status, "application/json", mcp::envelope(msg.hasId ? &msg.id : nullptr, std::unexpected(e)));
  };
  // Logged before the checks, so that a refused request shows its method and tool in the access
  // log too.
  c.access.mcpMethod = logField(msg.method);
  if (msg.method == "tools/call")
    if (auto name = bodyName(msg)) c.access.tool = logField(*name);
  // The order matters: the headers and the place are checked before limited(), so a request
  // refused for either does not use up its principal's rate.
  if (auto mismatch = mirrorMismatch(req, msg)) return refuse(400, *mismatch);
  auto p = place(req, msg, token);
  if (!p) return refuse(p.error().status, p.error().error);
  if (auto refusal = limited(c, msg, token, p->session.get()))
    return conns_.answer(c, 429, "application/json", mcp::envelope(&msg.id, std::unexpected(rateLimitError(*refusal))),
                         {{"Retry-After", std::to_string(refusal->retryAfter)}});
  // A successful place() sets exactly one of own, opening and session, and the state comes from
  // whichever it is.
  mcp::SessionState& st = p->own ? *p->own : p->opening ? p->opening->state : p->session->state;

  if (!msg.hasId) {
    if (p->session && msg.method == "notifications/cancelled" && decoded.cancels)
      sessions_.cancel(*p->session, decoded.cancels->key());
    // A notification gets an empty context and a callback that discards the result, so nothing is
    // posted for it; the 202 below is its whole response.
    methods_.accept(st, std::move(msg), mcp::RequestContext{}, {}, [](Result<std::string>) {});
    if (conns_.find(c.id) != nullptr && c.state == State::Busy) conns_.answer(c, 202, {}, {});
    return;
  }

  Answer base;
  base.conn = c.id;
  base.serial = c.serial;
  base.opening = p->opening;
  std::optional<std::stop_source> stop;
  if (p->session) {
    // One request of an id at a time: a second one is not run, and the
    // first stays the one that notifications/cancelled reaches.
    base.key = msg.id.key();
    stop = sessions_.begin(*p->session, base.key, msg.method);
    if (!stop) return refuse(400, Error(codes::kInvalidRequest, "duplicate message ID " + text::quote(msg.id.value)));
    base.session = p->session;
  }
  mcp::RequestContext ctx = context(c, std::move(stop), token, p->session.get());
  // Copied because msg is moved away in the accept() call, while the answer still needs its id.
  mcp::RequestId id = msg.id;
  const std::uint64_t connId = c.id, serial = c.serial;
  // Captures the connection's numbers and a weak outbox, not the connection itself, since a
  // notification may be sent after the connection has closed. deliver() drops those whose serial
  // no longer matches.
  mcp::Notify notify = [w = outbox_, connId, serial](std::string message) {
    Answer a;
    a.conn = connId;
    a.serial = serial;
    a.note = true;
    a.pieces.push_back(std::move(message));
    if (auto o = w.lock()) o->post(std::move(a));
  };
  // The state must outlive completions that finish after accept returns.
  auto keep = p->own;
  // Counted before accept(), which may complete the request at once; deliver() takes the count
  // down again. The shared counter is atomic because the other loops change it too.
  ++running_;
  if (inFlight_ != nullptr) inFlight_->fetch_add(1, std::memory_order_relaxed);
  methods_.accept(
      st, std::move(msg), std::move(ctx), std::move(notify),
      [r = Responder(ConnectionAnswer{outbox_, options_.budget, std::move(base), std::move(id), nullptr, 0, p->dated}),
       keep](Result<std::string> result) mutable { r(std::move(result)); });
}

void McpEndpoint::dispatchBatch(Conn& c, boost::json::array& items, const json::IdTexts& ids,
                                const std::shared_ptr<Session>& s, const std::string& token) {
  std::vector<mcp::Decoded> messages;
  messages.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Everything is decoded before anything runs, so one malformed item refuses the batch without
    // leaving part of it executed.
    auto d = mcp::decodeMessage(std::move(items[i]), &ids, i);
    if (!d)
      return conns_.rpcError(c, 400, d.error().code != 0 ? d.error().code : codes::kInvalidRequest, d.error().message);
    // Responses from the client are skipped: they get no slot and do not run.
    if (!d->isResponse) messages.push_back(std::move(*d));
  }
  c.access.mcpMethod = "batch";
  auto batch = std::make_shared<Batch>();
  batch->charge = MemoryBudget::Charge(options_.budget);
  // Views into the ids held by messages. That vector no longer grows, and its items are moved from
  // only after holdBatch() has used the views.
  std::vector<std::string_view> names;
  for (const auto& d : messages) {
    if (!d.message.hasId) continue;
    // One slot per request, none for a notification: request, notification, request gives slots 0
    // and 1. The loop below counts in the same order, and the vector keeps its size from here on,
    // so an index stays valid.
    batch->slots.emplace_back();
    batch->ids.push_back(d.message.id.key());
    names.emplace_back(d.message.id.value);
  }
  // The whole batch is checked before any of it runs: its ids may repeat
  // neither among themselves nor with another batch not yet answered.
  if (auto held = sessions_.holdBatch(*s, batch->ids, names); !held)
    return conns_.rpcError(c, 400, codes::kInvalidRequest, held.error().message);
  std::size_t slot = 0;
  const std::uint64_t connId = c.id, serial = c.serial;
  for (auto& d : messages) {
    mcp::Message& m = d.message;
    if (!m.hasId) {
      if (m.method == "notifications/cancelled" && d.cancels) sessions_.cancel(*s, d.cancels->key());
      methods_.accept(s->state, std::move(m), mcp::RequestContext{}, {}, [](Result<std::string>) {});
      continue;
    }
    const std::size_t at = slot++;
    // Beyond the rate, the item's slot holds the refusal and the batch goes on.
    if (auto refusal = limited(c, m, token, s.get())) {
      // Items handed out earlier may already be finishing on other threads and growing the same
      // charge.
      std::lock_guard lock(batch->mu);
      mcp::appendAnswer(batch->slots[at], &m.id, std::unexpected(rateLimitError(*refusal)));
      batch->charge.resize(batch->charge.bytes() + mcp::sizeOf(batch->slots[at]));
      continue;
    }
    Answer base;
    base.conn = connId;
    base.serial = serial;
    base.key = m.id.key();
    // An item reusing the id of a request still running is not run (its
    // slot stays empty), as over standard input.
    auto stop = sessions_.begin(*s, base.key, m.method);
    if (!stop) continue;
    base.session = s;
    {
      std::lock_guard lock(batch->mu);
      // Raised before the item is handed over, because it may finish inside accept(). An item that
      // is skipped above does not raise it, so nothing waits for it.
      ++batch->pending;
    }
    mcp::RequestContext ctx = context(c, std::move(stop), token, s.get());
    mcp::RequestId id = m.id;
    ++running_;
    if (inFlight_ != nullptr) inFlight_->fetch_add(1, std::memory_order_relaxed);
    // The notify argument is empty, so a batch item has no way to post notifications. Its answer
    // goes into slot `at`.
    methods_.accept(
        s->state, std::move(m), std::move(ctx), {},
        Responder(ConnectionAnswer{outbox_, options_.budget, std::move(base), std::move(id), batch, at, false}));
  }
  bool last = false;
  {
    std::lock_guard lock(batch->mu);
    // Drops the count held for the handing out. With two items run, pending went from 1 to 3. If
    // both have finished it is 1 here and falls to 0, so the response is written below; if one
    // still runs it falls from 2 to 1, and that item posts the batch when it ends.
    last = --batch->pending == 0;
  }
  if (!last) return;
  // Everything was answered at once (or nothing was run).
  sessions_.releaseBatch(*s, batch->ids);
  // Looked up afresh by the saved id, since running the items may have closed the connection or
  // moved it on to another request.
  Conn* again = conns_.find(connId);
  if (again == nullptr || again->serial != serial || again->state != State::Busy) return;
  bool any = false;
  // Slots that are all empty mean that there were only notifications, responses or items not run,
  // which leaves nothing to send but a 202.
  for (const auto& p : batch->slots) any = any || !p.empty();
  if (!any) return conns_.answer(*again, 202, {}, {});
  conns_.answer(*again, 200, "application/json", joinBatch(*batch), {}, std::move(batch->charge));
}

void McpEndpoint::deliver(Answer& a) {
  const auto now = Clock::now();
  // The bookkeeping comes before the look at the connection: a client that has left must still
  // have its request's id freed and its running count taken down.
  if (!a.note) {
    if (a.session) {
      sessions_.finish(*a.session, a.key, now);
      if (!a.batchIds.empty()) sessions_.releaseBatch(*a.session, a.batchIds);
    }
    if (running_ > 0) {
      --running_;
      if (inFlight_ != nullptr) inFlight_->fetch_sub(1, std::memory_order_relaxed);
      if (running_ == 0) idle_();
    }
  }
  if (a.conn == 0) return;
  Conn* c = conns_.find(a.conn);
  // The serial tells this request from a later one on the same connection, so a late answer is not
  // written as the reply to something else.
  if (c == nullptr || c->serial != a.serial || (c->state != State::Busy && c->state != State::Streaming)) return;
  if (a.note) {
    // The first notification turns the response into an event stream; later ones and the final
    // answer follow as events on it.
    if (!c->streaming) conns_.startStream(*c);
    conns_.event(*c, a.pieces.front(), false);
    return;
  }
  // The status and headers went out when the stream began, so the answer is joined into one text
  // and sent as the closing event.
  if (c->streaming) {
    std::string text;
    for (const auto& p : a.pieces) text += p;
    conns_.event(*c, text, true);
    return;
  }
  Headers extra;
  if (!a.neededScope.empty()) extra.emplace_back("WWW-Authenticate", insufficientScope(options_.oauth, a.neededScope));
  if (a.opening) {
    // Added only now that the answer is about to be written, so an initialize whose client has
    // gone leaves no session behind.
    sessions_.add(a.opening, now);
    opened_(now);
    extra.emplace_back("Mcp-Session-Id", a.opening->id);
  }
  // The charge goes along with the pieces, so their memory stays accounted for after this Answer
  // is gone.
  conns_.answer(*c, a.status, "application/json", std::move(a.pieces), std::move(extra), std::move(a.charge));
}

}  // namespace dorivane::http::detail
