// The HTTP mode's listener, connections and requests.
//
// Every connection is a small state machine on the event loop: Reading (its
// bytes go to a Beast request parser, fed from our own buffer), Busy (the
// request runs in the method layer; only a hang-up is watched, which cancels
// it), Streaming (an event stream is open: subscriptions/listen), Lingering
// (an error answer went out with "Connection: close"; what the client still
// sends is read and dropped until it closes, so that it sees the answer rather
// than a reset). Deadlines (head, body, keep-alive, comments, linger) live in
// one ordered timer table.
//
// Answers reach the server through Responder, exactly once per request, on
// whatever thread completed the request; off the loop thread they are posted
// to it. Answers are delivered from a queue, never from inside the call that
// produced them, so a request answered at once cannot re-enter the
// connection's parsing while accept() still runs.
#include "http/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/sessions.h"
#include "http/sha256.h"
#include "http/wire.h"
#include "json/parse.h"
#include "json/writer.h"
#include "mcp/dispatch.h"
#include "mcp/envelope.h"
#include "mcp/reader.h"
#include "mcp/versions.h"
#include "support/errno_text.h"
#include "support/memory_budget.h"
#include "text/quote.h"

namespace dorivane::http {

namespace {

namespace bhttp = boost::beast::http;
using Clock = EventLoop::Clock;
using Parser = bhttp::request_parser<bhttp::string_body>;
using Request = bhttp::request<bhttp::string_body>;
using mcp::kDatedVersion;
using mcp::kMetaProtocolVersion;
using mcp::kNoBatchVersion;

constexpr int kHeaderMismatch = -32020;
constexpr int kSessionRequired = -32000;
constexpr int kSessionNotFound = -32001;
constexpr int kParseError = -32700;
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
constexpr auto kLinger = std::chrono::seconds(2);
// Out of descriptors, the listener rests this long (or until a connection
// closes): it stays readable while the backlog is full, so watching it would
// only spin on accept.
constexpr auto kAcceptRest = std::chrono::milliseconds(100);
// An event stream whose client reads nothing is closed once this much of it
// waits to be written.
constexpr std::size_t kMaxStreamBacklog = std::size_t{4} * 1024 * 1024;
// How long a loop waits with nothing running before it gives the allocator's
// free memory back, as the stdio session does.
constexpr auto kTrimAfterIdle = std::chrono::milliseconds(250);
// The most pieces one sendmsg takes.
constexpr std::size_t kMaxIov = 64;

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

std::string remoteText(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "-";
}

// The version a message declares in params._meta, when it declares one.
std::optional<std::string_view> metaVersion(const mcp::Message& m) {
  if (!m.params.is_object()) return std::nullopt;
  const auto* meta = m.params.get_object().if_contains("_meta");
  if (meta == nullptr || !meta->is_object()) return std::nullopt;
  const auto* v = meta->get_object().if_contains(kMetaProtocolVersion);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

// What Mcp-Name mirrors: params.name or params.uri.
std::optional<std::string_view> bodyName(const mcp::Message& m) {
  std::string_view key;
  if (m.method == "tools/call" || m.method == "prompts/get")
    key = "name";
  else if (m.method == "resources/read")
    key = "uri";
  else
    return std::nullopt;
  if (!m.params.is_object()) return std::nullopt;
  const auto* v = m.params.get_object().if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

// A request target: its path, and for the absolute form
// ("http://host:port/mcp?x") the authority it names.
struct Target {
  std::string_view path;
  std::string_view authority;
  bool absolute = false;
};

Target splitTarget(std::string_view target) {
  Target t;
  std::string_view rest = target;
  for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() >= scheme.size() && boost::beast::iequals(target.substr(0, scheme.size()), scheme)) {
      t.absolute = true;
      rest = target.substr(scheme.size());
      const auto end = rest.find_first_of("/?#");
      t.authority = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      // The user information is not part of the host.
      if (const auto at = t.authority.rfind('@'); at != std::string_view::npos) t.authority.remove_prefix(at + 1);
      break;
    }
  }
  t.path = rest.substr(0, rest.find('?'));
  if (t.absolute && t.path.empty()) t.path = "/";
  return t;
}

struct Access {
  Clock::time_point start;
  std::string method;  // HTTP
  std::string path;
  std::string mcpMethod;
  std::string tool;
};

enum class State { Reading, Busy, Streaming, Lingering };

struct Conn {
  std::uint64_t id = 0;
  int fd = -1;
  std::string remote;
  State state = State::Reading;
  std::string in;  // bytes read and not yet parsed
  std::optional<Parser> parser;
  bool bodyClock = false;  // the body deadline is set
  bool continued = false;  // "100 Continue" sent for this request
  // Output not yet written: pieces in order, the first written up to outAt.
  // The answer among them keeps its share of the memory budget until it is
  // written.
  std::vector<std::string> out;
  std::size_t outNext = 0;   // the first piece not wholly written
  std::size_t outAt = 0;     // bytes of out[outNext] written
  std::size_t outBytes = 0;  // bytes not yet written
  MemoryBudget::Charge outCharge;
  bool answerQueued = false;  // the whole answer is in `out`
  bool dead = false;          // dropped: freed at the end of the loop's turn, never touched before
  bool parsing = false;       // parse() is on the stack
  bool closeAfter = false;
  std::uint32_t watched = 0;
  std::optional<std::multimap<Clock::time_point, std::uint64_t>::iterator> timer;

  // The request being served.
  std::uint64_t serial = 0;   // answers for other serials are stale
  std::size_t headBytes = 0;  // bytes of the request's head the parser has taken so far
  bool headChecked = false;   // the head's framing and repeated headers were checked
  bool headMethod = false;    // a HEAD request: its answer is written without its body
  std::stop_source stop;
  bool keepAlive = true;
  std::string cors;  // the allowed Origin, echoed in the answer's headers
  bool dated = false;
  bool streaming = false;
  bool logged = false;
  Access access;
};

struct Core;

// One answer or notification on its way to a connection.
struct Answer {
  std::uint64_t conn = 0;
  std::uint64_t serial = 0;
  bool note = false;
  std::vector<std::string> pieces;  // the whole message: envelope, batch array, or notification
  MemoryBudget::Charge charge;      // for the pieces, until they are written
  int status = 200;
  std::shared_ptr<Session> session;  // running entry to clear
  std::string key;
  std::shared_ptr<Session> opening;  // opened by this initialize, when it succeeded
};

// The answers of a batch, written together once the last is in.
struct Batch {
  std::mutex mu;
  std::vector<std::vector<std::string>> slots;  // envelopes' pieces, in request order
  MemoryBudget::Charge charge;                  // for the envelopes in
  std::size_t pending = 1;                      // plus one while the batch is handed out
};

std::size_t sizeOf(const std::vector<std::string>& pieces) {
  std::size_t n = 0;
  for (const auto& p : pieces) n += p.size();
  return n;
}

// The batch's envelopes as one JSON array.
std::vector<std::string> joinBatch(Batch& b) {
  std::vector<std::string> out;
  std::size_t n = 2;
  for (const auto& s : b.slots) n += s.size() + 1;
  out.reserve(n);
  out.emplace_back("[");
  bool first = true;
  for (auto& s : b.slots) {
    if (s.empty()) continue;
    if (!first) out.back() += ',';
    first = false;
    for (auto& p : s) out.push_back(std::move(p));
  }
  out.back() += ']';
  return out;
}

// What the loops share: the classic sessions, the count of open connections
// (the limit is over all loops), and standard error.
struct Shared {
  explicit Shared(const Limits& limits) : sessions(limits.maxSessions, limits.sessionIdle) {}

