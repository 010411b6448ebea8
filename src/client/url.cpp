// Request targets: the URL of an exchange with its form-encoded query, URL
// checks, redirect resolution, the host rule for the "Authorization" header,
// proxy choice and error-text quoting.
//
// libcurl would guess "http" for a URL without scheme and accept hosts such as
// "http:///path"; the checks here refuse those first, so an exchange only ever
// reaches libcurl with an explicit http or https URL that has a host.
#include "client/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "text/hex.h"
#include "text/percent.h"

namespace dorivane::client::detail {
namespace {

constexpr unsigned int kUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_URLENCODE | CURLU_ALLOW_SPACE;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::unexpected<Error> transportError(std::string_view op, std::string_view url, std::string_view cause) {
  std::string msg(op);
  msg += ' ';
  msg += quotedURL(url);
  msg += ": ";
  msg += cause;
  return fail(std::move(msg));
}

std::unexpected<Error> parseError(std::string_view url, std::string_view cause) {
  return fail("parse " + quotedURL(url) + ": " + std::string(cause));
}

// The scheme as a URL parser that requires an explicit one sees it: letters,
// digits, "+", "-" and "." starting with a letter, ended by ":". Returns false
// for a URL that starts with ":" (a missing scheme).
bool splitScheme(std::string_view url, std::string_view& scheme, std::string_view& rest) {
  scheme = {};
  rest = url;
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme = url.substr(0, i);
      rest = url.substr(i + 1);
    }
    return true;
  }
  return true;
}

std::string curlPart(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl().url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl().free(value);
  return out;
}

// Fills scheme and host of a parsed target and checks them.
Result<Target> finish(std::string_view op, Target t) {
  t.scheme = lowered(curlPart(t.handle.get(), CURLUPART_SCHEME));
  if (t.scheme != "http" && t.scheme != "https")
    return transportError(op, t.text, "unsupported protocol scheme " + quote(t.scheme));
  std::string host = curlPart(t.handle.get(), CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return transportError(op, t.text, "http: no Host in request URL");
  t.host = lowered(host);
  return t;
}

// libcurl writes the hex digits of a part it is given (rather than parses)
// in lower case; upper-case ones stay only through a parse of the whole URL.
bool isLowerHex(char c) { return text::kLowerHex.find(c) != std::string_view::npos; }

// Whether s holds only what a URL parse keeps in place and a part given to
// libcurl keeps too: the unreserved characters, the bytes in `extra`, and
// "%" followed by two digits or lower-case hex digits.
bool plain(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (text::isUnreserved(static_cast<unsigned char>(c))) continue;
    if (c == '%') {
      if (i + 2 >= s.size() || !isLowerHex(s[i + 1]) || !isLowerHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A path that the parse takes as written: plain path characters, and no
// segment that starts with "." (which a parse might resolve).
bool plainPath(std::string_view path) {
  return plain(path, "/!$&'()*+,;=:@") && path.find("/.") == std::string_view::npos;
}

// A query as encodeQuery writes it.
bool plainQuery(std::string_view query) { return !query.empty() && plain(query, "+=&"); }

// Whether the URL below the origin's prefix (rest, which starts with "/")
// is a plain path and query, whose parts a copy of the parsed prefix can
// take as they are.
bool plainBelow(std::string_view rest) {
  const std::size_t mark = rest.find('?');
  return plainPath(rest.substr(0, mark)) && (mark == std::string_view::npos || plainQuery(rest.substr(mark + 1)));
}

// Parses the URL whole into a fresh handle.
Result<void> parseWhole(Target& t) {
  t.handle.reset(curl().url());
  if (!t.handle) return parseError(t.text, "out of memory");
  if (const CURLUcode rc = curl().url_set(t.handle.get(), CURLUPART_URL, t.text.c_str(), kUrlFlags); rc != CURLUE_OK)
    return parseError(t.text, curl().url_strerror(rc));
  return {};
}

}  // namespace

Result<Origin> makeOrigin(std::string baseURL) {
  auto parsed = parseTarget("Get", baseURL + "/");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Origin o{std::move(baseURL), std::move(parsed->scheme), std::move(parsed->host)};
  // The path as written: what follows the authority, which the parse has
  // checked to follow the scheme's "//" and which ends at the first "/", "?"
  // or "#" after it.
  std::string_view scheme, rest;
  splitScheme(o.prefix, scheme, rest);
  const std::size_t end = rest.find_first_of("/?#", 2);
  const std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (plainPath(path)) {
    o.base = std::move(parsed->handle);
    o.basePath = path;
  }
  return o;
}

std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [key, values] : q) {
    if (values.empty()) continue;
    const std::string k = text::formEscape(key);
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += text::formEscape(v);
    }
  }
  return out;
}

std::string requestURL(std::string_view baseURL, std::string_view path, const Query* query) {
  const bool withQuery = query != nullptr && !query->empty();
  const std::string encoded = withQuery ? encodeQuery(*query) : std::string();
  std::string url;
  url.reserve(baseURL.size() + path.size() + (withQuery ? 1 + encoded.size() : 0));
  url += baseURL;
  url += path;
  if (withQuery) {
    url += '?';
    url += encoded;
  }
  return url;
}

