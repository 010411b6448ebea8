// What the operator's instruments (metrics, the audit log) are told of each
// request: one record per request with an id, handed to every observer just
// before its answer goes to the transport, on whatever thread answers it.
//
// The record is made only when the server has an observer; without one the
// method layer does nothing of this.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace dorivane::mcp {

struct Tool;

struct CallTrace {
  enum class Outcome {
    Ok,         // a result (a tool result without the error flag)
    ToolError,  // a tool result with the error flag
    Refused,    // a JSON-RPC error
    Cancelled,  // answered after its cancellation was requested
  };

  std::chrono::steady_clock::time_point start;
  std::string method;
  std::string id;  // the JSON-RPC id as the answer writes it
  // From the handshake (initialize, or the dated request's _meta); empty
  // when the client gave none.
  std::string clientName, clientVersion;
  // From the transport (RequestContext): empty over standard input.
  std::string principal, requestId, sessionId;

  // tools/call: the tool as named, and the registered one (null when unknown).
  std::string toolName;
  const struct Tool* tool = nullptr;
  bool readOnly = false;  // the tool's annotation says so
  bool deleting = false;  // it deletes (destructive annotation or a delete_ name)
  int status = 0;         // the instance's HTTP status of the call's exchange; 0: none answered

  // Set when the answer is given.
  Outcome outcome = Outcome::Ok;
  int errorCode = 0;  // Refused: the JSON-RPC code
  std::chrono::steady_clock::duration duration{};
};

class Observer {
 public:
  virtual ~Observer() = default;
  // The request is taken up (its method and id are known, nothing else
  // yet); same rules as finished. Each started request is finished once.
  virtual void started(const CallTrace& /*trace*/) noexcept {}
  // Must not block for long and must not throw: it runs on the thread that
  // answers the request.
  virtual void finished(const CallTrace& trace) noexcept = 0;
};

// The "outcome" word of a trace: "ok", "tool_error", "refused", "cancelled".
std::string_view outcomeName(CallTrace::Outcome o);

}  // namespace dorivane::mcp
