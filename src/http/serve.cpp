// One loop's part of the HTTP mode: the connections it serves, the routes,
// MCP over HTTP, its access log and the queue of answers posted to it; the
// first loop's part also holds the listener, hands each connection to the
// loop with the fewest (itself included) and sweeps the idle sessions. A
// connection stays on its loop for its life.
#include "http/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/access_log.h"
#include "http/connection.h"
#include "http/crypto_library.h"
#include "http/listener.h"
#include "http/mcp_endpoint.h"
#include "http/routes.h"
#include "http/sessions.h"
#include "ops/metrics.h"
#include "support/broken_pipe.h"
#include "support/errno_text.h"

namespace dorivane::http {

namespace {

using namespace detail;

// How long a loop waits with nothing running before it gives the allocator's
// free memory back, as the stdio session does.
constexpr auto kTrimAfterIdle = std::chrono::milliseconds(250);
// How often the acceptor drops the rate limits' full buckets while any are
// held (a default bucket is full again ten seconds after its last call).
constexpr auto kRateSweep = std::chrono::seconds(30);

std::string remoteText(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  std::string out;
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    out = buf;
    out += ':';
    out += std::to_string(ntohs(in->sin_port));
  } else if (a.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    out = '[';
    out += buf;
    out += "]:";
    out += std::to_string(ntohs(in6->sin6_port));
  } else {
    out = "-";
  }
  return out;
}

struct Core;

// What the loops share: the classic sessions, the rate limits' buckets, the
// count of open connections (the limit is over all loops), and standard
// error.
struct Shared {
  explicit Shared(const Options& options)
      : sessions(options.limits.maxSessions, options.limits.sessionIdle),
        rates(options.rateLimits),
        verifier(makeVerifier(options)) {}

  static std::shared_ptr<oauth::Verifier> makeVerifier(const Options& options) {
    if (options.auth != Auth::OAuth) return nullptr;
    Fetch fetch = options.fetch;
    if (!fetch)
      fetch = [](const std::string&, const std::string&,
                 const std::function<void(Result<std::pair<int, std::string>>)>& done) {
        done(fail("no way to reach the authorization server"));
      };
    return std::make_shared<oauth::Verifier>(options.oauth, std::move(fetch), oauth::unixNow);
  }

  Sessions sessions;
  RateLimiter rates;
  std::shared_ptr<oauth::Verifier> verifier;  // the OAuth mode's, shared by the loops
  std::atomic<std::size_t> open{0};           // connections over all loops, counted at accept
  std::atomic<std::size_t> running{0};        // requests over all loops not yet answered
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

struct Core final : EventLoop::Party, Outbox, std::enable_shared_from_this<Core> {
  Core(const mcp::Server& server, Options options, Shared& shared, EventLoop& loop,
       std::unique_ptr<EventLoop> own = nullptr)
      : opt(std::move(options)),
        shared(shared),
        ownLoop(std::move(own)),
        loop(ownLoop ? *ownLoop : loop),
        log(opt.log, shared.logMu, opt.logFormat),
        conns(this->loop, *this, opt.limits, log, router, [this] { release(); }),
        mcp(
            server, opt, shared.sessions, shared.rates, conns, [this](Clock::time_point now) { sessionOpened(now); },
            [this] { trimAt = Clock::now() + kTrimAfterIdle; }),
        router(opt, conns, routes(), shared.verifier,
               [this](std::function<void()> task) {
                 this->loop.post([w = weak_from_this(), task = std::move(task)] {
                   if (auto core = w.lock()) core->guarded(task);
                 });
               }),
        listener(this->loop, *this) {}

  Options opt;
  Shared& shared;
  std::unique_ptr<EventLoop> ownLoop;  // a loop of the server's own, on a thread of its own
  EventLoop& loop;
  AccessLog log;
  ConnectionSet conns;
  McpEndpoint mcp;
  Router router;
  Listener listener;                 // the acceptor's
  std::atomic<std::size_t> load{0};  // connections handed to this loop and not yet closed
  bool closing = false;
  Clock::time_point drainUntil;
  std::optional<Clock::time_point> sessionCheck;  // the acceptor's sweep of idle sessions
  std::optional<Clock::time_point> rateCheck;     // the acceptor's sweep of full rate buckets
  std::optional<Clock::time_point> trimAt;
  std::deque<Answer> queue;
  bool delivering = false;

