// The HTTP mode: MCP over Streamable HTTP at the path /mcp, beside the stdio
// session and through the same method layer (Methods::accept).
//
// Requests of the dated protocol are stateless: each POST carries one message
// with its _meta and gets a state of its own. The classic versions open a
// session with initialize (Mcp-Session-Id). subscriptions/listen answers as
// an event stream. A client that closes its connection cancels what runs for
// it.
//
// Threads. serve runs a fixed number of event loops (Options::loops, or the
// loops it is given): the first on the calling thread, shared with the API
// client, the others each on a thread of its own (shared with the API client
// too when they are its sibling loops, so that a connection's exchanges run
// on the connection's loop). The first owns the listener and hands every accepted
// connection to the loop with the fewest (itself included); a connection
// lives on one loop, which reads and parses it (Boost.Beast's buffer-fed
// request parser), runs its requests through the method layer and writes its
// answers. Answers completed on another thread are posted to the
// connection's loop. The classic sessions, the rate limits' buckets, the
// connection count and standard error are shared by all loops.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/access_log.h"
#include "http/address.h"
#include "http/oauth_config.h"
#include "http/proxies.h"
#include "http/rate_limit.h"
#include "mcp/server.h"
#include "support/error.h"
#include "support/event_loop.h"
#include "support/memory_budget.h"

namespace dorivane::http {

struct Limits {
  std::size_t maxBody = std::size_t{16} * 1024 * 1024;  // 413 beyond
  std::size_t maxHead = std::size_t{64} * 1024;         // 431 beyond
  std::chrono::milliseconds headTime{10000};            // the request head must arrive within this
  std::chrono::milliseconds bodyTime{60000};            // and its body within this after the head
  std::chrono::milliseconds keepAlive{60000};           // idle time allowed between requests
  std::chrono::milliseconds sendTime{60000};            // an answer's writing may make no progress this long
  std::size_t maxConnections = 4096;                    // 503 beyond (DORIVANE_HTTP_MAX_CONNECTIONS)
  std::size_t maxSessions = 10000;
  std::chrono::milliseconds sessionIdle{30 * 60 * 1000};
  std::chrono::milliseconds comment{15000};  // between comment lines of an open event stream
  std::chrono::milliseconds drain{10000};    // how long running requests may finish after a stop
};

enum class Auth {
  PassThrough,  // the bearer token is the API key of the request's exchanges
  Token,        // the bearer token must equal Options::token
  Open,         // no token (a fixed key on a loopback address)
  OAuth,        // an access token of Options::oauth's authorization server, for this resource
};

// The loops that serve connections (see the design notes for why four).
inline constexpr std::size_t kLoops = 4;

struct Options {
  Endpoint endpoint;
  Auth auth = Auth::PassThrough;
  std::string token;  // Auth::Token
  OAuth oauth;        // Auth::OAuth
  Fetch fetch;        // Auth::OAuth: how the issuer is asked (none: every token is refused as unverifiable)
  Origins origins;
  Limits limits;
  // tools/call per minute of each principal (DORIVANE_RATE_LIMIT,
  // DORIVANE_RATE_LIMIT_WRITES): beyond, 429 with Retry-After.
  RateLimits rateLimits;
  std::size_t loops = kLoops;  // at least one
  std::string version;         // what GET /version answers
  // The memory for answer text, shared with the API client (which holds back
  // large bodies while it is full): answers are charged to it until they are
  // written. Null: answers are not charged.
  MemoryBudget* budget = nullptr;
  // Where the start line and the access lines go (one line each, with its
  // line feed); standard error when not set.
  std::function<void(std::string_view)> log;
  LogFormat logFormat = LogFormat::Text;
  // Whose X-Forwarded-For names the client (none: the peer is the client).
  TrustedProxies proxies;
};

// The access log's format from DORIVANE_LOG_FORMAT: text when unset or
// "text", JSON for "json"; anything else fails.
Result<LogFormat> logFormat(std::optional<std::string_view> value);

inline constexpr std::size_t kDefaultMaxConnections = 4096;
inline constexpr std::size_t kMaxMaxConnections = 1000000;

// The connection limit from DORIVANE_HTTP_MAX_CONNECTIONS: the default when
// unset, else a whole number from 1 to kMaxMaxConnections (decimal digits
// only); anything else fails with a message that says what is wanted.
Result<std::size_t> connectionLimit(std::optional<std::string_view> value);

// Raises the soft limit on open descriptors to the hard limit, so that the
// connections (and the instance's) fit in it; returns the soft limit in
// force afterwards.
std::size_t raiseOpenFileLimit();

// Listens and serves until `closing` is requested, then stops accepting, lets
// running requests finish (for Limits::drain at most), ends open event
// streams with their result and returns. Fails when the address cannot be
// bound. Once listening it logs "serving MCP on http://HOST:PORT/mcp".
// The first loop is the one the API client shares (a loop of its own when
// null); serve returns once every loop has ended.
Result<void> serve(const mcp::Server& server, Options options, const std::stop_token& closing,
                   EventLoop* loop = nullptr);
// The same on the loops given (Options::loops is not read): the first is run
// by the calling thread, each other on a thread serve starts and binds to it.
// Each must outlive serve and whatever may still post to it (the API client
// that shares them).
Result<void> serve(const mcp::Server& server, Options options, const std::stop_token& closing,
                   std::span<EventLoop* const> loops);

// The connections of one loop without a listener, for fuzzing and tests: it
// serves the connected stream sockets it is handed, on a loop the caller
// binds and turns (EventLoop::runOnce), with no thread of its own. Requests
// run through the method layer as they do under serve.
class Connections {
 public:
  Connections(const mcp::Server& server, Options options, EventLoop& loop);
  ~Connections();  // closes what is still open
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Serves a connected stream socket, made non-blocking here, until one side
  // closes it.
  void adopt(int fd);
  // The connections not yet closed.
  std::size_t open() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dorivane::http
