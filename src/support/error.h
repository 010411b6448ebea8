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

// JSON-RPC error codes produced by the protocol layer.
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
}  // namespace codes

struct Error {
  int code = codes::kNoCode;  // JSON-RPC error code
  std::string message;        // the text shown to the client
  std::string data;           // compact JSON text of the error's "data"; empty when none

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

}  // namespace dorivane