  std::vector<Router::Route> routes() {
    std::vector<Router::Route> rows{
        {"/healthz",
         {bhttp::verb::get, bhttp::verb::head},
         "GET",
         false,
         false,
         [this](Conn& c, Request&, const std::string&, const auto&) { conns.plain(c, 200, "ok"); }},
        // Ready for new work: not while draining, so that a load balancer
        // takes the process out before its drain ends. (libcurl, the other
        // condition, is loaded before serving begins.)
        {"/readyz",
         {bhttp::verb::get, bhttp::verb::head},
         "GET",
         false,
         false,
         [this](Conn& c, Request&, const std::string&, const auto&) {
           if (closing) return conns.plain(c, 503, "draining\n");
           conns.plain(c, 200, "ok");
         }},
        {"/version",
         {bhttp::verb::get, bhttp::verb::head},
         "GET",
         false,
         false,
         [this](Conn& c, Request&, const std::string&, const auto&) { conns.plain(c, 200, opt.version + "\n"); }},
        {"/mcp",
         {bhttp::verb::post, bhttp::verb::delete_},
         "POST, DELETE",
         true,
         true,
         [this](Conn& c, Request& req, const std::string& token, const std::shared_ptr<const mcp::Grants>& grants) {
           if (req.method() == bhttp::verb::delete_) return mcp.del(c, req, token);
           mcp.post(c, req, token, grants);
         }},
    };
    if (opt.auth == Auth::OAuth) {
      // The protected resource metadata, open to every page (browsers read
      // it), at the path-suffixed form and the bare one.
      auto metadata = [this, doc = metadataDocument(opt.oauth)](Conn& c, Request&, const std::string&, const auto&) {
        conns.answer(c, 200, "application/json", doc, {{"Cache-Control", "max-age=3600"}});
      };
      const std::string suffixed = metadataPath(opt.oauth.resource);
      for (const std::string& path : {suffixed, std::string(kMetadataPath)}) {
        if (path == rows.back().path) continue;
        rows.push_back({path, {bhttp::verb::get, bhttp::verb::head}, "GET", false, true, metadata, true});
      }
    }
    return rows;
  }

  Result<void> listen();
  void run();  // turns the loop until it is stopped and drained

  // EventLoop::Party
  void ready(int fd, std::uint32_t events) override;
  std::optional<Clock::time_point> deadline() override;
  void turn() override;
  void beforeWait() override { log.flush(); }

  // Outbox: any thread.
  void post(Answer a) override;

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
      conns.bury();
    }
  }
  void drain();

  void acceptAll();
  void adopt(int fd, const sockaddr_storage& peer);
  void release();  // a connection of this loop is closed
  void resumeAccepting();
  void sessionOpened(Clock::time_point now);
  void beginClosing();
  void forceEnd();
};

Result<void> Core::listen() {
  auto port = listener.open(opt.endpoint);
  if (!port) return std::unexpected(port.error());
  log.line("serving MCP on http://" + opt.endpoint.host + ":" + std::to_string(*port) + "/mcp\n");
  log.flush();
  return {};
}

void Core::ready(int fd, std::uint32_t events) {
  guarded([&] {
    if (fd == listener.fd()) return acceptAll();
    if (Conn* c = conns.byFd(fd)) conns.ready(*c, events);
  });
}

std::optional<Clock::time_point> Core::deadline() {
  std::optional<Clock::time_point> d = conns.nextTimer();
  const auto sooner = [&d](const std::optional<Clock::time_point>& t) {
    if (t && (!d || *t < *d)) d = t;
  };
  sooner(sessionCheck);
  if (!rateCheck && this == shared.cores.front() && shared.rates.size() != 0) rateCheck = Clock::now() + kRateSweep;
  sooner(rateCheck);
  if (closing && !conns.empty()) sooner(drainUntil);
  sooner(listener.restingUntil());
  sooner(trimAt);
  return d;
}

