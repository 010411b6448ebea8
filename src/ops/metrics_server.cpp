/*
 * Answers scrapes of /metrics from one thread with its own event loop, and ties the registry, the
 * observer and that server into one lifetime. Setup::start() builds the registry, starts the
 * Server on it and only then activates the hooks; observe() adds the tools and the request
 * observer. A connection goes from the listener to the ConnectionSet and through the Router to the
 * one route, which answers with Registry::expose(). Apart from the stop flag and the loop's
 * wake-up, a running server is touched by its own thread alone.
 */
#include "ops/metrics_server.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "http/access_log.h"
#include "http/connection.h"
#include "http/listener.h"
#include "http/routes.h"
#include "mcp/dispatch.h"

namespace dorivane::metrics {

using namespace http::detail;

// No value is a success without an endpoint; only a value that does not resolve is an error.
Result<std::optional<http::Endpoint>> listenAddress(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  auto e = http::resolve(*value, "DORIVANE_METRICS_ADDR");
  if (!e) return std::unexpected(std::move(e.error()));
  return std::optional<http::Endpoint>(std::move(*e));
}

// Members are built in the order of their declaration: conns is handed the router before it is
// constructed, so it may only keep the reference until then. The callback given to conns lowers
// open, the count acceptAll() checks.
struct Server::Impl final : EventLoop::Party {
  Impl(const http::Endpoint& endpoint, const Registry& registry)
      : registry(registry),
        opt(options(endpoint)),
        log([](std::string_view) {}, logMu),
        conns(loop, *this, opt.limits, log, router, [this] { --open; }),
        router(opt, conns, routes()),
        listener(loop, *this) {}

  static http::Options options(const http::Endpoint& endpoint) {
    http::Options o;
    o.endpoint = endpoint;
    o.auth = http::Auth::Open;
    o.limits.maxBody = 0;  // a scrape has no body
    o.limits.maxConnections = kMaxScrapeConnections;
    return o;
  }

  std::vector<Router::Route> routes() {
    return {{"/metrics",
             {bhttp::verb::get, bhttp::verb::head},
             "GET",
             false,
             false,
             [this](Conn& c, Request&, const std::string&, const auto&) {
               // The exposition is built on this server's thread, so a slow gauge reader delays
               // the other scrapes too.
               conns.answer(c, 200, "text/plain; version=0.0.4; charset=utf-8", this->registry.expose());
             }}};
  }

  // EventLoop::Party: on the server's thread.
  void ready(int fd, std::uint32_t events) override {
    if (fd == listener.fd())
      acceptAll();
    else if (Conn* c = conns.byFd(fd))
      conns.ready(*c, events);
    conns.bury();
  }
  // The earlier of the next connection timer and the end of the listener's rest, or nothing when
  // neither is set; turn() does the work that falls due.
  std::optional<EventLoop::Clock::time_point> deadline() override {
    auto d = conns.nextTimer();
    if (const auto rest = listener.restingUntil(); rest && (!d || *rest < *d)) d = rest;
    return d;
  }
  void turn() override {
    const auto now = EventLoop::Clock::now();
    conns.fire(now);
    if (const auto rest = listener.restingUntil(); rest && *rest <= now) listener.resume();
    conns.bury();
  }

  // The access lines go nowhere; flushed each turn, they do not pile up.
  void beforeWait() override { log.flush(); }

  void acceptAll() {
    while (auto a = listener.next()) {
      // Over the limit the connection is accepted and closed at once, without being counted.
      if (open >= opt.limits.maxConnections) {
        ::close(a->fd);
        continue;
      }
      // Raised before adopt(), so that the callback's decrement can't take the unsigned count
      // below 0.
      ++open;
      conns.adopt(a->fd, "-");
    }
  }

  void run() {
    detail::listenerThread = true;
    loop.bind();
    while (!stopping.load(std::memory_order_acquire)) loop.runOnce();
    // The listener goes first, so nothing new arrives while the connections are dropped. This is
    // done here because the connections belong to this thread.
    listener.close();
    for (const auto id : conns.ids())
      if (Conn* c = conns.find(id)) conns.drop(*c, false);
    conns.bury();
    loop.leave(this);
  }

  const Registry& registry;
  http::Options opt;
  std::mutex logMu;
  AccessLog log;
  EventLoop loop;
  ConnectionSet conns;
  Router router;
  Listener listener;
  std::size_t open = 0;  // the server's thread only
  std::atomic<bool> stopping{false};
  std::thread thread;
  int port = 0;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The port is opened before the thread exists, so a failure goes back to the caller and port() is
// valid as soon as this returns.
Result<std::unique_ptr<Server>> Server::start(const http::Endpoint& endpoint, const Registry& registry) {
  auto impl = std::make_unique<Impl>(endpoint, registry);
  if (!impl->loop.ok()) return fail("metrics: no event loop");
  impl->loop.join(impl.get());
  auto port = impl->listener.open(endpoint);
  if (!port) return std::unexpected(Error("metrics: " + port.error().message));
  impl->port = *port;
  // The thread takes no signal: the process's own watcher does.
  sigset_t all, old;
  // A new thread inherits its creator's mask, so signals are blocked before the thread is made and
  // the caller's mask is put back after.
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  // The thread's pointer outlives the move of impl into the Server, as the Impl itself stays where
  // it is on the heap.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// The flag is set before the wake-up; the other way round the loop could wake, find it unset and
// wait again. The registry must live until the join is done.
Server::~Server() {
  impl_->stopping.store(true, std::memory_order_release);
  impl_->loop.wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int Server::port() const { return impl_->port; }

Result<std::unique_ptr<Setup>> Setup::start(const http::Endpoint& endpoint, std::string version,
                                            const MemoryBudget& budget) {
  std::unique_ptr<Setup> s(new Setup);
  std::vector<std::string> methods;
  for (const std::string_view m : mcp::methodNames()) methods.emplace_back(m);
  s->registry_ = std::make_unique<Registry>(std::move(methods), std::move(version));
  // The budget is captured by reference and read at each scrape, so it must outlive this handle.
  s->budget_ = s->registry_->gauge(Gauge::BudgetBytes, [&budget] { return static_cast<double>(budget.used()); });
  auto server = Server::start(endpoint, *s->registry_);
  if (!server) return std::unexpected(std::move(server.error()));
  s->server_ = std::move(*server);
  // Last, so that the hooks stay idle when the server could not start.
  activate(s->registry_.get());
  return s;
}

// The scraping thread ends while the registry still exists, and the hooks lose their pointer
// before the members are destroyed.
Setup::~Setup() {
  server_.reset();
  activate(nullptr);
}

// Names and addresses are collected in one loop, so position i means the same tool in the registry
// and in the observer. It must run before anything is counted, an exchange with the instance
// included: after that setTools() is ignored and the tool calls land in "_unknown".
void Setup::observe(mcp::Server& server) {
  std::vector<std::string> names;
  std::vector<const mcp::Tool*> tools;
  for (const mcp::Tool& t : server.tools()) {
    names.push_back(t.name);
    tools.push_back(&t);
  }
  registry_->setTools(std::move(names));
  observer_ = std::make_unique<Observer>(*registry_, tools);
  server.observe(observer_.get());
}

}  // namespace dorivane::metrics
