/*
 * Turns the OAuth environment values into a checked OAuth record, and builds from such a record
 * the metadata path, URL and JSON and the WWW-Authenticate texts. oauthSettings comes first: it
 * stores a URI or scope name only once quotable has passed it, or keeps the default scope names
 * when none are set. The challenge builders depend on that, because they paste these values
 * between quotes without escaping. splitUri serves both sides, to accept a URI and later to take
 * it apart.
 */
#include "http/oauth_config.h"

#include <array>
#include <boost/json.hpp>

#include "http/address.h"

namespace dorivane::http {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Printable ASCII without the space, the quote and the backslash: the text
// fits a quoted string of a challenge as it is.
bool quotable(std::string_view s) {
  // Bytes above 127 fail whichever way char is signed: negative ones by the first comparison,
  // positive ones by the second.
  for (const char ch : s)
    if (ch <= ' ' || ch > '~' || ch == '"' || ch == '\\') return false;
  // An empty text passes, so scopeNames tests for emptiness itself and splitUri refuses a URI
  // without a scheme.
  return true;
}

// "https://host[:port]/path" (or http:// on a loopback host): the authority
// and the path.
struct Uri {
  std::string_view origin;  // scheme and authority
  std::string_view path;    // from the first '/' after the authority, without a query
};

// Both views of the result point into the given text, which must outlive them. With
// host:8443/mcp?x=1 after the scheme, the origin ends at 8443 and the path is /mcp; with host?x=1
// the path is empty.
std::optional<Uri> splitUri(std::string_view uri) {
  std::string_view scheme;
  if (startsWith(uri, "https://")) {
    scheme = "https://";
  } else if (startsWith(uri, "http://")) {
    scheme = "http://";
  } else {
    return std::nullopt;
  }
  const std::string_view rest = uri.substr(scheme.size());
  const auto end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  // With user information before an '@', the authority would not begin with the host, so such a
  // URI is refused rather than split.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (scheme == "http://" && !loopbackHost(authority)) return std::nullopt;
  Uri u;
  u.origin = uri.substr(0, scheme.size() + authority.size());
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  u.path = tail.substr(0, tail.find('?'));
  return u;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Each round takes the text up to the next comma, so "a, b, c" gives a, b and c after trimming. A
// fourth name stops at the size test before it is stored, and "a,b," stops at its empty third
// item; both end in the error below.
Result<ScopeNames> scopeNames(std::string_view list) {
  std::array<std::string, 3> names;
  std::size_t n = 0;
  for (;;) {
    const auto comma = list.find(',');
    const std::string_view item = trim(list.substr(0, comma));
    if (n == names.size() || item.empty() || !quotable(item)) break;
    names.at(n++) = std::string(item);
    if (comma == std::string_view::npos) {
      if (n == names.size() && names[0] != names[1] && names[1] != names[2] && names[0] != names[2])
        return ScopeNames{names[0], names[1], names[2]};
      break;
    }
    list.remove_prefix(comma + 1);
  }
  return fail(
      "DORIVANE_OAUTH_SCOPES must name three different scopes, for reading, writing and deleting, separated by "
      "commas (each printable ASCII without spaces, quotes or backslashes)");
}

}  // namespace

bool acceptableResource(std::string_view uri) {
  // '#' is printable and gets through quotable, so it needs a test of its own.
  if (!quotable(uri) || uri.find('#') != std::string_view::npos) return false;
  return splitUri(uri).has_value();
}

Result<std::optional<OAuth>> oauthSettings(const OAuthEnvironment& env) {
  // A variable that is set but empty still asks for the mode, since presence is tested here and
  // not content. apiKey and httpToken are left out: on their own they do not switch OAuth on.
  const bool any = env.issuer || env.resource || env.scopes || env.introspection || env.clientId || env.clientSecret;
  if (!any) return std::optional<OAuth>();
  if (!env.issuer || env.issuer->empty())
    return fail(
        "DORIVANE_OAUTH_ISSUER must be set for the OAuth mode that the other DORIVANE_OAUTH_ variables ask for");
  if (!env.resource || env.resource->empty())
    return fail(
        "DORIVANE_OAUTH_RESOURCE must be set with DORIVANE_OAUTH_ISSUER: this server's URI as clients reach it, the "
        "audience its tokens must carry");
  if (env.httpToken)
    return fail(
        "DORIVANE_HTTP_TOKEN cannot be set with DORIVANE_OAUTH_ISSUER: clients present either the fixed token or an "
        "access token of the authorization server, not both");
  if (!env.apiKey)
    return fail(
        "DORIVANE_API_KEY must be set with DORIVANE_OAUTH_ISSUER: the server calls the CMS with its own key and a "
        "client's token never leaves it");
  if (!acceptableResource(*env.resource))
    return fail(
        "DORIVANE_OAUTH_RESOURCE must be an absolute https URI without a fragment (http only on a loopback host)");
  if (!acceptableResource(*env.issuer))
    return fail("DORIVANE_OAUTH_ISSUER must be an absolute https URL (http only on a loopback host)");
  OAuth o;
  o.issuer = std::string(*env.issuer);
  o.resource = std::string(*env.resource);
  if (env.scopes) {
    auto names = scopeNames(*env.scopes);
    if (!names) return std::unexpected(names.error());
    o.scopes = std::move(*names);
  }
  if (env.introspection) {
    if (!acceptableResource(*env.introspection))
      return fail("DORIVANE_OAUTH_INTROSPECTION_URL must be an absolute https URL (http only on a loopback host)");
    if (!env.clientId || env.clientId->empty() || !env.clientSecret || env.clientSecret->empty())
      return fail(
          "DORIVANE_OAUTH_CLIENT_ID and DORIVANE_OAUTH_CLIENT_SECRET must be set with "
          "DORIVANE_OAUTH_INTROSPECTION_URL: the introspection endpoint is called as that client");
    o.introspection = std::string(*env.introspection);
    o.clientId = std::string(*env.clientId);
    o.clientSecret = std::string(*env.clientSecret);
  } else if (env.clientId || env.clientSecret) {
    return fail(
        "DORIVANE_OAUTH_CLIENT_ID and DORIVANE_OAUTH_CLIENT_SECRET are only used with "
        "DORIVANE_OAUTH_INTROSPECTION_URL, which is not set");
  }
  return std::optional<OAuth>(std::move(o));
}

std::string metadataPath(std::string_view resource) {
  const auto u = splitUri(resource);
  std::string path(kMetadataPath);
  // A path such as /mcp is appended to the well-known one, while a lone '/' is dropped so that a
  // root resource gets the bare path without a trailing slash. A text that splitUri refuses also
  // gives the bare path.
  if (u && u->path != "/") path += u->path;
  return path;
}

std::string metadataUrl(std::string_view resource) {
  const auto u = splitUri(resource);
  if (!u) return {};
  return std::string(u->origin) + metadataPath(resource);
}

std::string metadataDocument(const OAuth& oauth) {
  boost::json::object doc;
  doc["resource"] = oauth.resource;
  doc["authorization_servers"] = boost::json::array{boost::json::string(oauth.issuer)};
  doc["scopes_supported"] =
      boost::json::array{boost::json::string(oauth.scopes.read), boost::json::string(oauth.scopes.write),
                         boost::json::string(oauth.scopes.remove)};
  doc["bearer_methods_supported"] = boost::json::array{"header"};
  doc["resource_name"] = "Dorivane CMS";
  return boost::json::serialize(doc);
}

std::string challenge(const OAuth& oauth, bool tokenGiven) {
  std::string v = "Bearer ";
  if (tokenGiven) v += "error=\"invalid_token\", ";
  v += "resource_metadata=\"" + metadataUrl(oauth.resource) + "\", scope=\"" + oauth.scopes.read + " " +
       oauth.scopes.write + " " + oauth.scopes.remove + "\"";
  return v;
}

// scope is pasted in unescaped, so the caller must pass a name that meets the quotable rule, as
// the names stored by oauthSettings do.
std::string insufficientScope(const OAuth& oauth, std::string_view scope) {
  return "Bearer error=\"insufficient_scope\", scope=\"" + std::string(scope) + "\", resource_metadata=\"" +
         metadataUrl(oauth.resource) + "\"";
}

}  // namespace dorivane::http
