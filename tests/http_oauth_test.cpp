// The OAuth mode's settings (each contradiction refused with why), its
// protected resource metadata (both paths, open to any page) and the
// challenge of a request without a valid token.
#include <gtest/gtest.h>

#include <atomic>

#include "http/oauth_config.h"
#include "http_harness.h"
#include "oauth_forge.h"

namespace {

using namespace http_test;
using dorivane::http::Auth;
using dorivane::http::OAuthEnvironment;
namespace bj = boost::json;

// The baseline that the settings tests start from: a set of values oauthSettings accepts as it
// stands. The apiKey and httpToken fields are flags that say whether a value is set, so no key
// text is needed here.
OAuthEnvironment complete() {
  OAuthEnvironment e;
  e.issuer = "https://login.example.com";
  e.resource = "https://mcp.example.com/mcp";
  e.apiKey = true;
  return e;
}

// Each row changes the complete settings in one respect and expects either acceptance or a message
// holding the given part. Because the starting point is accepted by the first row, a refusal in a
// later row comes from that row's change.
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
         // All three values are given together: introspection needs the client's id and secret,
         // and the row before shows that the URL without them is refused.
         e.introspection = "https://login.example.com/introspect";
         e.clientId = "rs";
         e.clientSecret = "s3cret-value";
       },
       nullptr},
      {"credentials without introspection",
       [](OAuthEnvironment& e) {
         // The reverse contradiction: credentials with no introspection URL have no use, so they
         // are refused rather than silently ignored.
         e.clientId = "rs";
         e.clientSecret = "s3cret-value";
       },
       "only used with DORIVANE_OAUTH_INTROSPECTION_URL"},
      {"introspection over http off loopback",
       [](OAuthEnvironment& e) {
         // The credentials are filled in so that the http scheme is the one fault left; without
         // them the row could be refused for the missing credentials instead.
         e.introspection = "http://login.example.com/introspect";
         e.clientId = "rs";
         e.clientSecret = "s3cret-value";
       },
       "DORIVANE_OAUTH_INTROSPECTION_URL must be an absolute https URL"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so that one row's change does not carry over into the next.
    OAuthEnvironment e = complete();
    c.change(e);
    const auto r = dorivane::http::oauthSettings(e);
    if (c.why == nullptr) {
      // The message part runs when the assertion fails, so r.error() is not touched on a result
      // that holds a value.
      ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().message;
      // There are two layers: the result says the settings are consistent, and the optional inside
      // it says the OAuth mode is on. An accepted row must have both.
      EXPECT_TRUE(r->has_value()) << c.label;
    } else {
      // This stops the test on an unexpected success, which keeps the r.error() calls below from
      // reading an error that does not exist.
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_NE(r.error().message.find(c.why), std::string::npos) << c.label << ": " << r.error().message;
      // A refusal must not repeat the client secret. The search is for the start of
      // "s3cret-value", so a message that shows just a part of it from the beginning fails too.
      EXPECT_EQ(r.error().message.find("s3cret"), std::string::npos) << c.label;
    }
  }
  // Nothing asked for: no OAuth mode, whatever the other settings.
  OAuthEnvironment none;
  // The fixed token is refused next to an issuer and a resource in the table above. With neither
  // of them set it is no contradiction, and the result is a valid but empty optional.
  none.httpToken = true;
  const auto off = dorivane::http::oauthSettings(none);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->has_value());
  // The renamed scopes are taken in their order, trimmed.
  OAuthEnvironment renamed = complete();
  // The spaces stand after one comma and before the other, so trimming is needed at both ends of a
  // name: " cms.write " has to become "cms.write".
  renamed.scopes = "cms.read, cms.write ,cms.delete";
  // The scopes are copied out of the temporary result, which is gone at the end of this statement;
  // a reference here would dangle.
  const auto names = dorivane::http::oauthSettings(renamed).value()->scopes;
  EXPECT_EQ(names.read, "cms.read");
  EXPECT_EQ(names.write, "cms.write");
  EXPECT_EQ(names.remove, "cms.delete");
}

