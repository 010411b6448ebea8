// The metrics listener (DORIVANE_METRICS_ADDR): GET or HEAD /metrics answers
// the registry's exposition in the Prometheus text format; other paths 404,
// other methods 405. It has one event loop on one thread of its own, apart
// from the MCP transport in both modes, and serves its connections with the
// HTTP mode's connection handling (Boost.Beast's parser, its framing rules
// and time limits) and route table (the Host and Origin rules). Scrapes are
// not written to the access log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/address.h"
#include "mcp/server.h"
#include "ops/metrics.h"
#include "support/error.h"
#include "support/memory_budget.h"

namespace dorivane::metrics {

// The listening address from DORIVANE_METRICS_ADDR: none when unset, else
// HOST:PORT (as -http takes it); anything else fails with a message that
// names the variable.
Result<std::optional<http::Endpoint>> listenAddress(std::optional<std::string_view> value);

// At most this many scrapers' connections at once; more are closed at once.
inline constexpr std::size_t kMaxScrapeConnections = 64;

class Server {
 public:
  // Binds and starts serving on a thread of its own (every signal blocked
  // there); fails when the address cannot be bound. The registry must
  // outlive the server.
  static Result<std::unique_ptr<Server>> start(const http::Endpoint& endpoint, const Registry& registry);
  ~Server();  // stops the thread and closes the connections
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Everything DORIVANE_METRICS_ADDR turns on, for main: a registry, active
// while this lives (the client's loops and the HTTP mode count into it), the
// memory budget's gauge and the listener; the observer once the MCP server
// is built. Made before the client, it must outlive the client and the
// server; the budget must outlive it.
class Setup {
 public:
  // Fails when the address cannot be bound.
  static Result<std::unique_ptr<Setup>> start(const http::Endpoint& endpoint, std::string version,
                                              const MemoryBudget& budget);
  ~Setup();  // the listener stops, and the registry is no longer active
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  // Counts the server's requests, labelled by its registered tools; before
  // it is served.
  void observe(mcp::Server& server);
  int port() const { return server_->port(); }
  Registry& registry() { return *registry_; }

 private:
  Setup() = default;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Observer> observer_;
  Registry::Reader budget_;
  std::unique_ptr<Server> server_;
};

}  // namespace dorivane::metrics
