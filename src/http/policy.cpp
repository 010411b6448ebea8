/*
 * Decides from the request's headers and target whether it may go on. splitTarget yields the path
 * and any authority, admit applies the host rule and then the Origin rule to them, and
 * authenticate extracts the bearer token. A refusal is returned as a value for the caller to send;
 * the one side effect is the CORS origin that admit leaves on the connection.
 */
#include "http/policy.h"

#include <boost/beast/core/string.hpp>

namespace dorivane::http::detail {

// The views point into the caller's target, which must outlive the result. For an absolute target
// that continues u@h:80?q after the scheme, the authority becomes h:80, and the path, empty before
// the question mark, becomes a slash.
Target splitTarget(std::string_view target) {
  Target t;
  std::string_view rest = target;
  for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() >= scheme.size() && boost::beast::iequals(target.substr(0, scheme.size()), scheme)) {
      t.absolute = true;
      rest = target.substr(scheme.size());
      const auto end = rest.find_first_of("/?#");
      t.authority = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      // The user information is not part of the host.
      if (const auto at = t.authority.rfind('@'); at != std::string_view::npos) t.authority.remove_prefix(at + 1);
      break;
    }
  }
  t.path = rest.substr(0, rest.find('?'));
  if (t.absolute && t.path.empty()) t.path = "/";
  return t;
}

std::optional<Refusal> Policy::admit(Conn& c, const Request& req, const Target& target, bool anyOrigin) const {
  const auto host = req.find(bhttp::field::host);
  // HTTP/1.0 (version 10) may leave out Host; from 1.1 on it is required, even when the target
  // names an authority.
  if (host == req.end() && req.version() >= 11) return Refusal{400, "missing Host header\n", 0, {}};
  if (target.absolute && target.authority.empty()) return Refusal{400, "bad request: no host in the target\n", 0, {}};
  // The host a request names: the target's authority in the absolute form,
  // else its Host header.
  const std::optional<std::string_view> named = target.absolute     ? std::optional(target.authority)
                                                : host == req.end() ? std::nullopt
                                                                    : std::optional(sv(host->value()));
  // Tested before the Origin, so anyOrigin does not lift the host rule and a request refused here
  // leaves c.cors untouched.
  if (options_.endpoint.loopback && named && !loopbackHost(*named))
    return Refusal{403, "forbidden: Host is not a loopback name\n", 0, {}};
  if (const auto origin = req.find(bhttp::field::origin); origin != req.end()) {
    if (anyOrigin) {
      c.cors.assign(1, '*');  // not = "*": GCC 12 misreads that assignment at -O2 (-Wrestrict)
      return std::nullopt;
    }
    if (!options_.origins.allowed(sv(origin->value())))
      return Refusal{403, "forbidden: Origin is not allowed\n", 0, {}};
    c.cors = std::string(sv(origin->value()));
  }
  return std::nullopt;
}

// In the OAuth mode a returned token has only been extracted, and the caller still has to have it
// verified. In the Token mode it has been compared with the configured one.
std::expected<std::string, Refusal> Policy::authenticate(const Request& req) const {
  if (options_.auth == Auth::Open) return std::string();
  const auto authorization = req.find(bhttp::field::authorization);
  const auto bearer = authorization == req.end() ? std::nullopt : bearerToken(sv(authorization->value()));
  const bool oauth = options_.auth == Auth::OAuth;
  if (!bearer)
    return std::unexpected(Refusal{401,
                                   "Unauthorized: a bearer token is required",
                                   codes::kTransportError,
                                   {{"WWW-Authenticate", oauth ? challenge(options_.oauth, false) : "Bearer"}}});
  std::string token(*bearer);
  // Comparing digests gives both sides one fixed length, whatever length of token the client
  // sends.
  if (options_.auth == Auth::Token && !sameDigest(sha256(token), tokenHash_))
    return std::unexpected(Refusal{401,
                                   "Unauthorized: the bearer token is not valid",
                                   codes::kTransportError,
                                   {{"WWW-Authenticate", "Bearer error=\"invalid_token\""}}});
  return token;
}

}  // namespace dorivane::http::detail