  Sessions sessions;
  std::atomic<std::size_t> open{0};           // connections over all loops, counted at accept
  std::mutex logMu;                           // one writer at a time: the lines stay whole
  std::vector<Core*> cores;                   // the acceptor first; fixed before any loop runs
  std::size_t nextPick = 0;                   // the acceptor's
  std::atomic<bool> resting{false};           // the acceptor rests (out of descriptors)
  std::atomic<std::size_t> othersRunning{0};  // loops but the first not yet ended

  // The loop that takes the next connection: the one with the fewest, ties
  // going round (`acceptor` itself when it is the only one). The acceptor's
  // thread only.
  Core& pick(Core& acceptor);
};

// One loop's part of the server. The first is the acceptor: it owns the
// listener and hands each connection to the loop with the fewest, itself
// included; a connection stays on its loop for its life.
struct Core final : EventLoop::Party, std::enable_shared_from_this<Core> {
  Core(const mcp::Server& server, Options options, Shared& shared, EventLoop& loop,
       std::unique_ptr<EventLoop> own = nullptr)
      : methods(server),
        opt(std::move(options)),
        shared(shared),
        ownLoop(std::move(own)),
        loop(ownLoop ? *ownLoop : loop),
        tokenHash(sha256(opt.token)) {}

  mcp::Methods methods;
  Options opt;
  Shared& shared;
  std::unique_ptr<EventLoop> ownLoop;  // a loop of the server's own, on a thread of its own
  EventLoop& loop;
  Digest tokenHash;
  std::atomic<std::size_t> load{0};             // connections handed to this loop and not yet closed
  int listenFd = -1;                            // the acceptor's
  std::optional<Clock::time_point> acceptRest;  // the listener is not watched until then
  bool closing = false;
  Clock::time_point drainUntil;
  std::uint64_t nextId = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns;
  std::unordered_map<int, std::uint64_t> byFd;
  std::multimap<Clock::time_point, std::uint64_t> timers;
  std::optional<Clock::time_point> sessionCheck;
  std::deque<Answer> queue;
  bool delivering = false;
  std::vector<std::uint64_t> dead;  // connections dropped this turn, freed at its end
  std::size_t running = 0;          // requests of this loop's connections not yet answered
  std::optional<Clock::time_point> trimAt;
  std::string logBuf;

  Result<void> listen();
  void run();  // turns the loop until it is stopped and drained
  void logLine(std::string_view line);
  void flushLog();

  // EventLoop::Party
  void ready(int fd, std::uint32_t events) override;
  std::optional<Clock::time_point> deadline() override;
  void turn() override;
  void beforeWait() override { flushLog(); }

  // Runs f, then every answer it queued; then frees the connections dropped
  // meanwhile, once nothing on the stack can still refer to them.
  template <class F>
  void guarded(F&& f) {
    const bool outer = !delivering;
    delivering = true;
    f();
    if (outer) {
      drain();
      delivering = false;
      bury();
    }
  }
  void bury() {
    for (const std::uint64_t id : dead) conns.erase(id);
    dead.clear();
  }
  void drain();
  void post(Answer a);  // any thread
  void deliver(Answer& a);

  void acceptAll();
  void adopt(int fd, const sockaddr_storage& peer);
  void release();  // a connection of this loop is closed
  void restAccepting();
  void resumeAccepting();
  void readable(Conn& c);
  void parse(Conn& c);
  void parseRequests(Conn& c);
  bool checkHead(Conn& c);
  void refuseFraming(Conn& c, int status, std::string_view text);
  void onRequest(Conn& c, Request req);
  void onPost(Conn& c, Request& req, const std::string& token);
  void onDelete(Conn& c, Request& req, const std::string& token);
  void dispatchOne(Conn& c, const Request& req, mcp::Decoded decoded, const std::string& token);
  void dispatchBatch(Conn& c, boost::json::array& items, const json::IdTexts& ids, const std::shared_ptr<Session>& s,
                     const std::string& token);

  void answer(Conn& c, int status, std::string_view contentType, std::string_view body, Headers extra = {});
  void answer(Conn& c, int status, std::string_view contentType, std::vector<std::string> body, Headers extra,
              MemoryBudget::Charge charge);
  void rpcError(Conn& c, int status, int code, std::string message, Headers extra = {}, std::string data = {});
  void plain(Conn& c, int status, std::string_view text, Headers extra = {});
  void startStream(Conn& c);
  void write(Conn& c, std::string bytes);
  void write(Conn& c, std::vector<std::string> pieces);
  void flush(Conn& c);
  void sendStalled(Conn& c);
  void answered(Conn& c);
  void rewatch(Conn& c);
  void setTimer(Conn& c, std::optional<Clock::time_point> when);
  void logAccess(Conn& c, int status);
  void drop(Conn& c, bool cancelled);
  // A live connection of this loop; null once it is dropped.
  Conn* find(std::uint64_t id) {
    auto it = conns.find(id);
    return it == conns.end() || it->second->dead ? nullptr : it->second.get();
  }
  void beginClosing();
  void forceEnd();
  void corsHeaders(const Conn& c, Headers& h) const {
    if (c.cors.empty()) return;
    h.emplace_back("Access-Control-Allow-Origin", c.cors);
    h.emplace_back("Access-Control-Expose-Headers", "Mcp-Session-Id");
    h.emplace_back("Vary", "Origin");
  }
};

// The Respond of one request: answers exactly once (an error when dropped
// unanswered), from any thread. The answer's text is charged to the memory
// budget from here until the connection has written it.
class Responder {
 public:
  Responder(std::weak_ptr<Core> core, MemoryBudget* budget, Answer base, mcp::RequestId id,
            std::shared_ptr<Batch> batch, std::size_t slot, bool dated)
      : core_(std::move(core)),
        budget_(budget),
        base_(std::move(base)),
        id_(std::move(id)),
        batch_(std::move(batch)),
        slot_(slot),
        dated_(dated) {}
  Responder(Responder&& o) noexcept
      : core_(std::move(o.core_)),
        budget_(o.budget_),
        base_(std::move(o.base_)),
        id_(std::move(o.id_)),
        batch_(std::move(o.batch_)),
        slot_(o.slot_),
        dated_(o.dated_),
        armed_(std::exchange(o.armed_, false)) {}
  Responder& operator=(Responder&&) = delete;
  ~Responder() {
    if (armed_)
      (*this)(std::unexpected(Error(codes::kInternalError, "internal error: the request ended without an answer")));
  }

