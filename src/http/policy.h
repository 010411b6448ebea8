// Who may reach the server: the host a request names (on a loopback address
// only a loopback name, so that a browser page whose own name resolves here
// is refused), its Origin (browsers; the allowed one is echoed in CORS
// headers), and its bearer token, as the authentication mode wants.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/connection.h"
#include "http/sha256.h"

namespace dorivane::http::detail {

// A request target: its path, and for the absolute form
// ("http://host:port/mcp?x") the authority it names.
struct Target {
  std::string_view path;
  std::string_view authority;
  bool absolute = false;
};
Target splitTarget(std::string_view target);

// Why a request is refused: a plain-text answer, or a JSON-RPC error when
// code is not 0.
struct Refusal {
  int status = 0;
  std::string text;
  int code = 0;
  Headers headers;
};

class Policy {
 public:
  explicit Policy(const Options& options) : options_(options), tokenHash_(sha256(options.token)) {}

  // The Host and Origin rules; sets the connection's CORS origin when the
  // request has an allowed one.
  // anyOrigin: every Origin is let through and answered with CORS "*".
  std::optional<Refusal> admit(Conn& c, const Request& req, const Target& target, bool anyOrigin = false) const;
  // The request's bearer token (empty when the mode needs none), or why it
  // is refused (in the OAuth mode, with the challenge that points to the
  // metadata; its token is verified after).
  std::expected<std::string, Refusal> authenticate(const Request& req) const;

 private:
  const Options& options_;
  Digest tokenHash_;
};

}  // namespace dorivane::http::detail
