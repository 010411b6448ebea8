// Failures as values. Every operation that can fail returns Result<T>; the
// first error ends the operation and travels up unchanged or wrapped with a
// short prefix. An Error carries the JSON-RPC code it is answered with (0 for
// errors that have no code of their own) so that exactly one place, the
// session's answer writer, turns errors into wire errors.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace dorivane {

struct Error {
  int code = 0;         // JSON-RPC error code; 0 for a plain error
  std::string message;  // the text shown to the client
  std::string data;     // compact JSON text of the error's "data"; empty when none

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

// JSON-RPC error codes produced by the protocol layer.
namespace codes {
inline constexpr int InvalidRequest = -32600;
inline constexpr int MethodNotFound = -32601;
inline constexpr int InvalidParams = -32602;
inline constexpr int ServerClosing = -32004;
inline constexpr int UnsupportedProtocolVersion = -32022;
}  // namespace codes

}  // namespace dorivane