  void operator()(Result<std::string> r) {
    if (!armed_) return;
    armed_ = false;
    int status = 200;
    if (dated_ && !r) {
      // The dated protocol tells these failures apart by status too.
      if (r.error().code == codes::kMethodNotFound) status = 404;
      if (r.error().code == codes::kUnsupportedProtocolVersion || r.error().code == kHeaderMismatch) status = 400;
      // A request whose _meta the method layer refuses is malformed too.
      const std::string_view m = r.error().message;
      if (r.error().code == codes::kInvalidParams &&
          (m.starts_with("missing or invalid _meta field ") || m.starts_with("invalid _meta field ")))
        status = 400;
    }
    const bool ok = r.has_value();
    std::vector<std::string> pieces;
    pieces.reserve(3);
    mcp::appendAnswer(pieces, &id_, std::move(r));
    const std::size_t bytes = sizeOf(pieces);
    MemoryBudget::Charge charge;
    if (!ok) base_.opening.reset();
    if (batch_) {
      bool last = false;
      {
        std::lock_guard lock(batch_->mu);
        batch_->slots[slot_] = std::move(pieces);
        batch_->charge.resize(batch_->charge.bytes() + bytes);
        last = --batch_->pending == 0;
        if (last) {
          pieces = joinBatch(*batch_);
          charge = std::move(batch_->charge);
        }
      }
      if (!last) {
        base_.conn = 0;  // only the session bookkeeping goes on
        send(std::move(base_));
        return;
      }
    }
    if (!batch_) charge = MemoryBudget::Charge(budget_, bytes);
    base_.pieces = std::move(pieces);
    base_.charge = std::move(charge);
    base_.status = status;
    send(std::move(base_));
  }

 private:
  void send(Answer a) {
    if (auto core = core_.lock()) core->post(std::move(a));
  }

  std::weak_ptr<Core> core_;
  MemoryBudget* budget_;
  Answer base_;
  mcp::RequestId id_;
  std::shared_ptr<Batch> batch_;
  std::size_t slot_;
  bool dated_;
  bool armed_ = true;
};

Result<void> Core::listen() {
  const Endpoint& e = opt.endpoint;
  listenFd = ::socket(e.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd < 0) return fail(std::string("listen: ") + errnoMessage(errno));
  int one = 1;
  ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const std::string where = e.host + ":" + std::to_string(e.port);
  if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&e.addr), e.length) != 0 || ::listen(listenFd, 4096) != 0) {
    const int err = errno;
    ::close(listenFd);
    listenFd = -1;
    return fail("listen tcp " + where + ": " + errnoMessage(err));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  int port = e.port;
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    if (bound.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    if (bound.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
  }
  if (!loop.watch(listenFd, EPOLLIN, this)) {
    ::close(listenFd);
    listenFd = -1;
    return fail(std::string("epoll: ") + errnoMessage(errno));
  }
  logLine("serving MCP on http://" + e.host + ":" + std::to_string(port) + "/mcp\n");
  flushLog();
  return {};
}

void Core::logLine(std::string_view line) { logBuf += line; }

void Core::flushLog() {
  if (logBuf.empty()) return;
  std::lock_guard lock(shared.logMu);
  if (opt.log) {
    opt.log(logBuf);
  } else {
    std::string_view left = logBuf;
    while (!left.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  logBuf.clear();
}

void Core::ready(int fd, std::uint32_t events) {
  guarded([&] {
    if (fd == listenFd) return acceptAll();
    auto it = byFd.find(fd);
    if (it == byFd.end()) return;
    const std::uint64_t id = it->second;
    Conn* c = find(id);
    if (c == nullptr) return;
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) return drop(*c, true);
    switch (c->state) {
      case State::Reading:
      case State::Lingering:
        if ((events & (EPOLLIN | EPOLLRDHUP)) != 0) readable(*c);
        break;
      case State::Busy:
      case State::Streaming:
        // The client went away (or half-closed): what runs for it is cancelled.
        if ((events & EPOLLRDHUP) != 0) return drop(*c, true);
        if ((events & EPOLLOUT) != 0) flush(*c);
        break;
    }
    if (Conn* again = find(id); again != nullptr && (events & EPOLLOUT) != 0 && again->state == State::Reading)
      flush(*again);
  });
}

std::optional<Clock::time_point> Core::deadline() {
  std::optional<Clock::time_point> d;
  if (!timers.empty()) d = timers.begin()->first;
  if (sessionCheck && (!d || *sessionCheck < *d)) d = sessionCheck;
  if (closing && !conns.empty() && (!d || drainUntil < *d)) d = drainUntil;
  if (acceptRest && (!d || *acceptRest < *d)) d = acceptRest;
  if (trimAt && (!d || *trimAt < *d)) d = trimAt;
  return d;
}

void Core::turn() {
  guarded([&] {
    const auto now = Clock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
      const std::uint64_t id = timers.begin()->second;
      timers.erase(timers.begin());
      Conn* c = find(id);
      if (c == nullptr) continue;
      c->timer.reset();
      switch (c->state) {
        case State::Reading:
        case State::Lingering:
          drop(*c, false);  // head, body, keep-alive or linger time is up
          break;
        case State::Streaming:
          setTimer(*c, now + opt.limits.comment);
          write(*c, commentChunk());
          break;
        case State::Busy:
          drop(*c, true);  // the answer's writing made no progress in time
          break;
      }
    }
    // The acceptor sweeps the sessions of every loop; while any is left,
    // the sweep stays due.
    if (sessionCheck && *sessionCheck <= now) sessionCheck = shared.sessions.expire(now);
    if (acceptRest && *acceptRest <= now) resumeAccepting();
    if (trimAt && *trimAt <= now) {
      trimAt.reset();
      if (running == 0) malloc_trim(0);
    }
  });
}

void Core::post(Answer a) {
  if (loop.onLoopThread()) {
    queue.push_back(std::move(a));
    if (!delivering) guarded([] {});
    return;
  }
  loop.post([w = weak_from_this(), a = std::move(a)]() mutable {
    if (auto core = w.lock()) core->post(std::move(a));
  });
}

void Core::drain() {
  while (!queue.empty()) {
    Answer a = std::move(queue.front());
    queue.pop_front();
    deliver(a);
  }
}

void Core::deliver(Answer& a) {
  const auto now = Clock::now();
  if (!a.note) {
    if (a.session) shared.sessions.finish(*a.session, a.key, now);
    if (running > 0 && --running == 0) trimAt = now + kTrimAfterIdle;
  }
  if (a.conn == 0) return;
  Conn* c = find(a.conn);
  if (c == nullptr || c->serial != a.serial || (c->state != State::Busy && c->state != State::Streaming)) return;
  if (a.note) {
    if (!c->streaming) startStream(*c);
    if (c->dead) return;
    write(*c, eventChunk(a.pieces.front()));
    return;
  }
  if (c->streaming) {
    std::string text;
    for (const auto& p : a.pieces) text += p;
    std::string end = eventChunk(text);
    end += kLastChunk;
    c->answerQueued = true;
    logAccess(*c, 200);
    write(*c, std::move(end));
    return;
  }
  Headers extra;
  if (a.opening) {
    shared.sessions.add(a.opening, now);
    Core& sweeper = *shared.cores.front();
    if (&sweeper == this && !sessionCheck) sessionCheck = now + opt.limits.sessionIdle;
    if (&sweeper != this)
      sweeper.loop.post([w = sweeper.weak_from_this(), at = now + opt.limits.sessionIdle] {
        if (auto core = w.lock())
          if (!core->sessionCheck) core->sessionCheck = at;
      });
    extra.emplace_back("Mcp-Session-Id", a.opening->id);
  }
  answer(*c, a.status, "application/json", std::move(a.pieces), std::move(extra), std::move(a.charge));
}

void Core::acceptAll() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) restAccepting();
      return;  // EAGAIN: the next event brings more
    }
    if (closing || shared.open.load(std::memory_order_relaxed) >= opt.limits.maxConnections) {
      const std::string busy = answerHead(503, "text/plain", 20, true, {}) + "too many connections";
      [[maybe_unused]] const ssize_t n = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    shared.open.fetch_add(1, std::memory_order_relaxed);
    Core& to = shared.pick(*this);
    to.load.fetch_add(1, std::memory_order_relaxed);
    if (&to == this) {
      adopt(fd, peer);
      continue;
    }
    // Posted before the stop reaches that loop (the acceptor passes it on
    // after closing the listener), so it is taken over or refused there.
    to.loop.post([w = to.weak_from_this(), fd, peer] {
      if (auto core = w.lock())
        core->guarded([&] { core->adopt(fd, peer); });
      else
        ::close(fd);
    });
  }
}

