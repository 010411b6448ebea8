/*
 * Takes a request from its arrival to the handler of its path, filling in its access record on the
 * way. A request must pass the Host and Origin rules, the route lookup, the method check and,
 * where the row asks for it, authentication, in that order. In the OAuth mode it then goes through
 * verifyThen, which uses a token already in known_ or asks the verifier, and verdict, which turns
 * the outcome into a refusal or into grants. A verdict that comes late returns through later_, so
 * known_ and the connection are touched on the loop only.
 */
#include "http/routes.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "ops/metrics.h"

namespace dorivane::http::detail {

void Router::refuse(Conn& c, const Refusal& r) {
  // A 401 is the token's; the others here are the Host and Origin rules'.
  metrics::refused(r.status == 401 ? metrics::Reason::Auth : metrics::Reason::Origin);
  // A code of 0 marks a refusal that has no JSON-RPC error, so its text goes out plain.
  if (r.code != 0) return conns_.rpcError(c, r.status, r.code, r.text, r.headers);
  conns_.plain(c, r.status, r.text, r.headers);
}

void Router::request(Conn& c, Request req) {
  // A connection kept alive brings several requests, so what the last one left is reset first; a
  // stale cors would make the preflight test below pass wrongly.
  c.streaming = false;
  c.logged = false;
  c.cors.clear();
  const Target target = splitTarget(sv(req.target()));
  c.access = Access{Clock::now(), std::string(sv(req.method_string())), logField(target.path, 200), {}, {}};
  c.keepAlive = req.keep_alive();
  identify(c, req);

  // Looked up before admission because the row's anyOrigin feeds into it; the 404 still waits
  // until after, so a request the rules refuse gets that refusal whatever its path.
  const auto route =
      std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.path == target.path; });
  const bool anyOrigin = route != routes_.end() && route->anyOrigin;
  if (auto refused = policy_.admit(c, req, target, anyOrigin)) return refuse(c, *refused);
  if (route == routes_.end()) return conns_.plain(c, 404, "not found\n");
  // Comes before the method check and authentication: no row lists OPTIONS among its methods, and
  // browsers send a preflight without credentials. Without cors set, an OPTIONS falls through to
  // the 405.
  if (route->preflight && req.method() == bhttp::verb::options && !c.cors.empty()) {
    Headers h{{"Access-Control-Allow-Methods", std::string(route->allow)},
              {"Access-Control-Allow-Headers",
               "Authorization, Content-Type, Accept, Mcp-Session-Id, MCP-Protocol-Version, Mcp-Method, Mcp-Name"},
              {"Access-Control-Max-Age", "600"}};
    return conns_.answer(c, 204, {}, {}, std::move(h));
  }
  if (std::find(route->methods.begin(), route->methods.end(), req.method()) == route->methods.end())
    return conns_.plain(c, 405, "method not allowed\n", {{"Allow", std::string(route->allow)}});
  std::string token;
  if (route->authenticated) {
    auto who = policy_.authenticate(req);
    if (!who) return refuse(c, who.error());
    // The request is moved along because the verdict may come after this call has returned.
    if (options_.auth == Auth::OAuth) return verifyThen(c, std::move(req), *route, *who);
    token = std::move(*who);
  }
  route->handle(c, req, token, nullptr);
}

