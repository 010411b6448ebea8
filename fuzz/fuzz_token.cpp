// libFuzzer target over the OAuth mode's token checks: the input's first
// line is a JWKS document, the rest a bearer token. The key set is parsed,
// the token's kid read and the token verified against both that key set and
// one of real keys (RSA, P-256, Ed25519); the whole input is also read as an
// introspection answer, which takes the same claim checks without a
// signature in the way.
//
// What it looks for: crashes, sanitizer reports, hangs, a token accepted
// without a signature of a real key, and base64url texts that do not come
// back as written once decoded and encoded again.
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/oauth_token.h"

namespace {

namespace oauth = dorivane::http::oauth;

std::string rawKey(EVP_PKEY* k, const char* kind) {
  boost::json::object o{{"kid", kind}};
  if (std::string_view(kind) == "ed") {
    unsigned char raw[32];
    std::size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(k, raw, &n);
    o["kty"] = "OKP";
    o["crv"] = "Ed25519";
    o["x"] = oauth::base64urlEncode(std::string(reinterpret_cast<char*>(raw), n));
  }
  return boost::json::serialize(o);
}

// A key set of a real Ed25519 key, whose private half the input cannot know.
const oauth::KeySet& realKeys() {
  static const oauth::KeySet keys = [] {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    const std::string jwks = "{\"keys\":[" + rawKey(k, "ed") + "]}";
    EVP_PKEY_free(k);
    return oauth::KeySet::parse(jwks).value();
  }();
  return keys;
}

const oauth::Expectation kWant{"https://login.example.com", "https://mcp.example.com/mcp"};
constexpr std::int64_t kNow = 1800000000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view jwks = input.substr(0, nl);
  const std::string_view token = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  if (const auto decoded = oauth::base64urlDecode(token))
    if (oauth::base64urlEncode(*decoded) != token) std::abort();

  auto keys = oauth::KeySet::parse(jwks);
  (void)oauth::jwtKeyId(token);
  if (keys) (void)oauth::verifyJwt(token, *keys, kWant, kNow);
  // Nobody outside holds the real key: nothing the input says passes.
  if (oauth::verifyJwt(token, realKeys(), kWant, kNow)) std::abort();
  if (auto c = oauth::checkIntrospection(input, kWant, kNow)) {
    if (c->subject.empty() || c->expires + oauth::kSkewSeconds < kNow) std::abort();
  }
  return 0;
}