void Core::adopt(int fd, const sockaddr_storage& peer) {
  if (closing) {
    ::close(fd);
    release();
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_unique<Conn>();
  c->id = nextId++;
  c->fd = fd;
  c->remote = remoteText(peer);
  Conn& ref = *c;
  conns.emplace(c->id, std::move(c));
  byFd[fd] = ref.id;
  setTimer(ref, Clock::now() + opt.limits.headTime);
  rewatch(ref);
}

void Core::release() {
  load.fetch_sub(1, std::memory_order_relaxed);
  shared.open.fetch_sub(1, std::memory_order_relaxed);
  // A descriptor is free again: the clients waiting in the backlog may come.
  Core* acceptor = shared.cores.front();
  if (acceptor == this) return resumeAccepting();
  if (!shared.resting.load(std::memory_order_acquire)) return;
  acceptor->loop.post([w = acceptor->weak_from_this()] {
    if (auto core = w.lock()) core->guarded([&] { core->resumeAccepting(); });
  });
}

Core& Shared::pick(Core& acceptor) {
  const std::size_t n = cores.size();
  if (n < 2) return acceptor;
  Core* best = &acceptor;
  auto least = std::numeric_limits<std::size_t>::max();
  for (std::size_t i = 0; i < n; ++i) {
    Core* c = cores[(nextPick + i) % n];
    const std::size_t l = c->load.load(std::memory_order_relaxed);
    if (l < least) {
      best = c;
      least = l;
    }
  }
  nextPick = (nextPick + 1) % n;
  return *best;
}

void Core::restAccepting() {
  if (listenFd < 0 || acceptRest) return;
  acceptRest = Clock::now() + kAcceptRest;
  shared.resting.store(true, std::memory_order_release);
  loop.watch(listenFd, 0, this);
}

void Core::resumeAccepting() {
  if (!acceptRest) return;
  acceptRest.reset();
  shared.resting.store(false, std::memory_order_release);
  if (listenFd >= 0) loop.watch(listenFd, EPOLLIN, this);
}

void Core::readable(Conn& c) {
  const std::uint64_t id = c.id;
  char buf[kReadChunk];
  for (int rounds = 0; rounds < 4; ++rounds) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (c.state == State::Lingering) continue;  // dropped
      c.in.append(buf, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    // End of input or an error: the client is gone. Unparsed bytes of a
    // request are dropped with it.
    return drop(c, false);
  }
  if (c.state == State::Reading) parse(c);
  (void)id;
}

void Core::parse(Conn& c) {
  // An answer written at once may ask for the next request from inside the
  // loop below, which goes on with it anyway: no recursion per request.
  if (c.parsing) return;
  c.parsing = true;
  parseRequests(c);
  c.parsing = false;  // c is still there at worst dead: it is freed at the end of the turn
}

void Core::parseRequests(Conn& c) {
  const std::uint64_t id = c.id;
  while (c.state == State::Reading && !c.in.empty()) {
    if (!c.parser) {
      c.parser.emplace();
      c.parser->body_limit(static_cast<std::uint64_t>(opt.limits.maxBody));
      c.parser->eager(true);
      c.bodyClock = false;
      c.continued = false;
      c.headBytes = 0;
      c.headChecked = false;
      // A request after the first has begun: its head must be complete in
      // time. The first one's time runs from the accept.
      if (c.serial > 0) setTimer(c, Clock::now() + opt.limits.headTime);
    }
    // The head's limit is over all of its bytes, however many reads brought
    // them: the parser takes the request line apart from the fields.
    if (!c.parser->is_header_done()) {
      if (c.headBytes >= opt.limits.maxHead) return refuseFraming(c, 431, "request header fields too large\n");
      c.parser->header_limit(static_cast<std::uint32_t>(opt.limits.maxHead - c.headBytes));
    }
    const bool headDone = c.parser->is_header_done();
    boost::beast::error_code ec;
    const std::size_t used = c.parser->put(boost::asio::buffer(c.in.data(), c.in.size()), ec);
    c.in.erase(0, used);
    if (!headDone && !c.parser->is_header_done()) c.headBytes += used;
    if (ec && ec != bhttp::error::need_more) {
      if (ec == bhttp::error::header_limit) return refuseFraming(c, 431, "request header fields too large\n");
      if (ec == bhttp::error::body_limit) return refuseFraming(c, 413, "request body too large\n");
      return refuseFraming(c, 400, "bad request\n");
    }
    if (c.parser->is_header_done() && !c.headChecked) {
      c.headChecked = true;
      if (!checkHead(c)) return;
    }
    if (ec == bhttp::error::need_more) {
      if (c.parser->is_header_done() && !c.bodyClock) {
        c.bodyClock = true;
        setTimer(c, Clock::now() + opt.limits.bodyTime);
      }
      if (used == 0) break;
      continue;
    }
    if (c.parser->is_done()) {
      Request req = c.parser->release();
      c.parser.reset();
      onRequest(c, std::move(req));
      if (find(id) == nullptr) return;
    } else if (used == 0) {
      break;
    }
  }
  if (c.state != State::Reading || !c.parser || !c.parser->is_header_done()) return;
  if (!c.bodyClock) {
    c.bodyClock = true;
    setTimer(c, Clock::now() + opt.limits.bodyTime);
  }
  // A client that waits to be told to send its body is told so.
  if (!c.continued) {
    c.continued = true;
    if (boost::beast::iequals(c.parser->get()[bhttp::field::expect], "100-continue"))
      write(c, std::string("HTTP/1.1 100 Continue\r\n\r\n"));
  }
}

void Core::refuseFraming(Conn& c, int status, std::string_view text) {
  c.access = Access{Clock::now(), "-", "-", {}, {}};
  c.keepAlive = false;
  c.state = State::Busy;
  c.headMethod = false;
  ++c.serial;
  setTimer(c, std::nullopt);
  plain(c, status, text);
}

bool Core::checkHead(Conn& c) {
  const auto& h = c.parser->get();
  // Transfer-Encoding: exactly "chunked", or the body's length cannot be
  // known the way every other reader of the stream would know it. A coding
  // other than chunked ahead of it is one this server does not implement.
  if (h.count(bhttp::field::transfer_encoding) > 0) {
    std::vector<std::string_view> codings;
    for (auto it = h.find(bhttp::field::transfer_encoding);
         it != h.end() && it->name() == bhttp::field::transfer_encoding; ++it) {
      std::string_view v = sv(it->value());
      while (!v.empty()) {
        const auto comma = v.find(',');
        std::string_view item = v.substr(0, comma);
        v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        codings.push_back(item);
      }
    }
    const auto chunked = [](std::string_view x) { return boost::beast::iequals(x, "chunked"); };
    const auto count = std::count_if(codings.begin(), codings.end(), chunked);
    if (codings.size() != 1 || count != 1) {
      if (codings.empty() || !chunked(codings.back()) || count != 1 ||
          std::any_of(codings.begin(), codings.end(), [](std::string_view x) { return x.empty(); }))
        return refuseFraming(c, 400, "bad request: the body's length is not known\n"), false;
      return refuseFraming(c, 501, "not implemented: transfer coding\n"), false;
    }
    if (h.count(bhttp::field::content_length) > 0)
      return refuseFraming(c, 400, "bad request: both Transfer-Encoding and Content-Length\n"), false;
  }
  // Headers that name one thing must not be sent twice: which of the two
  // counts would differ from one reader to the next.
  static constexpr std::string_view kSingle[] = {"Host",           "Authorization", "MCP-Protocol-Version",
                                                 "Mcp-Session-Id", "Mcp-Method",    "Mcp-Name"};
  for (const std::string_view name : kSingle)
    if (h.count(boost::beast::string_view(name.data(), name.size())) > 1)
      return refuseFraming(c, 400, "bad request: repeated " + std::string(name) + " header\n"), false;
  return true;
}

void Core::onRequest(Conn& c, Request req) {
  ++c.serial;
  c.state = State::Busy;
  c.streaming = false;
  c.logged = false;
  c.dated = false;
  c.cors.clear();
  c.stop = std::stop_source();
  c.headMethod = req.method() == bhttp::verb::head;
  setTimer(c, std::nullopt);
  const Target target = splitTarget(sv(req.target()));
  const std::string_view path = target.path;
  c.access = Access{Clock::now(), std::string(sv(req.method_string())), logField(path, 200), {}, {}};
  c.keepAlive = req.keep_alive() && !closing;

  const auto host = req.find(bhttp::field::host);
  if (host == req.end() && req.version() >= 11) return plain(c, 400, "missing Host header\n");
  if (target.absolute && target.authority.empty()) return plain(c, 400, "bad request: no host in the target\n");
  // The host a request names: the target's authority in the absolute form,
  // else its Host header.
  const std::optional<std::string_view> named = target.absolute     ? std::optional(target.authority)
                                                : host == req.end() ? std::nullopt
                                                                    : std::optional(sv(host->value()));
  // On a loopback address only a loopback name may reach the server: another
  // name is a browser page that had its own name resolve here.
  if (opt.endpoint.loopback && named && !loopbackHost(*named))
    return plain(c, 403, "forbidden: Host is not a loopback name\n");
  if (const auto origin = req.find(bhttp::field::origin); origin != req.end()) {
    if (!opt.origins.allowed(sv(origin->value()))) return plain(c, 403, "forbidden: Origin is not allowed\n");
    c.cors = std::string(sv(origin->value()));
  }

  if (path == "/healthz") {
    if (req.method() == bhttp::verb::get || req.method() == bhttp::verb::head) return plain(c, 200, "ok");
    return plain(c, 405, "method not allowed\n", {{"Allow", "GET"}});
  }
  if (path != "/mcp") return plain(c, 404, "not found\n");

  const bool post = req.method() == bhttp::verb::post;
  const bool del = req.method() == bhttp::verb::delete_;
  if (req.method() == bhttp::verb::options && !c.cors.empty()) {
    Headers h{{"Access-Control-Allow-Methods", "POST, DELETE"},
              {"Access-Control-Allow-Headers",
               "Authorization, Content-Type, Accept, Mcp-Session-Id, MCP-Protocol-Version, Mcp-Method, Mcp-Name"},
              {"Access-Control-Max-Age", "600"}};
    return answer(c, 204, {}, {}, std::move(h));
  }
  if (!post && !del) return plain(c, 405, "method not allowed\n", {{"Allow", "POST, DELETE"}});

  // Authentication.
  std::string token;
  const auto authorization = req.find(bhttp::field::authorization);
  const auto bearer = authorization == req.end() ? std::nullopt : bearerToken(sv(authorization->value()));
  switch (opt.auth) {
    case Auth::PassThrough:
    case Auth::Token:
      if (!bearer)
        return rpcError(c, 401, kSessionRequired, "Unauthorized: a bearer token is required",
                        {{"WWW-Authenticate", "Bearer"}});
      token = std::string(*bearer);
      if (opt.auth == Auth::Token && !sameDigest(sha256(token), tokenHash))
        return rpcError(c, 401, kSessionRequired, "Unauthorized: the bearer token is not valid",
                        {{"WWW-Authenticate", "Bearer error=\"invalid_token\""}});
      break;
    case Auth::Open:
      break;
  }
  if (del) return onDelete(c, req, token);
  onPost(c, req, token);
}

void Core::onDelete(Conn& c, Request& req, const std::string& token) {
  const auto sid = req.find("Mcp-Session-Id");
  if (sid == req.end()) return rpcError(c, 400, kSessionRequired, "Bad Request: Mcp-Session-Id header is required");
  auto s = shared.sessions.find(sv(sid->value()), sha256(token), Clock::now());
  if (!s) return rpcError(c, 404, kSessionNotFound, "Session not found");
  shared.sessions.end(s);
  answer(c, 200, {}, {});
}

void Core::onPost(Conn& c, Request& req, const std::string& token) {
  const auto type = sv(req[bhttp::field::content_type]);
  const std::string_view want = "application/json";
  if (type.size() < want.size() || !boost::beast::iequals(type.substr(0, want.size()), want) ||
      (type.size() > want.size() && type[want.size()] != ';' && type[want.size()] != ' '))
    return plain(c, 415, "unsupported media type: want application/json\n");

  json::IdTexts ids;
  auto value = json::parse(req.body(), &ids);
  if (!value) return rpcError(c, 400, kParseError, "Parse error: " + value.error().message);

  if (value->is_array()) {
    // Batches exist only in sessions of versions that allow them.
    const auto sid = req.find("Mcp-Session-Id");
    if (sid == req.end()) return rpcError(c, 400, kSessionRequired, "Bad Request: Mcp-Session-Id header is required");
    auto s = shared.sessions.find(sv(sid->value()), sha256(token), Clock::now());
    if (!s) return rpcError(c, 404, kSessionNotFound, "Session not found");
    std::string version;
    {
      std::lock_guard lock(s->state.mu);
      version = s->state.negotiatedVersion;
    }
    if (version >= kNoBatchVersion)
      return rpcError(c, 400, codes::kInvalidRequest,
                      "JSON-RPC batching is not supported in " + std::string(kNoBatchVersion) +
                          " and later (request version: " + version + ")");
    if (value->get_array().empty()) return rpcError(c, 400, codes::kInvalidRequest, "empty batch");
    return dispatchBatch(c, value->get_array(), ids, s, token);
  }
  auto decoded = mcp::decodeMessage(std::move(*value), &ids, 0);
  if (!decoded)
    return rpcError(c, 400, decoded.error().code != 0 ? decoded.error().code : codes::kInvalidRequest,
                    decoded.error().message);
  if (decoded->isResponse) return answer(c, 202, {}, {});
  dispatchOne(c, req, std::move(*decoded), token);
}

void Core::dispatchOne(Conn& c, const Request& req, mcp::Decoded decoded, const std::string& token) {
  mcp::Message& msg = decoded.message;
  // A refused request is answered with its own id, as every answer is.
  auto refuse = [&](int status, int code, std::string message, Headers extra = {}, std::string data = {}) {
    answer(c, status, "application/json",
           envelope(msg.hasId ? &msg.id : nullptr, std::unexpected(Error(code, std::move(message), std::move(data)))),
           std::move(extra));
  };
  c.access.mcpMethod = logField(msg.method);
  if (msg.method == "tools/call")
    if (auto name = bodyName(msg)) c.access.tool = logField(*name);

  const auto versionHeader = req.find("MCP-Protocol-Version");
  const std::optional<std::string_view> headerVersion =
      versionHeader == req.end() ? std::nullopt : std::optional(sv(versionHeader->value()));
  const auto sidHeader = req.find("Mcp-Session-Id");
  const std::optional<std::string_view> meta = metaVersion(msg);
  const bool dated =
      meta ? *meta >= kDatedVersion : (headerVersion && *headerVersion >= kDatedVersion && sidHeader == req.end());

  // The mirrored headers, when sent, must say what the body says.
  if (const auto m = req.find("Mcp-Method"); m != req.end() && sv(m->value()) != msg.method)
    return refuse(400, kHeaderMismatch,
                  "Header mismatch: Mcp-Method header value " + text::quote(sv(m->value())) +
                      " does not match body value " + text::quote(msg.method));
  if (const auto n = req.find("Mcp-Name"); n != req.end()) {
    const auto sent = headerValue(sv(n->value()));
    const auto body = bodyName(msg);
    if (!sent || !body || *sent != *body)
      return refuse(400, kHeaderMismatch,
                    "Header mismatch: Mcp-Name header value " + text::quote(sv(n->value())) +
                        " does not match body value " + text::quote(body.value_or("")));
  }

  std::shared_ptr<mcp::SessionState> state;
  std::shared_ptr<Session> session, opening;
  if (dated) {
    c.dated = true;
    if (!headerVersion)
      return refuse(400, kHeaderMismatch, "Header mismatch: the MCP-Protocol-Version header is required");
    if (!meta)
      return refuse(400, codes::kInvalidParams,
                    "missing or invalid _meta field \"io.modelcontextprotocol/protocolVersion\"");
    if (*headerVersion != *meta)
      return refuse(400, kHeaderMismatch,
                    "Header mismatch: MCP-Protocol-Version header value " + text::quote(*headerVersion) +
                        " does not match body value " + text::quote(meta.value_or("")));
    // Stateless: each request has a state of its own.
    state = std::make_shared<mcp::SessionState>();
  } else if (sidHeader == req.end()) {
    if (msg.method != "initialize" || !msg.hasId)
      return refuse(400, kSessionRequired, "Bad Request: Mcp-Session-Id header is required");
    auto made = Sessions::make(sha256(token));
    if (!made) return refuse(500, codes::kInvalidRequest, made.error().message);
    opening = *made;
  } else {
    session = shared.sessions.find(sv(sidHeader->value()), sha256(token), Clock::now());
    if (!session) return refuse(404, kSessionNotFound, "Session not found");
    // A session's requests may name any version the server supports; the
    // session keeps the one it negotiated.
    if (headerVersion && !mcp::isSupportedVersion(*headerVersion)) {
      Error e = mcp::unsupportedVersion(*headerVersion);
      return refuse(400, e.code, e.message, {}, e.data);
    }
  }
  mcp::SessionState& st = state ? *state : opening ? opening->state : session->state;

  if (!msg.hasId) {
    if (session && msg.method == "notifications/cancelled" && decoded.cancels)
      shared.sessions.cancel(*session, decoded.cancels->key());
    methods.accept(st, std::move(msg), mcp::RequestContext{}, {}, [](Result<std::string>) {});
    if (find(c.id) != nullptr && c.state == State::Busy) answer(c, 202, {}, {});
    return;
  }

  Answer base;
  base.conn = c.id;
  base.serial = c.serial;
  base.opening = opening;
  if (session) {
    base.session = session;
    base.key = msg.id.key();
    shared.sessions.begin(*session, base.key, c.stop);
  }
  mcp::RequestContext ctx;
  ctx.stop = c.stop.get_token();
  if (opt.auth == Auth::PassThrough) ctx.apiKey = token;
  mcp::RequestId id = msg.id;
  const std::uint64_t connId = c.id, serial = c.serial;
  mcp::Notify notify = [w = weak_from_this(), connId, serial](std::string message) {
    Answer a;
    a.conn = connId;
    a.serial = serial;
    a.note = true;
    a.pieces.push_back(std::move(message));
    if (auto core = w.lock()) core->post(std::move(a));
  };
  // The state must outlive completions that finish after accept returns.
  auto keep = state;
  ++running;
  methods.accept(st, std::move(msg), std::move(ctx), std::move(notify),
                 [r = Responder(weak_from_this(), opt.budget, std::move(base), std::move(id), nullptr, 0, dated),
                  keep](Result<std::string> result) mutable { r(std::move(result)); });
}

void Core::dispatchBatch(Conn& c, boost::json::array& items, const json::IdTexts& ids,
                         const std::shared_ptr<Session>& s, const std::string& token) {
  std::vector<mcp::Decoded> messages;
  messages.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto d = mcp::decodeMessage(std::move(items[i]), &ids, i);
    if (!d) return rpcError(c, 400, d.error().code != 0 ? d.error().code : codes::kInvalidRequest, d.error().message);
    if (!d->isResponse) messages.push_back(std::move(*d));
  }
  c.access.mcpMethod = "batch";
  auto batch = std::make_shared<Batch>();
  batch->charge = MemoryBudget::Charge(opt.budget);
  for (const auto& d : messages)
    if (d.message.hasId) batch->slots.emplace_back();
  std::size_t slot = 0;
  const std::uint64_t connId = c.id, serial = c.serial;
  for (auto& d : messages) {
    mcp::Message& m = d.message;
    if (!m.hasId) {
      if (m.method == "notifications/cancelled" && d.cancels) shared.sessions.cancel(*s, d.cancels->key());
      methods.accept(s->state, std::move(m), mcp::RequestContext{}, {}, [](Result<std::string>) {});
      continue;
    }
    Answer base;
    base.conn = connId;
    base.serial = serial;
    base.session = s;
    base.key = m.id.key();
    shared.sessions.begin(*s, base.key, c.stop);
    {
      std::lock_guard lock(batch->mu);
      ++batch->pending;
    }
    mcp::RequestContext ctx;
    ctx.stop = c.stop.get_token();
    if (opt.auth == Auth::PassThrough) ctx.apiKey = token;
    mcp::RequestId id = m.id;
    ++running;
    methods.accept(s->state, std::move(m), std::move(ctx), {},
                   Responder(weak_from_this(), opt.budget, std::move(base), std::move(id), batch, slot++, false));
  }
  bool last = false;
  {
    std::lock_guard lock(batch->mu);
    last = --batch->pending == 0;
  }
  if (!last) return;
  // Everything was answered at once (or there were only notifications).
  Conn* again = find(connId);
  if (again == nullptr || again->serial != serial || again->state != State::Busy) return;
  if (batch->slots.empty()) return answer(*again, 202, {}, {});
  answer(*again, 200, "application/json", joinBatch(*batch), {}, std::move(batch->charge));
}

