// Failures as values. Every operation that can fail returns Result<T>; the
// first error ends the operation and travels up unchanged or wrapped with a
// short prefix. An Error carries the JSON-RPC code it is answered with (codes::kNoCode,
// 0, for errors that have no code of their own) so that exactly one place, the
// session's answer writer, turns errors into wire errors.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace dorivane {

// The JSON-RPC error codes this program answers with, every transport's.
namespace codes {
// The code of an error that has no code of its own: a handler's plain error,
// and the protocol layer's refusals that the protocol gives no code (a request
// before initialize, a second initialize).
inline constexpr int kNoCode = 0;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
// A request that ended without the answer it owed (a handler that lost its
// reply, a completion that threw).
inline constexpr int kInternalError = -32603;
inline constexpr int kServerClosing = -32004;
inline constexpr int kUnsupportedProtocolVersion = -32022;
inline constexpr int kParseError = -32700;
// The HTTP mode's refusals that JSON-RPC has no code of its own for: a
// request without the session id it needs, a missing or refused bearer token.
inline constexpr int kTransportError = -32000;
inline constexpr int kSessionNotFound = -32001;
// A header that mirrors the body (MCP-Protocol-Version, Mcp-Method,
// Mcp-Name) says something else.
inline constexpr int kHeaderMismatch = -32020;
// A call beyond what the caller's grants allow (the HTTP mode's OAuth
// scopes); the error's data names the scope it needs.
inline constexpr int kInsufficientScope = -32003;
// A tool call beyond the caller's rate limit (the HTTP mode); the error's
// data names the limit and the seconds to wait.
inline constexpr int kRateLimited = -32029;
}  // namespace codes

// What kind of failure an error is, where a transport tells kinds apart (the
// HTTP mode answers a malformed request with 400).
enum class ErrorKind : unsigned char {
  Failure,            // the request was understood; it failed
  Malformed,          // the request itself is malformed (a _meta that is not as it must be)
  InsufficientScope,  // the caller's grants do not cover the call (the HTTP mode answers 403)
};

struct Error {
  int code = codes::kNoCode;  // JSON-RPC error code
  std::string message;        // the text shown to the client
  std::string data;           // compact JSON text of the error's "data"; empty when none
  ErrorKind kind = ErrorKind::Failure;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(int c, std::string msg, std::string d = {}) : code(c), message(std::move(msg)), data(std::move(d)) {}

  // "prefix: <message>", keeping code and data: the "%w" wrapping.
  [[nodiscard]] Error wrap(std::string_view prefix) const {
    Error e = *this;
    e.message = std::string(prefix) + ": " + message;
    return e;
  }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(int code, std::string message, std::string data = {}) {
  return std::unexpected(Error(code, std::move(message), std::move(data)));
}
// A malformed request's error.
inline std::unexpected<Error> failMalformed(int code, std::string message) {
  Error e(code, std::move(message));
  e.kind = ErrorKind::Malformed;
  return std::unexpected(std::move(e));
}

}  // namespace dorivane
