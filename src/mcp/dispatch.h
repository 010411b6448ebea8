// The seam between the session (framing, queue, concurrency, cancellation,
// writing) and the method layer (handshake, method table, lists, tools/call,
// resources, prompts, the dated protocol).
//
// The session reads a message, turns it into a Message, and hands it to
// Methods::accept on its queue, in arrival order. accept decides what the
// message is and answers through the Respond it was given, exactly once for
// a request with an id (never for a notification). The session writes the
// envelope ({"jsonrpc","id","result"|"error"}) around what Respond receives.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server.h"
#include "support/error.h"

namespace dorivane::mcp {

// Session state shared by the session and the methods. Guarded by mu; the
// methods read and write it only from accept() (which runs on the queue) and
// take the lock for it.
struct SessionState {
  std::mutex mu;
  bool initialized = false;       // initialize accepted, or a dated request arrived
  std::string negotiatedVersion;  // "" until initialize (or the first dated request)
  std::string logLevel;           // stored by logging/setLevel; no effect
  boost::json::value clientCapabilities;
  boost::json::value clientInfo;
};

// A request id, carried unchanged from the reading of the request to its
// answer and used as the request's name in the running-request table and by
// notifications/cancelled. A number whose integer part (the fraction cut off)
// fits a signed 64-bit integer is that integer; any other number is answered
// with its JSON text exactly as the request wrote it, whatever its size, so
// that distinct requests never share an id. A transport reads ids with
// mcp::makeId (reader.h), which takes the number's source text.
struct RequestId {
  bool isText = false;
  std::string value;  // a number: its decimal, or its JSON text as written; a text: the text
  // A number beyond the int64 range: its integer part written exactly and
  // alike however the request spelt it ("1e308", "1.0e308" and "10e307" are
  // all "1e308"); empty otherwise.
  std::string exact;

  // The key in the session's tables: numbers and texts never collide, and
  // equal numbers are the same request however they are written.
  std::string key() const;
  // The id as the answer's "id" member writes it.
  void appendJSON(std::string& out) const;
};

// The "error" member of an answer: {"code":…,"message":…} with "data" when
// the error has some.
void appendErrorObject(std::string& out, const Error& e);

// One incoming JSON-RPC message with a "method".
struct Message {
  bool hasId = false;  // a request (id is a number or a text) rather than a notification
  RequestId id;        // when hasId
  std::string method;
  bool hasParams = false;     // the "params" member is present (possibly null)
  boost::json::value params;  // null when absent or null
};

// The answer to a request: the "result" object as compact JSON text (written
// with the escaping its content needs), or an error (code, message, data).
using Respond = std::move_only_function<void(Result<std::string>)>;

// Writes a notification (a whole JSON-RPC message, as compact JSON text without
// newline) through the session's writer. Thread-safe.
using Notify = std::function<void(std::string message)>;

// How the session schedules a request after accept() returns.
enum class Mode {
  Ordered,     // the queue waits until Respond has been called (initialize)
  Concurrent,  // released: runs on its own and calls Respond later, from any thread
};

namespace detail {
struct Catalog;
}

// The member of a request's params that the HTTP mode's Mcp-Name header
// mirrors ("name" for tools/call and prompts/get, "uri" for resources/read);
// none for other methods. From the method table.
std::optional<std::string_view> mirroredMember(std::string_view method);
// The names of the method table, in its order (the metrics name no others).
std::vector<std::string_view> methodNames();

// The client's name and version from a clientInfo object, into a trace.
void clientIdentity(const boost::json::value& clientInfo, CallTrace& t);

class Methods {
 public:
  explicit Methods(const Server& server);

  // Handles one message from the queue. For a request, ctx.stop is the request's
  // cancellation (cancelled by notifications/cancelled, by input ending, and for
  // subscriptions/listen also by the session closing). Respond may be called
  // before accept returns (an immediate answer) or later from any thread, but
  // never more than once. Notifications are handled completely before returning
  // and their Respond is never called; for them the returned Mode is Ordered,
  // with nothing left to wait for. A request refused before it is released
  // (dated-protocol checks, the refusal before initialize) is answered before
  // accept returns Mode::Ordered; initialize is always Ordered and answered
  // before accept returns; every other request with an id is Concurrent.
  // subscriptions/listen is answered from inside a stop callback, that is on
  // the thread that requests ctx.stop: that thread must not hold a lock that
  // Respond takes.
  // notify is used only while accept runs.
  Mode accept(SessionState& state, Message msg, RequestContext ctx, Notify notify, Respond respond);

 private:
  const Server& server_;
  std::shared_ptr<const detail::Catalog> catalog_;  // capabilities and list items, rendered once
};

}  // namespace dorivane::mcp