void Core::answer(Conn& c, int status, std::string_view contentType, std::string_view body, Headers extra) {
  std::vector<std::string> pieces;
  if (!body.empty()) pieces.emplace_back(body);
  answer(c, status, contentType, std::move(pieces), std::move(extra), {});
}

void Core::answer(Conn& c, int status, std::string_view contentType, std::vector<std::string> body, Headers extra,
                  MemoryBudget::Charge charge) {
  if (c.dead) return;
  if (!c.keepAlive) c.closeAfter = true;
  corsHeaders(c, extra);
  const std::size_t length = sizeOf(body);
  const bool noBody = status == 204 || status == 202 || (status == 200 && length == 0 && contentType.empty());
  std::string head =
      answerHead(status, contentType, noBody && length == 0 ? 0 : static_cast<long long>(length), c.closeAfter, extra);
  if (status == 204) {
    // 204 carries no Content-Length either.
    const auto at = head.find("Content-Length: 0\r\n");
    if (at != std::string::npos) head.erase(at, 19);
  }
  logAccess(c, status);
  c.answerQueued = true;
  c.outCharge = std::move(charge);
  // The answer to HEAD is the head alone: its Content-Length says what GET
  // would have sent.
  if (c.headMethod || body.empty()) return write(c, std::move(head));
  // A small body goes out in the same piece as the head.
  if (length <= 4096) {
    head.reserve(head.size() + length);
    for (const auto& p : body) head += p;
    return write(c, std::move(head));
  }
  body.insert(body.begin(), std::move(head));
  write(c, std::move(body));
}