// The well-known segment goes between the origin and the path of the resource, not after the path.
// Clients find the metadata by building the same URL, so a change in this rule breaks discovery.
TEST(OAuthSettings, MetadataUrlIsTheResourcesOriginWellKnownAndPath) {
  using dorivane::http::metadataUrl;
  EXPECT_EQ(metadataUrl("https://mcp.example.com/mcp"),
            "https://mcp.example.com/.well-known/oauth-protected-resource/mcp");
  // The port belongs to the origin and stays, while the query is dropped: ":8443/a/mcp?x=1" ends
  // as ":8443/.well-known/oauth-protected-resource/a/mcp".
  EXPECT_EQ(metadataUrl("https://mcp.example.com:8443/a/mcp?x=1"),
            "https://mcp.example.com:8443/.well-known/oauth-protected-resource/a/mcp");
  // With no path, or with a lone slash as in the next check, nothing is appended, so both
  // spellings of the root give one URL without a trailing slash.
  EXPECT_EQ(metadataUrl("https://mcp.example.com"), "https://mcp.example.com/.well-known/oauth-protected-resource");
  EXPECT_EQ(metadataUrl("https://mcp.example.com/"), "https://mcp.example.com/.well-known/oauth-protected-resource");
}

// Only the read scope is renamed. The write and delete scopes keep their defaults, so the tests
// can see a configured name and default names side by side. No issuer runs behind these options;
// they suit requests that are settled without fetching a key.
dorivane::http::Options oauthOptions() {
  auto o = loopbackOptions(Auth::OAuth);
  o.oauth.issuer = "https://login.example.com";
  o.oauth.resource = "http://127.0.0.1/mcp";
  o.oauth.scopes.read = "cms.read";
  return o;
}

constexpr const char* kMetadataUrl = "http://127.0.0.1/.well-known/oauth-protected-resource/mcp";

// Builds the raw text of a request without a body. Each extra header is passed without its line
// end, which is added here, and the last empty line closes the header block; without it the server
// would keep waiting for more headers.
std::string get(const std::string& path, const std::vector<std::string>& headers = {}) {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  return r + "\r\n";
}