std::string shownURL(std::string_view url) {
  // The authority follows "//" (after the scheme's ":", or at the start of a
  // reference without scheme) and ends at the first "/", "?" or "#"; its
  // user information ends at its last "@", the user name at the first ":"
  // of that.
  std::size_t start = url.find("//");
  if (start == std::string_view::npos) return std::string(url);
  if (start > 0 && (url[start - 1] != ':' || url.substr(0, start - 1).find_first_of("/?#") != std::string_view::npos))
    return std::string(url);
  start += 2;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = url.substr(start, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

std::string quotedURL(std::string_view url) { return quote(shownURL(url)); }

std::string opName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out = lowered(method);
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

Result<Target> parseTarget(std::string_view op, std::string url, const Origin* origin) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return parseError(url, "net/url: invalid control character in URL");

  std::string_view scheme, rest;
  if (!splitScheme(url, scheme, rest)) return parseError(url, "missing protocol scheme");
  if (scheme.empty()) {
    // A relative URL; its first path segment must not look like "host:port".
    if (!rest.starts_with('/')) {
      const std::string_view segment = rest.substr(0, rest.find_first_of("/?#"));
      if (segment.find(':') != std::string_view::npos)
        return parseError(url, "first path segment in URL cannot contain colon");
    }
    return transportError(op, url, "unsupported protocol scheme \"\"");
  }
  const std::string lowerScheme = lowered(scheme);
  if (lowerScheme != "http" && lowerScheme != "https")
    return transportError(op, url, "unsupported protocol scheme " + quote(lowerScheme));
  // An authority must follow, and it must name a host.
  if (!rest.starts_with("//")) return transportError(op, url, "http: no Host in request URL");
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return transportError(op, url, "http: no Host in request URL");

  const bool below = origin != nullptr && url.size() > origin->prefix.size() && url.starts_with(origin->prefix) &&
                     url[origin->prefix.size()] == '/';
  Target t;
  t.text = std::move(url);
  if (below) {
    t.scheme = origin->scheme;
    t.host = origin->host;
    if (origin->base && plainBelow(std::string_view(t.text).substr(origin->prefix.size()))) {
      t.belowOrigin = true;
      return t;
    }
  }
  if (auto parsed = parseWhole(t); !parsed) return std::unexpected(std::move(parsed.error()));
  if (below) return t;
  return finish(op, std::move(t));
}

Result<void> placeTarget(Target& t, const Origin& origin, UrlHandle spare) {
  const std::string_view rest = std::string_view(t.text).substr(origin.prefix.size());
  const std::size_t mark = rest.find('?');
  std::string part;
  part.reserve(origin.basePath.size() + std::min(rest.size(), mark));
  part += origin.basePath;
  part += rest.substr(0, mark);
  UrlHandle u = spare ? std::move(spare) : UrlHandle(curl().url_dup(origin.base.get()));
  bool set = u && curl().url_set(u.get(), CURLUPART_PATH, part.c_str(), 0) == CURLUE_OK;
  if (set) {
    // No query clears the one a spare handle may still have.
    const bool query = mark != std::string_view::npos && mark + 1 < rest.size();
    if (query) part.assign(rest.substr(mark + 1));
    set = curl().url_set(u.get(), CURLUPART_QUERY, query ? part.c_str() : nullptr, 0) == CURLUE_OK;
  }
  if (set) {
    t.handle = std::move(u);
    return {};
  }
  t.belowOrigin = false;
  return parseWhole(t);
}

Result<Target> resolveRedirect(std::string_view op, const Target& from, std::string_view location) {
  Target t;
  t.handle.reset(curl().url_dup(from.handle.get()));
  if (!t.handle) return transportError(op, from.text, "out of memory");
  const std::string loc(location);
  CURLUcode rc = CURLUE_MALFORMED_INPUT;
  if (loc.find('\0') == std::string::npos) rc = curl().url_set(t.handle.get(), CURLUPART_URL, loc.c_str(), kUrlFlags);
  if (rc != CURLUE_OK)
    return transportError(op, from.text,
                          "failed to parse Location header " + quotedURL(location) + ": " + curl().url_strerror(rc));
  t.text = curlPart(t.handle.get(), CURLUPART_URL);
  return finish(op, std::move(t));
}

bool isDomainOrSubdomain(std::string_view host, std::string_view parent) {
  if (host == parent) return true;
  if (host.find_first_of(":%") != std::string_view::npos) return false;  // IPv6 literal
  if (host.size() <= parent.size() || !host.ends_with(parent)) return false;
  return host[host.size() - parent.size() - 1] == '.';
}

bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped loopback address (::ffff:127.x.x.x).
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

Proxies Proxies::fromEnvironment() {
  auto env = [](const char* upper, const char* lower) {
    for (const char* name : {upper, lower})
      // Nothing in the program sets the environment, so reading it is safe.
      if (const char* v = std::getenv(name); v != nullptr && *v != '\0')  // NOLINT(concurrency-mt-unsafe)
        return std::string(v);
    return std::string();
  };
  Proxies p;
  p.http = env("HTTP_PROXY", "http_proxy");
  p.https = env("HTTPS_PROXY", "https_proxy");
  p.noProxy = env("NO_PROXY", "no_proxy");
  return p;
}

const std::string& Proxies::forTarget(const Target& t) const {
  static const std::string kDirect;
  if (isLoopback(t.host)) return kDirect;
  return t.scheme == "https" ? https : http;
}

}  // namespace dorivane::client::detail