void Core::rpcError(Conn& c, int status, int code, std::string message, Headers extra, std::string data) {
  answer(c, status, "application/json",
         mcp::envelope(nullptr, std::unexpected(Error(code, std::move(message), std::move(data)))), std::move(extra));
}

void Core::plain(Conn& c, int status, std::string_view text, Headers extra) {
  // An answer to a request that broke the framing closes the connection.
  if (status == 400 || status == 413 || status == 431 || status == 501) c.keepAlive = false;
  answer(c, status, "text/plain; charset=utf-8", text, std::move(extra));
}

void Core::startStream(Conn& c) {
  if (c.dead) return;
  c.streaming = true;
  c.state = State::Streaming;
  Headers extra{{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
  corsHeaders(c, extra);
  if (!c.keepAlive) c.closeAfter = true;
  setTimer(c, Clock::now() + opt.limits.comment);
  write(c, answerHead(200, "text/event-stream", -1, c.closeAfter, extra));
}

void Core::write(Conn& c, std::string bytes) {
  if (c.dead || bytes.empty()) return;
  c.outBytes += bytes.size();
  c.out.push_back(std::move(bytes));
  flush(c);
}

void Core::write(Conn& c, std::vector<std::string> pieces) {
  if (c.dead) return;
  for (auto& p : pieces) {
    if (p.empty()) continue;
    c.outBytes += p.size();
    c.out.push_back(std::move(p));
  }
  flush(c);
}

// Writes what the socket takes of the connection's output, in pieces.
void Core::flush(Conn& c) {
  if (c.dead) return;
  bool progress = false;
  while (c.outNext < c.out.size()) {
    iovec iov[kMaxIov];
    std::size_t n = 0;
    for (std::size_t i = c.outNext; i < c.out.size() && n < kMaxIov; ++i, ++n) {
      const std::size_t skip = i == c.outNext ? c.outAt : 0;
      iov[n].iov_base = c.out[i].data() + skip;
      iov[n].iov_len = c.out[i].size() - skip;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    const ssize_t sent = ::sendmsg(c.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (sent <= 0) return drop(c, true);
    progress = true;
    auto left = static_cast<std::size_t>(sent);
    c.outBytes -= left;
    while (left > 0) {
      std::string& front = c.out[c.outNext];
      const std::size_t rest = front.size() - c.outAt;
      if (left < rest) {
        c.outAt += left;
        break;
      }
      left -= rest;
      std::string().swap(front);  // written: its memory goes now
      ++c.outNext;
      c.outAt = 0;
    }
  }
  if (c.outNext < c.out.size()) {
    if (c.state == State::Streaming && c.outBytes > kMaxStreamBacklog) return drop(c, true);
    // An answer waits on a client that reads nothing: it has a time limit.
    if (c.state == State::Busy && (progress || !c.timer)) setTimer(c, Clock::now() + opt.limits.sendTime);
    return rewatch(c);
  }
  c.out.clear();
  c.outNext = 0;
  c.outAt = 0;
  c.outCharge = MemoryBudget::Charge();
  if (c.answerQueued) return answered(c);
  rewatch(c);
}

// The whole answer has gone out.
void Core::answered(Conn& c) {
  c.answerQueued = false;
  c.streaming = false;
  if (closing) return drop(c, false);
  if (c.closeAfter || !c.keepAlive) {
    // The client may still be sending (a body refused by its size): read
    // and drop it for a while, so that it sees the answer, not a reset.
    ::shutdown(c.fd, SHUT_WR);
    c.state = State::Lingering;
    c.in.clear();
    c.parser.reset();
    setTimer(c, Clock::now() + kLinger);
    rewatch(c);
    return;
  }
  c.state = State::Reading;
  setTimer(c, Clock::now() + opt.limits.keepAlive);
  rewatch(c);
  // A request that came in behind this one.
  if (!c.in.empty()) parse(c);
}

void Core::rewatch(Conn& c) {
  if (c.dead) return;
  std::uint32_t events = EPOLLRDHUP;
  if (c.state == State::Reading || c.state == State::Lingering) events |= EPOLLIN;
  if (c.outNext < c.out.size()) events |= EPOLLOUT;
  if (events == c.watched) return;
  c.watched = events;
  loop.watch(c.fd, events, this);
}

void Core::setTimer(Conn& c, std::optional<Clock::time_point> when) {
  if (c.timer) {
    timers.erase(*c.timer);
    c.timer.reset();
  }
  if (when && !c.dead) c.timer = timers.emplace(*when, c.id);
}

void Core::logAccess(Conn& c, int status) {
  if (c.logged) return;
  c.logged = true;
  const auto now = Clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(now - c.access.start).count();
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  char took[32];
  std::snprintf(took, sizeof took, "%lld.%03lldms", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  std::string line = stamp;
  line += ' ';
  line += c.remote;
  line += ' ';
  line += c.access.method;
  line += ' ';
  line += c.access.path;
  line += ' ';
  line += c.access.mcpMethod.empty() ? "-" : c.access.mcpMethod;
  line += ' ';
  line += c.access.tool.empty() ? "-" : c.access.tool;
  line += ' ';
  line += std::to_string(status);
  line += ' ';
  line += took;
  line += '\n';
  logLine(line);
}

// Closes the connection at once; its memory is freed at the end of the turn
// (bury), so that whatever on the stack still holds it finds it dead, and
// its descriptor's number, which the next accept may reuse, is never used
// for it again.
void Core::drop(Conn& c, bool cancelled) {
  if (c.dead) return;
  if (cancelled && (c.state == State::Busy || c.state == State::Streaming) && !c.answerQueued)
    logAccess(c, 499);  // the client closed before the answer
  std::stop_source stop = c.stop;
  const bool running = c.state == State::Busy || c.state == State::Streaming;
  setTimer(c, std::nullopt);
  c.dead = true;
  loop.unwatch(c.fd);
  ::close(c.fd);
  byFd.erase(c.fd);
  c.fd = -1;
  c.out.clear();
  c.outNext = c.outAt = c.outBytes = 0;
  c.outCharge = MemoryBudget::Charge();
  c.parser.reset();
  c.in.clear();
  dead.push_back(c.id);
  release();
  // Whatever still runs for it is abandoned; its answer finds no connection.
  if (running) stop.request_stop();
}

void Core::beginClosing() {
  if (closing) return;
  closing = true;
  drainUntil = Clock::now() + opt.limits.drain;
  if (listenFd >= 0) {
    loop.unwatch(listenFd);
    ::close(listenFd);
    listenFd = -1;
    // No connection is handed over after this: the other loops stop too.
    for (Core* other : shared.cores)
      if (other != this)
        other->loop.post([w = other->weak_from_this()] {
          if (auto core = w.lock()) core->guarded([&] { core->beginClosing(); });
        });
  }
  acceptRest.reset();
  std::vector<std::uint64_t> ids;
  ids.reserve(conns.size());
  for (const auto& [id, c] : conns) ids.push_back(id);
  for (auto id : ids) {
    Conn* c = find(id);
    if (c == nullptr) continue;
    c->keepAlive = false;
    switch (c->state) {
      case State::Reading:
      case State::Lingering:
        drop(*c, false);  // nothing runs for it
        break;
      case State::Busy:
        break;  // finishes, then closes
      case State::Streaming: {
        // A listen stream ends with its result.
        std::stop_source stop = c->stop;
        stop.request_stop();
        break;
      }
    }
  }
}

void Core::forceEnd() {
  std::vector<std::uint64_t> ids;
  ids.reserve(conns.size());
  for (const auto& [id, c] : conns) ids.push_back(id);
  for (auto id : ids)
    if (Conn* c = find(id)) drop(*c, true);
}

}  // namespace

Result<std::size_t> connectionLimit(std::optional<std::string_view> value) {
  if (!value) return kDefaultMaxConnections;
  std::size_t n = 0;
  bool ok = !value->empty() && value->size() <= 7;
  for (const char ch : *value) {
    if (ch < '0' || ch > '9') {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<std::size_t>(ch - '0');
  }
  if (!ok || n < 1 || n > kMaxMaxConnections)
    return fail("DORIVANE_HTTP_MAX_CONNECTIONS must be a whole number from 1 to " + std::to_string(kMaxMaxConnections) +
                "; not " + text::quote(*value));
  return n;
}

std::size_t raiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(r.rlim_cur);
}

void Core::run() {
  // The first loop is the API client's too: it turns until the other loops
  // have ended, since their requests' exchanges may run on it.
  const bool first = this == shared.cores.front();
  for (;;) {
    const bool others = first && shared.othersRunning.load(std::memory_order_acquire) > 0;
    if (closing && Clock::now() >= drainUntil && !conns.empty()) guarded([&] { forceEnd(); });
    if (closing && conns.empty() && !others) break;
    loop.runOnce();
  }
  flushLog();
  if (!first) {
    shared.othersRunning.fetch_sub(1, std::memory_order_acq_rel);
    shared.cores.front()->loop.wake();
  }
}

namespace {

// Serves on `first` (the calling thread's) and on each of `others`, each on a
// thread started here; owned[i], when set, is others[i], kept by its loop's
// part of the server for as long as that part lives.
Result<void> serveOn(const mcp::Server& server, Options options, const std::stop_token& closing, EventLoop& first,
                     const std::vector<EventLoop*>& others, std::vector<std::unique_ptr<EventLoop>> owned) {
  if (!first.ok()) return fail(std::string("epoll: ") + errnoMessage(errno));
  for (EventLoop* l : others)
    if (!l->ok()) return fail(std::string("epoll: ") + errnoMessage(errno));
  first.bind();
  owned.resize(others.size());
  Shared shared(options.limits);
  std::vector<std::shared_ptr<Core>> cores(others.size() + 1);
  for (std::size_t i = 0; i < others.size(); ++i)
    cores[i + 1] = std::make_shared<Core>(server, options, shared, *others[i], std::move(owned[i]));
  cores.front() = std::make_shared<Core>(server, std::move(options), shared, first);
  for (const auto& c : cores) shared.cores.push_back(c.get());
  Core& acceptor = *cores.front();
  first.join(&acceptor);
  if (auto r = acceptor.listen(); !r) {
    first.leave(&acceptor);
    return r;
  }
  std::vector<std::thread> threads;
  threads.reserve(others.size());
  shared.othersRunning.store(others.size());
  for (std::size_t i = 1; i < cores.size(); ++i)
    threads.emplace_back([core = cores[i]] {
      core->loop.bind();
      core->loop.join(core.get());
      core->run();
      core->loop.leave(core.get());
    });
  {
    // The stop goes to the acceptor, which passes it on to the other loops
    // once it no longer hands connections over.
    std::stop_callback onClose(closing, [loop = &first, w = std::weak_ptr<Core>(cores.front())] {
      loop->post([w] {
        if (auto c = w.lock()) c->guarded([&] { c->beginClosing(); });
      });
    });
    acceptor.run();
  }
  for (auto& t : threads) t.join();
  first.leave(&acceptor);
  return {};
}

}  // namespace

struct Connections::Impl {
  Impl(const mcp::Server& server, Options options, EventLoop& loop) : shared(options.limits), loop(loop) {
    core = std::make_shared<Core>(server, std::move(options), shared, loop);
    shared.cores.push_back(core.get());
    loop.join(core.get());
  }
  ~Impl() {
    core->guarded([&] { core->forceEnd(); });
    loop.leave(core.get());
  }

  Shared shared;
  EventLoop& loop;
  std::shared_ptr<Core> core;
};

Connections::Connections(const mcp::Server& server, Options options, EventLoop& loop)
    : impl_(std::make_unique<Impl>(server, std::move(options), loop)) {}

Connections::~Connections() = default;

void Connections::adopt(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) peer.ss_family = AF_UNSPEC;
  Core& core = *impl_->core;
  impl_->shared.open.fetch_add(1, std::memory_order_relaxed);
  core.load.fetch_add(1, std::memory_order_relaxed);
  core.guarded([&] { core.adopt(fd, peer); });
}

std::size_t Connections::open() const { return impl_->shared.open.load(std::memory_order_relaxed); }

Result<void> serve(const mcp::Server& server, Options options, const std::stop_token& closing, EventLoop* loop) {
  std::optional<EventLoop> own;
  if (loop == nullptr) loop = &own.emplace();
  const std::size_t loops = std::max<std::size_t>(options.loops, 1);
  std::vector<std::unique_ptr<EventLoop>> owned;
  std::vector<EventLoop*> others;
  for (std::size_t i = 1; i < loops; ++i) {
    owned.push_back(std::make_unique<EventLoop>());
    others.push_back(owned.back().get());
  }
  return serveOn(server, std::move(options), closing, *loop, others, std::move(owned));
}

Result<void> serve(const mcp::Server& server, Options options, const std::stop_token& closing,
                   std::span<EventLoop* const> loops) {
  if (loops.empty()) return serve(server, std::move(options), closing, nullptr);
  const std::vector<EventLoop*> others(loops.begin() + 1, loops.end());
  return serveOn(server, std::move(options), closing, *loops.front(), others, {});
}

}  // namespace dorivane::http