namespace {

// A request id a client may hand us: what fits in a header and a log field
// unchanged.
bool usableRequestId(std::string_view id) {
  if (id.empty() || id.size() > Router::kMaxRequestId) return false;
  // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
  // unsigned, the second catches them.
  for (const char ch : id)
    if (ch <= ' ' || ch >= 0x7F || ch == '"' || ch == '\\') return false;
  return true;
}

// 16 hex digits, unique in practice: a per-thread random start, counted on.
std::string newRequestId() {
  thread_local std::uint64_t next = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd() ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  // splitmix64: consecutive counts give unrelated-looking ids.
  std::uint64_t z = (next += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Filled from the right, four bits a digit, so leading zeros stay: a z of 0x2f ends in "2f"
  // after fourteen zeros.
  for (int i = 15; i >= 0; --i, z >>= 4) out[static_cast<std::size_t>(i)] = kHex[z & 15];
  return out;
}

// At most `max` bytes of text, each outside printable ASCII as "?" (only
// the JSON format, which quotes it, writes it).
std::string printable(std::string_view text, std::size_t max) {
  std::string out;
  for (const char ch : text.substr(0, max)) out += ch >= ' ' && ch < 0x7F ? ch : '?';
  return out;
}

}  // namespace

void Router::identify(Conn& c, const Request& req) {
  const auto id = req.find("X-Request-Id");
  c.access.requestId =
      id != req.end() && usableRequestId(sv(id->value())) ? std::string(sv(id->value())) : newRequestId();
  if (const auto ua = req.find(bhttp::field::user_agent); ua != req.end())
    c.access.userAgent = printable(sv(ua->value()), 200);
  // With no proxies configured X-Forwarded-For is ignored, since any client can write that header.
  if (options_.proxies.empty()) return;
  const std::string_view peer = peerAddress(c.remote);
  std::vector<std::string_view> chain;
  for (auto [f, end] = req.equal_range("X-Forwarded-For"); f != end; ++f) chain.push_back(sv(f->value()));
  if (std::string client = options_.proxies.client(peer, chain); client != peer) c.access.client = std::move(client);
}

void Router::verifyThen(Conn& c, Request req, const Route& route, const std::string& token) {
  const Digest digest = oauth::tokenDigest(token);
  if (!verifier_)
    return verdict(c, req, route, digest, oauth::Outcome{oauth::Verdict::Unavailable, nullptr, "no verifier"});
  if (const auto it = known_.find(digest); it != known_.end()) {
    // Checked at every hit, as nothing removes an entry at the moment it expires; an expired one
    // is erased below and its token goes to the verifier again.
    if (oauth::unixNow() <= it->second.principal->expires + oauth::kSkewSeconds) {
      c.access.subject = it->second.subject;
      return route.handle(c, req, it->second.principal->identity, it->second.grants);
    }
    known_.erase(it);
  }
  // A verdict given at once goes on here; one that comes later (on whatever
  // thread the fetch completed on) is posted to this loop.
  struct Pending {
    // Guards the two fields below, which decide who continues: while inside is true the callback
    // leaves its outcome for this function, afterwards it posts it.
    std::mutex mu;
    bool inside = true;
    std::optional<oauth::Outcome> outcome;
  };
  auto pending = std::make_shared<Pending>();
  auto held = std::make_shared<Request>(std::move(req));
  // Kept by value, since the connection may be gone when a late verdict arrives; the posted task
  // finds it again by id and goes on only if the serial still matches and it is still Busy.
  const std::uint64_t id = c.id;
  const std::uint64_t serial = c.serial;
  verifier_->verify(token, [this, pending, held, id, serial, digest, route = &route](oauth::Outcome o) {
    {
      const std::lock_guard lock(pending->mu);
      if (pending->inside) {
        pending->outcome = std::move(o);
        return;
      }
    }
    later_([this, held, id, serial, digest, route, o = std::move(o)] {
      Conn* c = conns_.find(id);
      if (c == nullptr || c->serial != serial || c->state != State::Busy) return;
      verdict(*c, *held, *route, digest, o);
    });
  });
  std::optional<oauth::Outcome> now;
  {
    // Clearing inside and taking the outcome under one lock leaves no gap in which a verdict could
    // be lost or handled twice.
    const std::lock_guard lock(pending->mu);
    pending->inside = false;
    now = std::move(pending->outcome);
  }
  if (now) verdict(c, *held, route, digest, *now);
}

void Router::verdict(Conn& c, Request& req, const Route& route, const Digest& digest, const oauth::Outcome& outcome) {
  const OAuth& oauth = options_.oauth;
  switch (outcome.verdict) {
    // Neither this case nor Invalid stores anything in known_, so the token's next request asks
    // the verifier again.
    case oauth::Verdict::Unavailable:
      return conns_.rpcError(c, 503, codes::kTransportError,
                             "Service Unavailable: the authorization server cannot be reached to verify the token",
                             {{"Retry-After", "5"}});
    case oauth::Verdict::Invalid:
      return refuse(c, Refusal{401,
                               "Unauthorized: the bearer token is not valid",
                               codes::kTransportError,
                               {{"WWW-Authenticate", challenge(oauth, true)}}});
    case oauth::Verdict::Valid:
      break;
  }
  // The token's scopes decide what the caller may use.
  auto grants = std::make_shared<mcp::Grants>();
  // The pairs hold pointers, so the loop writes into grants itself and not into copies.
  for (auto [grant, name] :
       {std::pair{&grants->read, &oauth.scopes.read}, std::pair{&grants->write, &oauth.scopes.write},
        std::pair{&grants->remove, &oauth.scopes.remove}}) {
    grant->name = *name;
    grant->granted = outcome.principal->hasScope(*name);
  }
  c.access.subject = logField(outcome.principal->subject);
  // Emptying the whole table keeps it at kKnownTokens entries at most without tracking their age;
  // the cost is one more verification for each token still in use.
  if (known_.size() >= kKnownTokens) known_.clear();
  known_[digest] = Known{outcome.principal, grants, c.access.subject};
  route.handle(c, req, outcome.principal->identity, grants);
}

}  // namespace dorivane::http::detail
