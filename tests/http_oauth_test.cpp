// The OAuth mode's settings (each contradiction refused with why), its
// protected resource metadata (both paths, open to any page) and the
// challenge of a request without a valid token.
#include <gtest/gtest.h>

#include "http/oauth_config.h"
#include "http_harness.h"

namespace {

using namespace http_test;
using dorivane::http::Auth;
using dorivane::http::OAuthEnvironment;
namespace bj = boost::json;

OAuthEnvironment complete() {
  OAuthEnvironment e;
  e.issuer = "https://login.example.com";
  e.resource = "https://mcp.example.com/mcp";
  e.apiKey = true;
  return e;
}

TEST(OAuthSettings, ContradictionsAndMalformedValuesAreRefusedWithWhy) {
  struct Case {
    const char* label;
    std::function<void(OAuthEnvironment&)> change;
    const char* why;  // a part of the message; nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"complete", [](OAuthEnvironment&) {}, nullptr},
      {"no resource", [](OAuthEnvironment& e) { e.resource.reset(); }, "DORIVANE_OAUTH_RESOURCE must be set"},
      {"empty resource", [](OAuthEnvironment& e) { e.resource = ""; }, "DORIVANE_OAUTH_RESOURCE must be set"},
      {"resource without issuer", [](OAuthEnvironment& e) { e.issuer.reset(); }, "DORIVANE_OAUTH_ISSUER must be set"},
      {"with the fixed token", [](OAuthEnvironment& e) { e.httpToken = true; }, "DORIVANE_HTTP_TOKEN cannot be set"},
      {"without a key", [](OAuthEnvironment& e) { e.apiKey = false; }, "DORIVANE_API_KEY must be set"},
      {"http resource off loopback", [](OAuthEnvironment& e) { e.resource = "http://mcp.example.com/mcp"; },
       "absolute https URI"},
      {"http resource on loopback", [](OAuthEnvironment& e) { e.resource = "http://127.0.0.1:8080/mcp"; }, nullptr},
      {"http resource on localhost", [](OAuthEnvironment& e) { e.resource = "http://localhost:8080/mcp"; }, nullptr},
      {"relative resource", [](OAuthEnvironment& e) { e.resource = "/mcp"; }, "absolute https URI"},
      {"resource with a fragment", [](OAuthEnvironment& e) { e.resource = "https://mcp.example.com/mcp#x"; },
       "absolute https URI"},
      {"resource without a host", [](OAuthEnvironment& e) { e.resource = "https:///mcp"; }, "absolute https URI"},
      {"resource with user information", [](OAuthEnvironment& e) { e.resource = "https://u:p@mcp.example.com/mcp"; },
       "absolute https URI"},
      {"resource with a quote", [](OAuthEnvironment& e) { e.resource = "https://mcp.example.com/m\"cp"; },
       "absolute https URI"},
      {"http issuer off loopback", [](OAuthEnvironment& e) { e.issuer = "http://login.example.com"; },
       "DORIVANE_OAUTH_ISSUER must be an absolute https URL"},
      {"scopes renamed", [](OAuthEnvironment& e) { e.scopes = "cms.read, cms.write ,cms.delete"; }, nullptr},
      {"two scopes", [](OAuthEnvironment& e) { e.scopes = "a,b"; }, "DORIVANE_OAUTH_SCOPES must name three"},
      {"four scopes", [](OAuthEnvironment& e) { e.scopes = "a,b,c,d"; }, "DORIVANE_OAUTH_SCOPES must name three"},
      {"a scope twice", [](OAuthEnvironment& e) { e.scopes = "a,b,a"; }, "DORIVANE_OAUTH_SCOPES must name three"},
      {"a scope with a space", [](OAuthEnvironment& e) { e.scopes = "a,b c,d"; },
       "DORIVANE_OAUTH_SCOPES must name three"},
      {"an empty scope", [](OAuthEnvironment& e) { e.scopes = "a,,d"; }, "DORIVANE_OAUTH_SCOPES must name three"},
      {"introspection without credentials",
       [](OAuthEnvironment& e) { e.introspection = "https://login.example.com/introspect"; },
       "DORIVANE_OAUTH_CLIENT_ID and DORIVANE_OAUTH_CLIENT_SECRET must be set"},
      {"introspection with credentials",
       [](OAuthEnvironment& e) {
         e.introspection = "https://login.example.com/introspect";
         e.clientId = "rs";
         e.clientSecret = "s3cret-value";
       },
       nullptr},
      {"credentials without introspection",
       [](OAuthEnvironment& e) {
         e.clientId = "rs";
         e.clientSecret = "s3cret-value";
       },
       "only used with DORIVANE_OAUTH_INTROSPECTION_URL"},
      {"introspection over http off loopback",
       [](OAuthEnvironment& e) {
         e.introspection = "http://login.example.com/introspect";
         e.clientId = "rs";
         e.clientSecret = "s3cret-value";
       },
       "DORIVANE_OAUTH_INTROSPECTION_URL must be an absolute https URL"},
  };
  for (const auto& c : cases) {
    OAuthEnvironment e = complete();
    c.change(e);
    const auto r = dorivane::http::oauthSettings(e);
    if (c.why == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().message;
      EXPECT_TRUE(r->has_value()) << c.label;
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_NE(r.error().message.find(c.why), std::string::npos) << c.label << ": " << r.error().message;
      EXPECT_EQ(r.error().message.find("s3cret"), std::string::npos) << c.label;
    }
  }
  // Nothing asked for: no OAuth mode, whatever the other settings.
  OAuthEnvironment none;
  none.httpToken = true;
  const auto off = dorivane::http::oauthSettings(none);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->has_value());
  // The renamed scopes are taken in their order, trimmed.
  OAuthEnvironment renamed = complete();
  renamed.scopes = "cms.read, cms.write ,cms.delete";
  const auto names = dorivane::http::oauthSettings(renamed).value()->scopes;
  EXPECT_EQ(names.read, "cms.read");
  EXPECT_EQ(names.write, "cms.write");
  EXPECT_EQ(names.remove, "cms.delete");
}

