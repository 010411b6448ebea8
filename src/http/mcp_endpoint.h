// MCP over HTTP at /mcp: the checks of the headers that mirror the body
// (MCP-Protocol-Version, Mcp-Method, Mcp-Name), dated requests (stateless,
// each with a state of its own) and classic sessions (Mcp-Session-Id),
// batches, event streams, and the answers' way back to their connections.
//
// Answers reach the endpoint through Responder, exactly once per request, on
// whatever thread completed the request; they are posted to the loop of the
// connection (Outbox) and delivered from its queue, never from inside the
// call that produced them, so a request answered at once cannot re-enter the
// connection's parsing while accept() still runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/connection.h"
#include "http/rate_limit.h"
#include "http/sessions.h"
#include "mcp/dispatch.h"
#include "mcp/reader.h"
#include "support/memory_budget.h"

namespace dorivane::http::detail {

// One answer or notification on its way to a connection.
struct Answer {
  std::uint64_t conn = 0;  // none: only the session's bookkeeping (a batch item not the last)
  std::uint64_t serial = 0;
  bool note = false;
  std::vector<std::string> pieces;  // the whole message: envelope, batch array, or notification
  MemoryBudget::Charge charge;      // for the pieces, until they are written
  int status = 200;
  std::shared_ptr<Session> session;  // running entry to clear
  std::string key;
  std::vector<std::string> batchIds;  // the batch's ids, held by the session until now
  std::string neededScope;            // a call refused for its scope: 403 with the challenge that names it
  std::shared_ptr<Session> opening;   // opened by this initialize, when it succeeded
};

// Where a connection's answers go: its loop. Any thread.
class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void post(Answer a) = 0;
};

class McpEndpoint {
 public:
  // opened: a classic session entered the table (for the sweep of idle
  // ones); idle: no request of this loop's connections runs any more.
  McpEndpoint(const mcp::Server& server, const Options& options, Sessions& sessions, RateLimiter& rates,
              ConnectionSet& conns, std::function<void(Clock::time_point)> opened, std::function<void()> idle);
  // The count of running requests over all loops, kept beside this loop's.
  void countIn(std::atomic<std::size_t>& inFlight) { inFlight_ = &inFlight; }
  // Where answers are posted; set before the first request.
  void setOutbox(std::weak_ptr<Outbox> outbox) { outbox_ = std::move(outbox); }

  // POST and DELETE of an authenticated request; token: its bearer token
  // (in the OAuth mode, the identity its token speaks for, which a session is
  // bound to); grants: what the caller may use (null: everything).
  void post(Conn& c, Request& req, const std::string& token, std::shared_ptr<const mcp::Grants> grants = nullptr);
  void del(Conn& c, Request& req, const std::string& token);
  // An answer or notification posted to this loop.
  void deliver(Answer& a);

 private:
  // Where a request runs: a state of its own (the dated protocol), a
  // session it opens (initialize), or a session of the table.
  struct Place {
    bool dated = false;
    std::shared_ptr<mcp::SessionState> own;
    std::shared_ptr<Session> opening;
    std::shared_ptr<Session> session;
  };
  struct Refused {
    int status;
    Error error;
  };
  std::expected<Place, Refused> place(const Request& req, const mcp::Message& msg, const std::string& token);
  void dispatchOne(Conn& c, const Request& req, mcp::Decoded decoded, const std::string& token);
  void dispatchBatch(Conn& c, boost::json::array& items, const json::IdTexts& ids, const std::shared_ptr<Session>& s,
                     const std::string& token);
  // The request's context: its own stop, which the connection's going
  // requests too, the key it acts with in pass-through mode, who asks and
  // its session.
  mcp::RequestContext context(Conn& c, std::optional<std::stop_source> stop, const std::string& token,
                              const Session* session);
  // Who asks (RequestContext::principal), worked out once per connection
  // and credential.
  const std::string& principal(Conn& c, const std::string& token);
  // A tools/call request of a registered tool beyond its principal's rate:
  // the refusal (the call is not run). Other requests pass without counting.
  // session: the request's classic session, if any (the observers are told
  // of a refused call with it).
  std::optional<RateLimiter::Refusal> limited(Conn& c, const mcp::Message& msg, const std::string& token,
                                              Session* session);

  const mcp::Server& server_;
  mcp::Methods methods_;
  const Options& options_;
  Sessions& sessions_;
  RateLimiter& rates_;
  ConnectionSet& conns_;
  std::function<void(Clock::time_point)> opened_;
  std::function<void()> idle_;
  void postRequest(Conn& c, Request& req, const std::string& token);

  std::weak_ptr<Outbox> outbox_;
  std::shared_ptr<const mcp::Grants> grants_;     // the posted request's, while post() runs
  std::atomic<std::size_t>* inFlight_ = nullptr;  // the count over all loops, when kept
  std::size_t running_ = 0;                       // requests handed to the method layer and not yet answered here
};

}  // namespace dorivane::http::detail
