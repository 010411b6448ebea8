// The OAuth mode's token checks without I/O: JWTs of each accepted
// algorithm, the table of bad tokens (each refused, and why), key sets, and
// introspection answers.
#include <gtest/gtest.h>

#include "oauth_forge.h"

namespace {

namespace oauth = dorivane::http::oauth;
namespace bj = boost::json;
using oauth_forge::Signer;

// The checks take the time as an argument, so a fixed moment makes every limit below exact and the
// results the same on any day.
constexpr std::int64_t kNow = 1800000000;
// The issuer and the resource that each token or introspection answer is measured against.
const oauth::Expectation kWant{"https://login.example.com", "https://mcp.example.com/mcp"};

// Claims valid at kNow: issued 10 seconds before, expiring 300 seconds after. The delete scope is
// left out so that a test can see hasScope say no.
bj::object claims() {
  return bj::object{{"iss", kWant.issuer},
                    {"sub", "user-17"},
                    {"client_id", "app-3"},
                    {"aud", kWant.resource},
                    {"scope", "dorivane:read dorivane:write"},
                    {"iat", kNow - 10},
                    {"exp", kNow + 300}};
}

TEST(OAuthToken, Base64urlIsStrict) {
  EXPECT_EQ(oauth::base64urlDecode("aGVsbG8"), "hello");
  EXPECT_EQ(oauth::base64urlDecode(""), "");
  // The three characters stand for 62, 63 and 60, or 111110 111111 111100 in bits: the bytes fb
  // and ff, with two zero bits left over.
  EXPECT_EQ(oauth::base64urlDecode("-_8"), "\xfb\xff");
  EXPECT_FALSE(oauth::base64urlDecode("aGVsbG8="));  // padding
  EXPECT_FALSE(oauth::base64urlDecode("aGVs bG8"));
  EXPECT_FALSE(oauth::base64urlDecode("+/8"));      // the other alphabet
  EXPECT_FALSE(oauth::base64urlDecode("a"));        // no whole byte
  // Seven characters hold 42 bits, two more than five bytes need. The final "9" is 61, or 111101,
  // so the spare bits are 01; the "8" of the accepted form ends in 00. Refusing this keeps one
  // spelling for each value.
  EXPECT_FALSE(oauth::base64urlDecode("aGVsbG9"));  // bits left over that are not zero
  for (const std::string s : {"", "a", "ab", "abc", "\x00\xff\x10 x"})
    EXPECT_EQ(oauth::base64urlDecode(oauth::base64urlEncode(s)), s);
}

// Each key goes through a published set and back through the parser before it verifies anything,
// so key parsing is covered for each algorithm too.
TEST(OAuthToken, EachAlgorithmVerifiesWithItsKey) {
  for (const char* alg : {"RS256", "PS256", "ES256", "EdDSA"}) {
    const Signer s = Signer::make(alg, std::string("k-") + alg);
    const auto keys = oauth::KeySet::parse(oauth_forge::jwks({&s}));
    ASSERT_TRUE(keys) << alg << ": " << keys.error().message;
    ASSERT_EQ(keys->size(), 1u) << alg;
    // The typ of an access token is accepted here; the table of bad tokens has the typ of an ID
    // token refused.
    bj::object at{{"typ", "at+jwt"}};
    const auto c = oauth::verifyJwt(s.token(claims(), at), *keys, kWant, kNow);
    ASSERT_TRUE(c) << alg << ": " << c.error().message;
    EXPECT_EQ(c->subject, "user-17");
    EXPECT_EQ(c->clientId, "app-3");
    EXPECT_EQ(c->issuer, kWant.issuer);
    EXPECT_EQ(c->expires, kNow + 300);
    EXPECT_TRUE(c->hasScope("dorivane:write"));
    EXPECT_FALSE(c->hasScope("dorivane:delete"));
    // The key id is read from the token alone, without a key set, so a caller can learn which key
    // to look for before verifying.
    EXPECT_EQ(oauth::jwtKeyId(s.token(claims())).value(), std::string("k-") + alg);
  }
}

// Each row breaks one thing and names the reason expected, so a token refused for the wrong reason
// fails the test. The limits are tried from both sides: a time claim 61 seconds off is refused and
// one 59 seconds off passes.
TEST(OAuthToken, BadTokensAreRefusedWithWhy) {
  const Signer rsa = Signer::make("RS256", "main");
  const Signer other = Signer::make("RS256", "main");  // the same kid, another key
  const Signer ec = Signer::make("ES256", "ec");
  // The set holds rsa and ec; other is left out, so its tokens name a known kid but carry a
  // signature the known key did not make.
  const auto keys = oauth::KeySet::parse(oauth_forge::jwks({&rsa, &ec})).value();
  const auto with = [](const char* name, bj::value v) {
    auto c = claims();
    c[name] = std::move(v);
    return c;
  };
  const auto without = [](const char* name) {
    auto c = claims();
    c.erase(name);
    return c;
  };
  const std::string good = rsa.token(claims());
  const auto dot = good.rfind('.');
  std::string flipped = good;
  // The fifth character of the signature is swapped for another valid one, so the token still
  // decodes and fails at the signature itself.
  flipped[dot + 5] = flipped[dot + 5] == 'A' ? 'B' : 'A';
  // The token ends in a dot with an empty third part, so the row that appends "AAAA" gives it a
  // signature.
  const std::string unsignedToken =
      oauth::base64urlEncode(R"({"alg":"none"})") + "." + oauth::base64urlEncode(bj::serialize(claims())) + ".";
  struct Case {
    const char* label;
    std::string token;
    const char* why;
  };
  // A kid is not enough to select a key: the row with an RS256 header and the kid "ec" finds no
  // key, because that key is for ES256. The last row pads the claims with kMaxToken characters,
  // which puts the whole token over the limit.
  const std::vector<Case> cases = {
      {"malformed: one part", "abc", "not a JWT"},
      {"malformed: four parts", "a.b.c.d", "not a JWT"},
      {"malformed: header not base64url", "a*b." + good.substr(good.find('.') + 1), "header is not base64url"},
      {"malformed: header not JSON", oauth::base64urlEncode("{x") + ".e30.AAAA", "header is not a JSON object"},
      {"malformed: no alg", oauth::base64urlEncode("{}") + ".e30.AAAA", "names no algorithm"},
      {"bad signature", flipped, "signature does not hold"},
      {"signed by another key of the same kid", other.token(claims()), "signature does not hold"},
      {"alg none", unsignedToken, "algorithm is not accepted"},
      {"alg none with a signature", unsignedToken + "AAAA", "algorithm is not accepted"},
      {"HS256 with the public key as secret",
       oauth_forge::hmacToken(bj::object{{"alg", "HS256"}, {"kid", "main"}}, claims(), rsa.publicDer()),
       "algorithm is not accepted"},
      {"RS256 header on the EC key", rsa.token(claims(), bj::object{{"kid", "ec"}}), "key is not in"},
      {"unknown kid", rsa.token(claims(), bj::object{{"kid", "gone"}}), "key is not in"},
      {"critical extension", rsa.token(claims(), bj::object{{"crit", bj::array{"x"}}, {"x", 1}}), "critical"},
      {"typ of an ID token", rsa.token(claims(), bj::object{{"typ", "id+jwt"}}), "typ"},
      {"wrong iss", rsa.token(with("iss", "https://login.example.com/")), "another issuer"},
      {"no iss", rsa.token(without("iss")), "another issuer"},
      {"wrong aud", rsa.token(with("aud", "https://other.example.com/mcp")), "not meant for this resource"},
      {"no aud", rsa.token(without("aud")), "not meant for this resource"},
      {"no aud but a resource claim", rsa.token([&] {
         // In a JWT the resource claim does not stand in for aud. An introspection answer is
         // treated differently, as the last test shows.
         auto c = without("aud");
         c["resource"] = kWant.resource;
         return c;
       }()),
       "not meant for this resource"},
      {"aud of another path", rsa.token(with("aud", "https://mcp.example.com/mcp/x")), "not meant for this resource"},
      {"aud not a string", rsa.token(with("aud", 5)), "not meant for this resource"},
      {"no exp", rsa.token(without("exp")), "no expiry"},
      {"exp a string", rsa.token(with("exp", "soon")), "exp is not a number"},
      {"expired beyond the skew", rsa.token(with("exp", kNow - 61)), "expired"},
      {"nbf beyond the skew", rsa.token(with("nbf", kNow + 61)), "not valid yet"},
      {"iat beyond the skew", rsa.token(with("iat", kNow + 61)), "issued in the future"},
      {"no subject", rsa.token([&] {
         // Both claims have to go, because either could name who the token speaks for; a token
         // without client_id alone passes below.
         auto c = without("sub");
         c.erase("client_id");
         return c;
       }()),
       "names no subject"},
      {"claims not an object",
       rsa.token(bj::object{}).substr(0, 0) +
           [&] {
             // Put together by hand because the claims here are an array, while token() is given
             // an object. The signature is genuine, so the refusal comes from the claims.
             const std::string input =
                 oauth::base64urlEncode(R"({"alg":"RS256","kid":"main"})") + "." + oauth::base64urlEncode("[1]");
             return input + "." + oauth::base64urlEncode(rsa.sign(input));
           }(),
       "claims are not a JSON object"},
      {"too long", rsa.token(with("pad", bj::string(std::string(oauth::kMaxToken, 'x')))), "too long"},
  };
  for (const auto& c : cases) {
    const auto r = oauth::verifyJwt(c.token, keys, kWant, kNow);
    ASSERT_FALSE(r) << c.label;
    EXPECT_NE(r.error().message.find(c.why), std::string::npos) << c.label << ": " << r.error().message;
  }
  // Within the skew, and the tolerated forms, pass.
  for (const auto& ok : {with("exp", kNow - 59), with("nbf", kNow + 59), with("iat", kNow + 59),
                         with("aud", bj::array{"https://x.example", "https://mcp.example.com/mcp/"}),
                         with("exp", static_cast<double>(kNow) + 0.5), without("client_id")})
    EXPECT_TRUE(oauth::verifyJwt(rsa.token(ok), keys, kWant, kNow)) << bj::serialize(ok);
  // A token without kid is checked against the keys of its algorithm.
  const std::string noKid = [&] {
    // The header names an algorithm but no kid. The set has one ES256 key, and the signature holds
    // under it.
    const std::string input =
        oauth::base64urlEncode(R"({"alg":"ES256"})") + "." + oauth::base64urlEncode(bj::serialize(claims()));
    return input + "." + oauth::base64urlEncode(ec.sign(input));
  }();
  EXPECT_TRUE(oauth::verifyJwt(noKid, keys, kWant, kNow));
  // A missing kid is not an error; it gives an empty string.
  EXPECT_EQ(oauth::jwtKeyId(noKid).value(), "");
}

TEST(OAuthToken, KeySetsKeepOnlyUsableSigningKeys) {
  const Signer rsa = Signer::make("RS256", "r");
  const Signer ed = Signer::make("EdDSA", "e");
  auto doc = bj::parse(oauth_forge::jwks({&rsa, &ed})).as_object();
  // A reference into doc, so the keys appended below are part of what is serialized afterwards.
  auto& keys = doc["keys"].as_array();
  auto enc = rsa.jwk();
  // Each unusable key gets a kid of its own, so that hasKid can tell which ones were dropped.
  enc["use"] = "enc";
  enc["kid"] = "enc";
  keys.push_back(enc);
  auto hmac = bj::object{{"kty", "oct"}, {"kid", "h"}, {"k", "c2VjcmV0"}};
  keys.push_back(hmac);
  auto small = rsa.jwk();
  small["kid"] = "small";
  // 128 bytes of 8 bits; the first byte, c1, has its top bit set, so the modulus is a full 1024
  // bits long.
  small["n"] = oauth::base64urlEncode(std::string(128, '\xc1'));  // 1024 bits
  keys.push_back(small);
  auto offCurve = Signer::make("ES256", "bad").jwk();
  // The x coordinate is kept and y replaced, so the point no longer lies on the curve.
  offCurve["y"] = oauth::base64urlEncode(std::string(32, '\x01'));
  keys.push_back(offCurve);
  auto wrongAlg = ed.jwk();
  wrongAlg["kid"] = "wrong-alg";
  // The key type and the algorithm it claims contradict each other.
  wrongAlg["alg"] = "RS256";
  keys.push_back(wrongAlg);
  keys.push_back(bj::value("not a key"));
  const auto set = oauth::KeySet::parse(bj::serialize(doc));
  ASSERT_TRUE(set);
  // Two of the eight entries remain. A bad entry, even one that is not an object, is skipped and
  // does not spoil the usable keys beside it.
  EXPECT_EQ(set->size(), 2u);
  EXPECT_TRUE(set->hasKid("r"));
  EXPECT_TRUE(set->hasKid("e"));
  for (const char* kid : {"enc", "h", "small", "bad", "wrong-alg"}) EXPECT_FALSE(set->hasKid(kid)) << kid;
  // Here the document itself is wrong, with no array of keys to read, so parsing fails as a whole.
  for (const char* text : {"", "[]", "{}", R"({"keys":{}})", "{\"keys\":[]"}) EXPECT_FALSE(oauth::KeySet::parse(text));
}

// An introspection answer has no signature to check, so it has to say that it is active and then
// pass checks on issuer, audience and expiry.
TEST(OAuthToken, IntrospectionAnswersAreChecked) {
  const auto answer = [](bj::object o) { return bj::serialize(o); };
  auto active = claims();
  active["active"] = true;
  const auto c = oauth::checkIntrospection(answer(active), kWant, kNow);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->subject, "user-17");
  EXPECT_TRUE(c->hasScope("dorivane:read"));
  // Unlike in a JWT, iss may be missing here; if present, it still has to match.
  auto noIss = active;
  noIss.erase("iss");
  auto byResource = active;
  byResource.erase("aud");
  // The resource may be named by resource when aud is absent.
  byResource["resource"] = kWant.resource;
  for (const auto& ok : {noIss, byResource}) EXPECT_TRUE(oauth::checkIntrospection(answer(ok), kWant, kNow));
  // Changes one claim of the active answer; a null value removes the claim instead of setting it
  // to null.
  const auto changed = [&](const char* name, bj::value v) {
    auto o = active;
    if (v.is_null())
      o.erase(name);
    else
      o[name] = std::move(v);
    return answer(o);
  };
  struct Case {
    const char* label;
    std::string body;
    const char* why;
  };
  // Only the boolean true counts as active: the text "true" and a missing member are both refused.
  const std::vector<Case> cases = {
      {"inactive", R"({"active":false})", "not active"},
      {"active as a string", changed("active", "true"), "not active"},
      {"no active", changed("active", nullptr), "not active"},
      {"another issuer", changed("iss", "https://evil.example"), "another issuer"},
      {"another resource", changed("aud", "https://other.example/mcp"), "not meant for this resource"},
      {"no exp", changed("exp", nullptr), "no expiry"},
      {"expired", changed("exp", kNow - 100), "expired"},
      {"not JSON", "<html>", "not a JSON object"},
  };
  for (const auto& k : cases) {
    const auto r = oauth::checkIntrospection(k.body, kWant, kNow);
    ASSERT_FALSE(r) << k.label;
    EXPECT_NE(r.error().message.find(k.why), std::string::npos) << k.label << ": " << r.error().message;
  }
}

}  // namespace