TEST(OAuthSettings, MetadataUrlIsTheResourcesOriginWellKnownAndPath) {
  using dorivane::http::metadataUrl;
  EXPECT_EQ(metadataUrl("https://mcp.example.com/mcp"),
            "https://mcp.example.com/.well-known/oauth-protected-resource/mcp");
  EXPECT_EQ(metadataUrl("https://mcp.example.com:8443/a/mcp?x=1"),
            "https://mcp.example.com:8443/.well-known/oauth-protected-resource/a/mcp");
  EXPECT_EQ(metadataUrl("https://mcp.example.com"), "https://mcp.example.com/.well-known/oauth-protected-resource");
  EXPECT_EQ(metadataUrl("https://mcp.example.com/"), "https://mcp.example.com/.well-known/oauth-protected-resource");
}

dorivane::http::Options oauthOptions() {
  auto o = loopbackOptions(Auth::OAuth);
  o.oauth.issuer = "https://login.example.com";
  o.oauth.resource = "http://127.0.0.1/mcp";
  o.oauth.scopes.read = "cms.read";
  return o;
}

constexpr const char* kMetadataUrl = "http://127.0.0.1/.well-known/oauth-protected-resource/mcp";

std::string get(const std::string& path, const std::vector<std::string>& headers = {}) {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  return r + "\r\n";
}

TEST(OAuthMode, MetadataAtBothPathsWithoutAuthenticationToAnyPage) {
  Server s(oauthOptions(), "fixed-key");
  ASSERT_NE(s.port(), 0);
  for (const char* path : {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource"}) {
    const auto a = s.ask(get(path, {"Origin: https://app.example.org"}));
    ASSERT_EQ(a.status, 200) << path << a.body;
    EXPECT_EQ(a.header("content-type"), "application/json") << path;
    EXPECT_EQ(a.header("access-control-allow-origin"), "*") << path;
    const auto v = a.json();
    ASSERT_TRUE(v.is_object()) << a.body;
    EXPECT_EQ(v.at("resource"), bj::value("http://127.0.0.1/mcp"));
    EXPECT_EQ(v.at("authorization_servers"), bj::parse(R"(["https://login.example.com"])"));
    EXPECT_EQ(v.at("scopes_supported"), bj::parse(R"(["cms.read","dorivane:write","dorivane:delete"])"));
    EXPECT_EQ(v.at("bearer_methods_supported"), bj::parse(R"(["header"])"));
    EXPECT_TRUE(v.at("resource_name").is_string());
  }
  // A browser's preflight is answered for any page too.
  const auto pre = s.ask(
      "OPTIONS /.well-known/oauth-protected-resource/mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: "
      "https://app.example.org\r\nAccess-Control-Request-Method: GET\r\n\r\n");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header("access-control-allow-origin"), "*");
  // The Host rule still holds, and /mcp keeps the Origin rule.
  EXPECT_EQ(s.ask("GET /.well-known/oauth-protected-resource HTTP/1.1\r\nHost: evil.example\r\n\r\n").status, 403);
  EXPECT_EQ(s.ask(post(dated("ping"), datedHeaders({"Origin: https://app.example.org"}))).status, 403);
  EXPECT_EQ(s.ask(post(dated("ping"), datedHeaders())).status, 401);
  EXPECT_EQ(s.ask("POST /.well-known/oauth-protected-resource HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                  "0\r\n\r\n")
                .status,
            405);
}

TEST(OAuthMode, OtherModesServeNoMetadata) {
  for (const Auth auth : {Auth::PassThrough, Auth::Open}) {
    Server s(loopbackOptions(auth), "fixed-key");
    EXPECT_EQ(s.ask(get("/.well-known/oauth-protected-resource/mcp")).status, 404);
    EXPECT_EQ(s.ask(get("/.well-known/oauth-protected-resource")).status, 404);
    EXPECT_EQ(s.ask(post(dated("ping"))).header("www-authenticate"), auth == Auth::Open ? "" : "Bearer");
  }
}

TEST(OAuthMode, UnauthorizedAnswersPointToTheMetadataAndScopes) {
  Server s(oauthOptions(), "fixed-key");
  const std::string scope = R"(scope="cms.read dorivane:write dorivane:delete")";
  const auto none = s.ask(post(dated("tools/list"), datedHeaders()));
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.header("www-authenticate"),
            std::string("Bearer resource_metadata=\"") + kMetadataUrl + "\", " + scope);
  const auto basic = s.ask(post(dated("tools/list"), datedHeaders({"Authorization: Basic dTpw"})));
  EXPECT_EQ(basic.status, 401);
  EXPECT_EQ(basic.header("www-authenticate"), none.header("www-authenticate"));
  const auto given = s.ask(post(dated("tools/list"), datedHeaders({"Authorization: Bearer not-a-token"})));
  EXPECT_EQ(given.status, 401);
  EXPECT_EQ(given.header("www-authenticate"),
            std::string("Bearer error=\"invalid_token\", resource_metadata=\"") + kMetadataUrl + "\", " + scope);
  EXPECT_TRUE(s.instance().requests().empty());
}

}  // namespace
