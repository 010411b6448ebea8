// The OAuth resource-server mode of -http: its settings (read once at start
// from the environment), the protected resource metadata it publishes and
// the challenge a refused request carries.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/error.h"

namespace dorivane::http {

// The names of the three scopes that decide the tools.
struct ScopeNames {
  std::string read = "dorivane:read";      // read-only tools, the documentation resource
  std::string write = "dorivane:write";    // the other non-deleting tools, the prompts
  std::string remove = "dorivane:delete";  // the deleting tools (with -allow-destructive)
};

struct OAuth {
  std::string issuer;    // the authorization server's issuer, compared exactly with `iss`
  std::string resource;  // this server's canonical URI: the audience tokens must carry
  ScopeNames scopes;
  std::string introspection;  // RFC 7662 endpoint for opaque tokens; empty: none
  std::string clientId;       // the introspection client's credentials
  std::string clientSecret;
};

// GET url (or POST `form`, application/x-www-form-urlencoded, when it is not
// empty); done gets the status and body, or why there was none. The OAuth
// mode's fetches of the issuer's metadata, keys and introspection go through
// it; it must not block, and may call done on any thread.
using Fetch = std::function<void(std::string url, std::string form,
                                 std::function<void(Result<std::pair<int, std::string>>)> done)>;

// The environment's values, unset as nullopt.
struct OAuthEnvironment {
  std::optional<std::string_view> issuer;         // DORIVANE_OAUTH_ISSUER
  std::optional<std::string_view> resource;       // DORIVANE_OAUTH_RESOURCE
  std::optional<std::string_view> scopes;         // DORIVANE_OAUTH_SCOPES: "read,write,delete" names
  std::optional<std::string_view> introspection;  // DORIVANE_OAUTH_INTROSPECTION_URL
  std::optional<std::string_view> clientId;       // DORIVANE_OAUTH_CLIENT_ID
  std::optional<std::string_view> clientSecret;   // DORIVANE_OAUTH_CLIENT_SECRET
  bool apiKey = false;                            // DORIVANE_API_KEY is set
  bool httpToken = false;                         // DORIVANE_HTTP_TOKEN is set
};

// The OAuth settings: nullopt when the mode is not asked for (no issuer and
// no resource); an error that says why for contradictory or malformed
// settings. No secret appears in an error's text.
Result<std::optional<OAuth>> oauthSettings(const OAuthEnvironment& env);

// The resource is an absolute https URI with a host and no fragment, or http
// on a loopback host.
bool acceptableResource(std::string_view uri);

// Where the metadata of `resource` is published: its origin, then
// "/.well-known/oauth-protected-resource", then its path.
std::string metadataUrl(std::string_view resource);
// The paths the metadata is served at for `resource`: the path-suffixed form
// first, then the bare one (the same when the resource has no path).
std::string metadataPath(std::string_view resource);
inline constexpr std::string_view kMetadataPath = "/.well-known/oauth-protected-resource";

// The protected resource metadata document (JSON).
std::string metadataDocument(const OAuth& oauth);

// The WWW-Authenticate value of a 401: where the metadata is, the scopes to
// ask for, and error="invalid_token" when a token was given.
std::string challenge(const OAuth& oauth, bool tokenGiven);
// The WWW-Authenticate value of a 403 for a call that needs `scope`.
std::string insufficientScope(const OAuth& oauth, std::string_view scope);

}  // namespace dorivane::http