// The metadata must be readable before a client has any token, and from a page of any origin,
// because that is where the client learns which authorization server to ask.
TEST(OAuthMode, MetadataAtBothPathsWithoutAuthenticationToAnyPage) {
  Server s(oauthOptions(), "fixed-key");
  // A server that got no port would make each request below fail for a reason unrelated to the
  // metadata, so the test stops here.
  ASSERT_NE(s.port(), 0);
  for (const char* path : {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource"}) {
    // The request carries a foreign Origin and no Authorization header, so a 200 shows that
    // neither the Origin rule nor the token check applies to this path.
    const auto a = s.ask(get(path, {"Origin: https://app.example.org"}));
    ASSERT_EQ(a.status, 200) << path << a.body;
    EXPECT_EQ(a.header("content-type"), "application/json") << path;
    EXPECT_EQ(a.header("access-control-allow-origin"), "*") << path;
    const auto v = a.json();
    ASSERT_TRUE(v.is_object()) << a.body;
    EXPECT_EQ(v.at("resource"), bj::value("http://127.0.0.1/mcp"));
    EXPECT_EQ(v.at("authorization_servers"), bj::parse(R"(["https://login.example.com"])"));
    // The order is read, write, delete. The first is the name configured in oauthOptions and the
    // other two are the defaults.
    EXPECT_EQ(v.at("scopes_supported"), bj::parse(R"(["cms.read","dorivane:write","dorivane:delete"])"));
    EXPECT_EQ(v.at("bearer_methods_supported"), bj::parse(R"(["header"])"));
    EXPECT_TRUE(v.at("resource_name").is_string());
  }
  // A browser's preflight is answered for any page too.
  const auto pre = s.ask(
      "OPTIONS /.well-known/oauth-protected-resource/mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: "
      "https://app.example.org\r\nAccess-Control-Request-Method: GET\r\n\r\n");
  // The preflight gets 204, and the allow-origin header has to be present here as well, or a
  // browser would not send the GET that follows.
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header("access-control-allow-origin"), "*");
  // The Host rule still holds, and /mcp keeps the Origin rule.
  EXPECT_EQ(s.ask("GET /.well-known/oauth-protected-resource HTTP/1.1\r\nHost: evil.example\r\n\r\n").status, 403);
  // This request has no token either, yet it gets 403 and not 401: the Origin check comes before
  // the token check. The next line sends it without the foreign Origin and gets the 401.
  EXPECT_EQ(s.ask(post(dated("ping"), datedHeaders({"Origin: https://app.example.org"}))).status, 403);
  EXPECT_EQ(s.ask(post(dated("ping"), datedHeaders())).status, 401);
  // The path exists but does not take POST, hence 405 and not 404.
  EXPECT_EQ(s.ask("POST /.well-known/oauth-protected-resource HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                  "0\r\n\r\n")
                .status,
            405);
}

// Without the OAuth mode there is no authorization server to announce, so both paths must be
// absent rather than answer with empty metadata.
TEST(OAuthMode, OtherModesServeNoMetadata) {
  for (const Auth auth : {Auth::PassThrough, Auth::Open}) {
    Server s(loopbackOptions(auth), "fixed-key");
    EXPECT_EQ(s.ask(get("/.well-known/oauth-protected-resource/mcp")).status, 404);
    EXPECT_EQ(s.ask(get("/.well-known/oauth-protected-resource")).status, 404);
    // A request without a token gets a bare "Bearer" challenge in the pass-through mode, with no
    // pointer to metadata that would answer 404. The open mode asks for no token and so sends no
    // challenge.
    EXPECT_EQ(s.ask(post(dated("ping"))).header("www-authenticate"), auth == Auth::Open ? "" : "Bearer");
  }
}

// The challenge is how a client finds its way from a 401 to the metadata, so its exact text is
// checked for a missing token, another scheme and a bad bearer token.
TEST(OAuthMode, UnauthorizedAnswersPointToTheMetadataAndScopes) {
  Server s(oauthOptions(), "fixed-key");
  // Space-separated in the order read, write, delete, with the renamed read scope first, as in the
  // metadata document.
  const std::string scope = R"(scope="cms.read dorivane:write dorivane:delete")";
  const auto none = s.ask(post(dated("tools/list"), datedHeaders()));
  EXPECT_EQ(none.status, 401);
  // No error attribute appears here, because the request offered no bearer token that could be
  // wrong.
  EXPECT_EQ(none.header("www-authenticate"),
            std::string("Bearer resource_metadata=\"") + kMetadataUrl + "\", " + scope);
  const auto basic = s.ask(post(dated("tools/list"), datedHeaders({"Authorization: Basic dTpw"})));
  EXPECT_EQ(basic.status, 401);
  // Credentials of another scheme count as no bearer token at all, so the challenge is the same as
  // for a request without any.
  EXPECT_EQ(basic.header("www-authenticate"), none.header("www-authenticate"));
  const auto given = s.ask(post(dated("tools/list"), datedHeaders({"Authorization: Bearer not-a-token"})));
  EXPECT_EQ(given.status, 401);
  // Now a bearer token was offered and refused, so error="invalid_token" comes first. The metadata
  // pointer and the scopes follow unchanged.
  EXPECT_EQ(given.header("www-authenticate"),
            std::string("Bearer error=\"invalid_token\", resource_metadata=\"") + kMetadataUrl + "\", " + scope);
  EXPECT_TRUE(s.instance().requests().empty());
}

// An authorization server on loopback (a fake instance answering its
// metadata, key set and introspection), reached through the API client as
// the program reaches it, on a loop of the client's own.
class Issuer {
 public:
  // Two signing keys exist from the start but only rsa, with kid "k1", is in the published set.
  // Tokens signed by next, with kid "k2", stand for a key the server does not know until publish
  // adds it.
  Issuer() : rsa(oauth_forge::Signer::make("RS256", "k1")), next(oauth_forge::Signer::make("ES256", "k2")) {
    jwks_ = oauth_forge::jwks({&rsa});
    // The handler holds a pointer to this object. The mutex and atomic members already rule out
    // copying or moving it, so the pointer stays right for the object's lifetime.
    server.respond([this](const testing_support::Recorded& r) {
      testing_support::Reply reply;
      if (r.path == "/.well-known/oauth-authorization-server") {
        ++metadataFetches;
        // The document is built for each request from url(), so the issuer it names matches the
        // iss claim of tokenClaims and the issuer set in issuerOptions. This answer does not
        // depend on down; discovery works even while the keys and introspection fail.
        reply.body = bj::serialize(bj::object{{"issuer", url()}, {"jwks_uri", url() + "/jwks"}});
      } else if (r.path == "/jwks") {
        ++keyFetches;
        // The test may call publish while a request is being answered, so the key set is read
        // under the same lock that publish takes.
        std::lock_guard lock(mu_);
        reply.body = jwks_;
        // The counter has grown already, so a failed fetch counts as a fetch too.
        if (down) reply.status = 503;
      } else if (r.path == "/introspect") {
        ++introspections;
        // The credentials are expected in the form body, in this order and with these values;
        // issuerOptions has to set the same id and secret.
        const bool authenticated = r.body.find("client_id=rs&client_secret=rs-secret") != std::string::npos;
        // The token must be the first field. The "&" closes its value, so "opaque-good2" would not
        // pass for "opaque-good".
        const bool good = r.body.find("token=opaque-good&") == 0;
        // The full, valid claims are returned even for an inactive token, so a refusal has to come
        // from the active flag and not from a claim that is missing.
        auto answer = tokenClaims();
        answer["active"] = authenticated && good;
        reply.body = bj::serialize(answer);
        if (down) reply.status = 503;
      } else {
        reply.status = 404;
      }
      return reply;
    });
    fetcher_ = dorivane::client::NewClient("", "", {});
  }

  std::string url() { return server.url(); }
  // Adapts the API client to the server's fetch hook: an empty form means a GET, anything else a
  // form-encoded POST.
  dorivane::http::Fetch fetch() {
    // The shared pointer is copied into the function, so the client lives as long as the options
    // or the server keep the hook, independent of this object's own copy.
    return [c = fetcher_](std::string target, std::string form,
                          std::function<void(dorivane::Result<std::pair<int, std::string>>)> done) {
      // Worked out before the call, because form is moved away in the same argument list that
      // needs the answer.
      const bool isPost = !form.empty();
      c->DoAnonymous({}, isPost ? "POST" : "GET", target, nullptr, std::move(form),
                     isPost ? "application/x-www-form-urlencoded" : "",
                     [done = std::move(done)](dorivane::Result<dorivane::client::Response> r) {
                       // Only a failure to get a response is passed on as an error. A 503 from the
                       // issuer arrives as an ordinary pair of status and body, and the caller
                       // must look at the status.
                       if (!r) return done(std::unexpected(r.error()));
                       done(std::pair<int, std::string>(r->Status, r->Body));
                     });
    };
  }
  // Replaces the whole set rather than adding to it, so a key that should remain valid has to be
  // named again.
  void publish(std::initializer_list<const oauth_forge::Signer*> keys) {
    std::lock_guard lock(mu_);
    jwks_ = oauth_forge::jwks(keys);
  }

  // The running server judges tokens by real time, so the claims are built from the system clock
  // and not from a fixed moment.
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Claims that pass every check under issuerOptions: the audience is its resource and the scopes
  // are the default names. The lifetime is 300 seconds from the call. Tests change one claim at a
  // time from here.
  bj::object tokenClaims() {
    return bj::object{{"iss", url()},
                      {"sub", "user-17"},
                      {"client_id", "app-3"},
                      {"aud", "http://127.0.0.1/mcp"},
                      {"scope", "dorivane:read dorivane:write dorivane:delete"},
                      {"iat", now()},
                      {"exp", now() + 300}};
  }

  testing_support::FakeInstance server;
  oauth_forge::Signer rsa;
  oauth_forge::Signer next;  // not published at first
  // Counters let the tests prove what is cached. They are atomic because the handler raises them
  // while the test reads them.
  std::atomic<int> metadataFetches{0}, keyFetches{0}, introspections{0};
  // While set, the key set and introspection answer 503.
  std::atomic<bool> down{false};

 private:
  // Guards jwks_, which the constructor's handler reads and publish replaces.
  std::mutex mu_;
  std::string jwks_;
  std::shared_ptr<dorivane::client::Client> fetcher_;
};

// Both ways of checking are configured: JWTs through the issuer's key set and opaque tokens
// through introspection. The tests declare the Issuer before the Server, so the Server is
// destroyed first and does not outlive the issuer it asks.
dorivane::http::Options issuerOptions(Issuer& issuer) {
  auto o = loopbackOptions(Auth::OAuth);
  o.oauth.issuer = issuer.url();
  o.oauth.resource = "http://127.0.0.1/mcp";
  o.oauth.introspection = issuer.url() + "/introspect";
  o.oauth.clientId = "rs";
  o.oauth.clientSecret = "rs-secret";
  o.fetch = issuer.fetch();
  return o;
}

// A call that needs the read scope; kWriteCall below needs the write scope. The pair lets a test
// choose which scope is missing.
const std::string kCall = dated("tools/call", R"({"name":"get_article","arguments":{"id":7}})");
const std::string kWriteCall = dated("tools/call", R"({"name":"create_article","arguments":{"title":"t"}})");

// Gives a whole header line, ready for the header list of post.
std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }

// Each bad token is refused with its status and a challenge, and the fake CMS must have seen no
// request by then. The good tokens come afterwards, so an empty request list can be checked in
// between.
TEST(OAuthMode, BadTokensGetTheirStatusAndNothingReachesTheCms) {
  Issuer issuer;
  Server s(issuerOptions(issuer), "fixed-key");
  s.instance().respond([](const testing_support::Recorded&) {
    testing_support::Reply r;
    r.body = R"({"id":7})";
    return r;
  });
  const auto& rsa = issuer.rsa;
  // Starts from fresh valid claims each time, so the named claim is the one thing wrong with the
  // token.
  const auto with = [&](const char* name, bj::value v) {
    auto c = issuer.tokenClaims();
    c[name] = std::move(v);
    return c;
  };
  const auto without = [&](const char* name) {
    auto c = issuer.tokenClaims();
    c.erase(name);
    return c;
  };
  const std::string good = rsa.token(issuer.tokenClaims());
  std::string flipped = good;
  // Changes the third character of the signature to another letter of the same alphabet: 'A'
  // becomes 'B', anything else becomes 'A'. The text still decodes, so it is the signature check
  // that must refuse it. The last character would be a poor choice, since some of its bits may be
  // padding.
  flipped[flipped.rfind('.') + 3] = flipped[flipped.rfind('.') + 3] == 'A' ? 'B' : 'A';
  struct Case {
    const char* label;
    std::vector<std::string> headers;
    int status;
    // A reference to one of the two namespace-level strings, which outlive the table, so copying a
    // row into the vector leaves it valid. Rows that name no body use the read call.
    const std::string& body = kCall;
  };
  const std::vector<Case> cases = {
      {"no token", {}, 401},
      {"wrong scheme", {"Authorization: Basic dTpw"}, 401},
      {"malformed JWT", {bearer("a.b.c")}, 401},
      {"bad signature", {bearer(flipped)}, 401},
      {"alg none",
       {bearer(dorivane::http::oauth::base64urlEncode(R"({"alg":"none"})") + "." +
               dorivane::http::oauth::base64urlEncode(bj::serialize(issuer.tokenClaims())) + ".")},
       401},
      {"HS256 with the public key",
       {bearer(
           oauth_forge::hmacToken(bj::object{{"alg", "HS256"}, {"kid", "k1"}}, issuer.tokenClaims(), rsa.publicDer()))},
       401},
      {"unknown kid", {bearer(issuer.next.token(issuer.tokenClaims()))}, 401},
      {"wrong iss", {bearer(rsa.token(with("iss", "http://127.0.0.1:1")))}, 401},
      {"wrong aud", {bearer(rsa.token(with("aud", "http://127.0.0.1/other")))}, 401},
      {"no aud", {bearer(rsa.token(without("aud")))}, 401},
      {"expired", {bearer(rsa.token(with("exp", Issuer::now() - 3600)))}, 401},
      {"nbf in the future", {bearer(rsa.token(with("nbf", Issuer::now() + 3600)))}, 401},
      {"a token of another resource", {bearer(rsa.token(with("aud", "https://mcp.example.com/mcp")))}, 401},
      {"revoked (introspection says inactive)", {bearer("opaque-revoked")}, 401},
      {"read scope on a write tool", {bearer(rsa.token(with("scope", "dorivane:read")))}, 403, kWriteCall},
      {"a 16 KiB token", {bearer(std::string(16384, 'a'))}, 401},
  };
  for (const auto& c : cases) {
    const auto a = s.ask(post(c.body, datedHeaders(c.headers)));
    EXPECT_EQ(a.status, c.status) << c.label << ": " << a.body;
    const auto challenge = a.header("www-authenticate");
    // Every row must carry the metadata pointer, the 403 as much as the 401s.
    EXPECT_NE(challenge.find("resource_metadata=\"http://127.0.0.1/.well-known/oauth-protected-resource/mcp\""),
              std::string::npos)
        << c.label << ": " << challenge;
    // A valid token with too little scope is 403, not 401, and its challenge names only the scope
    // this call needs, not the full list.
    if (c.status == 403) {
      EXPECT_EQ(challenge.find("Bearer error=\"insufficient_scope\", scope=\"dorivane:write\""), 0u)
          << c.label << ": " << challenge;
    }
  }
  EXPECT_TRUE(s.instance().requests().empty());
  // Discovery once; the key set fetched at the first token and again for the
  // unknown kid, not for every token after.
  EXPECT_EQ(issuer.metadataFetches.load(), 1);
  EXPECT_EQ(issuer.keyFetches.load(), 2);

  // A valid JWT and a valid opaque token reach the CMS with the server's key.
  for (const std::string& token : {good, std::string("opaque-good")}) {
    const auto a = s.ask(post(kCall, datedHeaders({bearer(token)})));
    ASSERT_EQ(a.status, 200) << a.body;
  }
  const auto reqs = s.instance().requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The caller's token stops at this server. The CMS sees the server's own key in its place.
  for (const auto& r : reqs) EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer fixed-key");
  // Verified tokens are not checked again, nor is a token introspection
  // refused a moment ago: no fetch for their next calls.
  const int introspected = issuer.introspections.load();
  for (const std::string& token : {good, std::string("opaque-good")})
    EXPECT_EQ(s.ask(post(kCall, datedHeaders({bearer(token)}))).status, 200);
  EXPECT_EQ(s.ask(post(kCall, datedHeaders({bearer("opaque-revoked")}))).status, 401);
  EXPECT_EQ(issuer.introspections.load(), introspected);
  EXPECT_EQ(issuer.keyFetches.load(), 2);
}

TEST(OAuthMode, KeysRotatedInAreFetchedAndAnUnreachableIssuerIs503) {
  Issuer issuer;
  Server s(issuerOptions(issuer), "fixed-key");
  // The issuer down before any key is known: 503, never a pass.
  issuer.down = true;
  const auto claims = issuer.tokenClaims();
  const auto a = s.ask(post(kCall, datedHeaders({bearer(issuer.rsa.token(claims))})));
  // 503 tells the client that the token could not be judged. A 401 would tell it to throw away a
  // token that may be good.
  EXPECT_EQ(a.status, 503) << a.body;
  EXPECT_EQ(s.ask(post(kCall, datedHeaders({bearer("opaque-good")}))).status, 503);
  // Back up: the same token passes; a key rotated in is fetched for its kid.
  issuer.down = false;
  // The failure must not be remembered against the token: the claims are the same and RS256
  // signatures are deterministic, so this is the very token that got 503 above.
  EXPECT_EQ(s.ask(post(dated("tools/list"), datedHeaders({bearer(issuer.rsa.token(claims))}))).status, 200);
  // The old key stays in the set beside the new one, as in a rotation that leaves running tokens
  // valid.
  issuer.publish({&issuer.rsa, &issuer.next});
  // The key set the server holds knows "k1" but not "k2", so the unknown kid has to trigger
  // another fetch before the token can pass.
  EXPECT_EQ(s.ask(post(dated("tools/list"), datedHeaders({bearer(issuer.next.token(claims))}))).status, 200);
  EXPECT_TRUE(s.instance().requests().empty());
}

// Collects the names from a list answer. An answer without a result, such as an error, gives an
// empty list, so a test that expects tools asserts first that the list is not empty.
std::vector<std::string> names(const Answer& a, const char* member) {
  std::vector<std::string> out;
  const auto v = a.json();
  if (!v.is_object() || !v.as_object().contains("result")) return out;
  for (const auto& item : v.at("result").at(member).as_array()) out.emplace_back(item.at("name").as_string());
  return out;
}

TEST(OAuthMode, ScopesDecideWhatEachCallerSeesAndMayCall) {
  Issuer issuer;
  Server s(issuerOptions(issuer), "fixed-key");
  s.instance().respond([](const testing_support::Recorded&) {
    testing_support::Reply r;
    r.body = R"({"id":7})";
    return r;
  });
  // Builds a whole header line for a token that differs from the valid one in its scope claim
  // alone.
  const auto tokenWith = [&](const char* scope) {
    auto c = issuer.tokenClaims();
    c["scope"] = scope;
    return bearer(issuer.rsa.token(c));
  };
  const std::string all = tokenWith("dorivane:read dorivane:write dorivane:delete");
  const std::string read = tokenWith("dorivane:read");
  const std::string write = tokenWith("dorivane:write");
  // A valid token whose scope means nothing to this server: the caller is authenticated but
  // granted nothing.
  const std::string none = tokenWith("openid");

  const auto allTools = names(s.ask(post(dated("tools/list"), datedHeaders({all}))), "tools");
  const auto readTools = names(s.ask(post(dated("tools/list"), datedHeaders({read}))), "tools");
  const auto writeTools = names(s.ask(post(dated("tools/list"), datedHeaders({write}))), "tools");
  ASSERT_FALSE(readTools.empty());
  ASSERT_FALSE(writeTools.empty());
  // The sums match because the scopes do not include one another: write alone does not show the
  // reading tools. If it did, a tool would be counted twice.
  EXPECT_EQ(readTools.size() + writeTools.size(), allTools.size());  // no deleting tool without -allow-destructive
  EXPECT_NE(std::find(readTools.begin(), readTools.end(), "get_article"), readTools.end());
  EXPECT_EQ(std::find(readTools.begin(), readTools.end(), "create_article"), readTools.end());
  EXPECT_NE(std::find(writeTools.begin(), writeTools.end(), "create_article"), writeTools.end());
  EXPECT_TRUE(names(s.ask(post(dated("tools/list"), datedHeaders({none}))), "tools").empty());
  // Prompts need write; the documentation resource needs read.
  EXPECT_TRUE(names(s.ask(post(dated("prompts/list"), datedHeaders({read}))), "prompts").empty());
  EXPECT_FALSE(names(s.ask(post(dated("prompts/list"), datedHeaders({write}))), "prompts").empty());
  const auto discover = [&](const std::string& auth) {
    return s.ask(post(dated("server/discover"), datedHeaders({auth}))).json().at("result").at("capabilities");
  };
  // A capability is announced only when the caller's scopes reach something behind it, so a client
  // does not ask for lists that would be empty.
  EXPECT_TRUE(discover(all).as_object().contains("prompts"));
  EXPECT_FALSE(discover(read).as_object().contains("prompts"));
  EXPECT_TRUE(discover(read).as_object().contains("tools"));
  EXPECT_FALSE(discover(none).as_object().contains("tools"));
  EXPECT_FALSE(discover(write).as_object().contains("resources"));
  // What a caller's grants cut down is for that caller's cache alone.
  for (const char* method : {"tools/list", "prompts/list", "resources/list", "server/discover"})
    EXPECT_EQ(s.ask(post(dated(method), datedHeaders({read}))).json().at("result").at("cacheScope"),
              bj::value("private"))
        << method;

  // A call beyond the scopes: 403 with the scope it needs, for tools,
  // prompts and the resource alike; nothing reaches the CMS.
  struct Case {
    std::string body;
    std::string auth;
    std::string scope;
  };
  // Taken from the live list, so the test does not depend on a particular prompt. The at(0) throws
  // if the list is empty.
  const std::string promptName = names(s.ask(post(dated("prompts/list"), datedHeaders({write}))), "prompts").at(0);
  const std::string resourceUri = std::string(s.ask(post(dated("resources/list"), datedHeaders({read})))
                                                  .json()
                                                  .at("result")
                                                  .at("resources")
                                                  .at(0)
                                                  .at("uri")
                                                  .as_string());
  // Each call is paired with a token that holds the other scope, so the refusal is about the scope
  // and not about the token.
  for (const auto& c : std::vector<Case>{
           {kWriteCall, read, "dorivane:write"},
           {kCall, write, "dorivane:read"},
           {dated("prompts/get", R"({"name":")" + promptName + R"("})"), read, "dorivane:write"},
           {dated("resources/read", R"({"uri":")" + resourceUri + R"("})"), write, "dorivane:read"},
       }) {
    const auto a = s.ask(post(c.body, datedHeaders({c.auth})));
    EXPECT_EQ(a.status, 403) << c.body << a.body;
    EXPECT_EQ(a.header("www-authenticate"), "Bearer error=\"insufficient_scope\", scope=\"" + c.scope +
                                                "\", resource_metadata=\"" + kMetadataUrl + "\"")
        << c.body;
    // The missing scope is also given in the JSON error, for clients that do not see the HTTP
    // headers.
    EXPECT_EQ(a.json().at("error").at("data").at("scope"), bj::value(c.scope)) << a.body;
  }
  EXPECT_TRUE(s.instance().requests().empty());
  EXPECT_EQ(s.ask(post(kCall, datedHeaders({read}))).status, 200);
  // Exactly one request: the permitted call above reached the CMS and none of the refused ones
  // did.
  EXPECT_EQ(s.instance().requests().size(), 1u);
}

// A session belongs to the subject and client of the token that opened it, not to the token
// itself.
TEST(OAuthMode, SessionsAreBoundToWhomTheTokenSpeaksFor) {
  Issuer issuer;
  Server s(issuerOptions(issuer), "fixed-key");
  auto claims = issuer.tokenClaims();
  const std::string first = bearer(issuer.rsa.token(claims));
  const auto opened = s.ask(post(initialize("2025-06-18"), {first}));
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string sid = "Mcp-Session-Id: " + opened.header("mcp-session-id");
  // A refreshed token of the same user and client keeps the session.
  claims["exp"] = Issuer::now() + 600;
  // Together with the later expiry, this makes a different token for the same user and client.
  claims["jti"] = "refreshed";
  const std::string refreshed = bearer(issuer.rsa.token(claims));
  // If both tokens were equal, the next check would prove nothing about refreshing.
  ASSERT_NE(refreshed, first);
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  EXPECT_EQ(s.ask(post(list, {refreshed, sid, "MCP-Protocol-Version: 2025-06-18"})).status, 200);
  // Another user's, or the same user's through another client: not found.
  for (const auto& [name, value] : {std::pair{"sub", "user-18"}, std::pair{"client_id", "app-4"}}) {
    // Only the subject or only the client changes, so each of the two is shown to matter by
    // itself.
    auto other = claims;
    other[name] = value;
    // The token is valid, so this is not a 401. The session is reported as not found, which does
    // not reveal that it exists for someone else.
    EXPECT_EQ(s.ask(post(list, {bearer(issuer.rsa.token(other)), sid, "MCP-Protocol-Version: 2025-06-18"})).status, 404)
        << name;
  }
  // The access log names the subject, never the token.
  bool named = false;
  for (const auto& line : s.log()) {
    // The first 22 characters are "Authorization: Bearer "; cutting them off searches for the bare
    // token, which a log line could hold without the header name.
    EXPECT_EQ(line.find(refreshed.substr(22)), std::string::npos) << line;
    named = named || line.ends_with(" sub=user-17");
  }
  EXPECT_TRUE(named);
}

}  // namespace
