// Request targets of the API client (internal to the client module): building
// an exchange's URL from the base URL, the path and the query, checking a URL
// before an exchange starts, resolving a redirect's Location against the
// current target, the host rule for carrying the "Authorization" header across
// redirects, the proxy choice from the environment, and the quoting used in
// error texts.
//
// Every function here is pure or reads only immutable data; all are safe to
// call from any thread.
#pragma once

#include "client/client.h"
#include "client/curl_library.h"
#include "text/quote.h"

#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"

namespace dorivane::client::detail {

struct UrlFree {
  void operator()(CURLU* u) const noexcept { curl().url_cleanup(u); }
};
// Owner of one parsed URL; move-only.
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// A URL an exchange can be sent to: scheme http or https, a host.
struct Target {
  UrlHandle handle;    // handed to libcurl (CURLOPT_CURLU); lives as long as the transfer
  std::string text;    // the URL (error texts name it through quotedURL)
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case, without port and without IPv6 brackets
  // The URL is the origin's prefix, then a plain path and query: its handle
  // is a copy of the origin's parsed prefix with those set, made by
  // placeTarget on the thread that runs the exchange (null until then), and
  // may serve another such target once the exchange is over.
  bool belowOrigin = false;
};

// Form encoding of a query: keys ascending, values in insertion order, "&"-joined.
std::string encodeQuery(const Query& q);

// The URL of an exchange: the base URL and the path, then "?" and the encoded
// query when the query holds a key.
std::string requestURL(std::string_view baseURL, std::string_view path, const Query* query);

// The operation name of an HTTP method in error texts: first letter upper
// case, the rest lower case ("GET" -> "Get"); "Get" for an empty method.
std::string opName(std::string_view method);

using text::quote;  // "%q", for error texts

// A URL as error texts show it: a password in it is written as "xxxxx"
// ("http://user:xxxxx@host/..."), since error texts reach the assistant and
// its transcript. Anything else is kept as it is, also when it does not parse.
std::string shownURL(std::string_view url);
// quote(shownURL(url)): how every error text names a URL.
std::string quotedURL(std::string_view url);

// The scheme and host that every URL made of prefix, "/" and anything at all
// has: the authority of such a URL ends by that "/" at the latest. The client
// keeps the one of its base URL.
struct Origin {
  std::string prefix;
  std::string scheme;
  std::string host;
  // The prefix parsed, when its path (`basePath`, as written) is plain and
  // it has no query: a target whose path and query below the prefix are
  // plain too is made from a copy of it, since parsing it whole would give
  // the same parts. Null otherwise.
  UrlHandle base{};
  std::string basePath{};
};

// The origin of a base URL (without trailing "/"); an error when the base
// URL is not one an exchange can be sent to.
Result<Origin> makeOrigin(std::string baseURL);

// Checks the URL of a new exchange. Errors:
//   parse "<url>": <cause>                          the URL does not parse
//   <op> "<url>": unsupported protocol scheme "<s>"  no scheme, or not http/https
//   <op> "<url>": http: no Host in request URL       http(s) without a host
// The URL becomes the target's text. With an origin whose prefix and "/"
// begin the URL, the target takes its scheme and host from the origin
// rather than from libcurl's parse; when the rest of the URL is plain, its
// handle is left for placeTarget to make (see belowOrigin).
Result<Target> parseTarget(std::string_view op, std::string url, const Origin* origin = nullptr);

// Makes the handle of a target left without one by parseTarget: `spare`,
// when given, is the handle of an earlier target below the same origin
// (whose exchange is over), else a copy of the origin's parsed prefix; the
// path and query are set on it. Should libcurl refuse a part, the URL is
// parsed whole instead, and the target is no longer below the origin.
// Errors: parse "<url>": <cause>, when that parse fails too.
Result<void> placeTarget(Target& t, const Origin& origin, UrlHandle spare = nullptr);

// Resolves the Location of a redirect answer against the current target.
// Errors: <op> "<current>": failed to parse Location header "<loc>": <cause>,
// and the scheme and host errors of parseTarget for the new URL.
Result<Target> resolveRedirect(std::string_view op, const Target& from, std::string_view location);

// Whether host is parent or one of its subdomains (both lower case): the rule
// for keeping the "Authorization" header on a redirect. IPv6 literals match
// only themselves.
bool isDomainOrSubdomain(std::string_view host, std::string_view parent);

// Whether host names the local machine: "localhost" or a loopback address.
bool isLoopback(std::string_view host);

// Proxy settings read once from the environment (HTTP_PROXY, http_proxy,
// HTTPS_PROXY, https_proxy, NO_PROXY, no_proxy; the upper-case name wins when
// both are set and not empty). Immutable afterwards.
struct Proxies {
  std::string http;
  std::string https;
  std::string noProxy;

  static Proxies fromEnvironment();
  // The proxy for a target, "" for a direct connection (always for the local
  // machine). The exclusion list is applied by libcurl (CURLOPT_NOPROXY).
  const std::string& forTarget(const Target& t) const;
};

}  // namespace dorivane::client::detail