void Core::turn() {
  guarded([&] {
    const auto now = Clock::now();
    conns.fire(now);
    // The acceptor sweeps the sessions of every loop; while any is left,
    // the sweep stays due.
    if (sessionCheck && *sessionCheck <= now) sessionCheck = shared.sessions.expire(now);
    if (rateCheck && *rateCheck <= now) {
      rateCheck.reset();
      shared.rates.sweep(now);
    }
    if (const auto rest = listener.restingUntil(); rest && *rest <= now) resumeAccepting();
    if (trimAt && *trimAt <= now) {
      trimAt.reset();
      malloc_trim(0);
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
    mcp.deliver(a);
  }
}

void Core::sessionOpened(Clock::time_point now) {
  Core& sweeper = *shared.cores.front();
  const auto at = now + opt.limits.sessionIdle;
  if (&sweeper == this) {
    if (!sessionCheck) sessionCheck = at;
    return;
  }
  sweeper.loop.post([w = sweeper.weak_from_this(), at] {
    if (auto core = w.lock())
      if (!core->sessionCheck) core->sessionCheck = at;
  });
}

void Core::acceptAll() {
  while (auto a = listener.next()) {
    if (closing || shared.open.load(std::memory_order_relaxed) >= opt.limits.maxConnections) {
      metrics::refused(metrics::Reason::Limits);
      const std::string busy = answerHead(503, "text/plain", 20, true, {}) + "too many connections";
      [[maybe_unused]] const ssize_t n = ::send(a->fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(a->fd);
      continue;
    }
    shared.open.fetch_add(1, std::memory_order_relaxed);
    Core& to = shared.pick(*this);
    to.load.fetch_add(1, std::memory_order_relaxed);
    if (&to == this) {
      adopt(a->fd, a->peer);
      continue;
    }
    // Posted before the stop reaches that loop (the acceptor passes it on
    // after closing the listener), so it is taken over or refused there.
    to.loop.post([w = to.weak_from_this(), fd = a->fd, peer = a->peer] {
      if (auto core = w.lock())
        core->guarded([&] { core->adopt(fd, peer); });
      else
        ::close(fd);
    });
  }
  if (listener.restingUntil()) shared.resting.store(true, std::memory_order_release);
}

void Core::adopt(int fd, const sockaddr_storage& peer) {
  if (closing) {
    ::close(fd);
    release();
    return;
  }
  conns.adopt(fd, remoteText(peer));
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

void Core::resumeAccepting() {
  if (!listener.restingUntil()) return;
  listener.resume();
  shared.resting.store(false, std::memory_order_release);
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

void Core::beginClosing() {
  if (closing) return;
  closing = true;
  conns.closing();
  drainUntil = Clock::now() + opt.limits.drain;
  if (listener.fd() >= 0) {
    log.line("stopping: " + std::to_string(shared.running.load(std::memory_order_relaxed)) + " requests running\n");
    listener.close();
    // No connection is handed over after this: the other loops stop too.
    for (Core* other : shared.cores)
      if (other != this)
        other->loop.post([w = other->weak_from_this()] {
          if (auto core = w.lock()) core->guarded([&] { core->beginClosing(); });
        });
  }
  for (const auto id : conns.ids()) {
    Conn* c = conns.find(id);
    if (c == nullptr) continue;
    c->keepAlive = false;
    switch (c->state) {
      case State::Reading:
      case State::Lingering:
        conns.drop(*c, false);  // nothing runs for it
        break;
      case State::Busy:
        break;  // finishes, then closes
      case State::Streaming: {
        // A listen stream ends with its result.
        const std::vector<std::stop_source> stops = c->stops;
        for (const auto& s : stops) s.request_stop();
        break;
      }
    }
  }
}

void Core::forceEnd() {
  for (const auto id : conns.ids())
    if (Conn* c = conns.find(id)) conns.drop(*c, true);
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
  log.flush();
  if (!first) {
    shared.othersRunning.fetch_sub(1, std::memory_order_acq_rel);
    shared.cores.front()->loop.wake();
  }
}

std::shared_ptr<Core> makeCore(const mcp::Server& server, Options options, Shared& shared, EventLoop& loop,
                               std::unique_ptr<EventLoop> own = nullptr) {
  auto core = std::make_shared<Core>(server, std::move(options), shared, loop, std::move(own));
  core->mcp.setOutbox(std::weak_ptr<Outbox>(core));
  core->mcp.countIn(shared.running);
  return core;
}

// Serves on `first` (the calling thread's) and on each of `others`, each on a
// thread started here; owned[i], when set, is others[i], kept by its loop's
// part of the server for as long as that part lives.
Result<void> serveOn(const mcp::Server& server, Options options, const std::stop_token& closing, EventLoop& first,
                     const std::vector<EventLoop*>& others, std::vector<std::unique_ptr<EventLoop>> owned) {
  if (!first.ok()) return fail(std::string("epoll: ") + errnoMessage(errno));
  for (EventLoop* l : others)
    if (!l->ok()) return fail(std::string("epoll: ") + errnoMessage(errno));
  // A client that goes away shows up as a failed write, not as a signal.
  ignoreBrokenPipes();
  // Every mode digests tokens with libcrypto, and the OAuth mode checks
  // signatures with it: opened now rather than at the first request (the
  // libcurl loaded at start has it mapped already).
  if (detail::loadCrypto() == nullptr) return fail(detail::cryptoLoadError());
  first.bind();
  owned.resize(others.size());
  Shared shared(options);
  // The gauges the metrics read from the loops' shared counts; removed
  // before those go.
  metrics::Registry::Reader openGauge, sessionsGauge;
  if (metrics::Registry* m = metrics::active()) {
    openGauge = m->gauge(metrics::Gauge::HttpConnections,
                         [&shared] { return static_cast<double>(shared.open.load(std::memory_order_relaxed)); });
    sessionsGauge =
        m->gauge(metrics::Gauge::Sessions, [&shared] { return static_cast<double>(shared.sessions.live()); });
  }
  std::vector<std::shared_ptr<Core>> cores(others.size() + 1);
  for (std::size_t i = 0; i < others.size(); ++i)
    cores[i + 1] = makeCore(server, options, shared, *others[i], std::move(owned[i]));
  cores.front() = makeCore(server, std::move(options), shared, first);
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
  acceptor.log.line("stopped\n");
  acceptor.log.flush();
  first.leave(&acceptor);
  return {};
}

}  // namespace

struct Connections::Impl {
  Impl(const mcp::Server& server, Options options, EventLoop& loop) : shared(options), loop(loop) {
    core = makeCore(server, std::move(options), shared, loop);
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
