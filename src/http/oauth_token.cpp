/*
 * Decides whether an access token is acceptable for an expected issuer and resource, and returns
 * its claims or the reason for refusing it. verifyJwt splits the token, reads the header, tries
 * the signature with the keys that fit and only then decodes the claims; checkIntrospection starts
 * from a JSON answer that must say active. Both end in readClaims, so they share the audience,
 * time and subject rules, with two allowances for introspection. The keys come from KeySet::parse,
 * which like verifyJwt calls loadCrypto before anything here goes through detail::crypto().
 */
#include "http/oauth_token.h"

#include "http/crypto_library.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>
#include <boost/json.hpp>
#include <cmath>
#include <limits>

namespace dorivane::http::oauth {

namespace bj = boost::json;

namespace {

constexpr std::size_t kMinRsaBits = 2048;
// The length of x and y in a P-256 key and of r and s in an ES256 signature, which is therefore 64
// bytes long.
constexpr std::size_t kP256Coordinate = 32;
constexpr std::size_t kEd25519Key = 32;

// -1 for a byte outside the base64url alphabet.
int sextet(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '-') return 62;
  if (ch == '_') return 63;
  return -1;
}

// These deleters let the early returns below release what they hold. They go through
// detail::crypto() themselves, so the library must be loaded before such an object exists.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { detail::crypto().EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { detail::crypto().EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { detail::crypto().EVP_PKEY_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { detail::crypto().BN_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { detail::crypto().OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { detail::crypto().OSSL_PARAM_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { detail::crypto().ECDSA_SIG_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Hands the key over to a shared pointer, so copies of a Key or a KeySet use one EVP_PKEY and the
// last of them frees it. The deleter casts back because the void pointer has lost the type.
std::shared_ptr<void> share(Pkey p) {
  return {p.release(), [](void* k) { detail::crypto().EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); }};
}

// A key made from OSSL_PARAMs of `type` ("RSA", "EC"), checked.
Pkey fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  const std::unique_ptr<OSSL_PARAM, ParamFree> params(detail::crypto().OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      detail::crypto().EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || detail::crypto().EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (detail::crypto().EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
  // Owned from here on, so a failed check below frees the key. The public check is a separate
  // step: numbers that could be loaded need not form a valid public key.
  Pkey key(raw);
  const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(
      detail::crypto().EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || detail::crypto().EVP_PKEY_public_check(check.get()) <= 0) return nullptr;
  return key;
}

// A missing member and one that is not a string both give nullopt. readHeader therefore looks at
// typ and kid directly, since there a wrong type must fail while absence is allowed.
std::optional<std::string> member(const bj::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<std::string> decodedMember(const bj::object& o, std::string_view name) {
  const auto v = member(o, name);
  return v ? base64urlDecode(*v) : std::nullopt;
}

Pkey rsaKey(const bj::object& jwk) {
  const auto n = decodedMember(jwk, "n");
  const auto e = decodedMember(jwk, "e");
  if (!n || !e || n->empty() || e->empty() || e->size() > 8) return nullptr;
  const std::unique_ptr<BIGNUM, BnFree> bn(detail::crypto().BN_bin2bn(bytes(*n), static_cast<int>(n->size()), nullptr));
  const std::unique_ptr<BIGNUM, BnFree> be(detail::crypto().BN_bin2bn(bytes(*e), static_cast<int>(e->size()), nullptr));
  // BN_num_bits counts from the highest set bit, so leading zero bytes do not lift a short modulus
  // to 2048 bits. The upper bound limits how costly a check with the key can get.
  if (!bn || !be || static_cast<std::size_t>(detail::crypto().BN_num_bits(bn.get())) < kMinRsaBits ||
      detail::crypto().BN_num_bits(bn.get()) > 16384)
    return nullptr;
  const std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(detail::crypto().OSSL_PARAM_BLD_new());
  // The builder keeps pointers to the numbers and copies them only when fromParams makes the
  // parameters, so bn and be must live until that call. The same holds for point in p256Key.
  if (!bld || detail::crypto().OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) <= 0 ||
      detail::crypto().OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) <= 0)
    return nullptr;
  return fromParams("RSA", bld.get());
}

Pkey p256Key(const bj::object& jwk) {
  const auto x = decodedMember(jwk, "x");
  const auto y = decodedMember(jwk, "y");
  if (!x || !y || x->size() != kP256Coordinate || y->size() != kP256Coordinate) return nullptr;
  // An uncompressed point: the marker byte 4, then x and y, 1 + 32 + 32 = 65 bytes. The exact size
  // test above matters because nothing in the point marks where x ends.
  const std::string point = "\x04" + *x + *y;
  const std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(detail::crypto().OSSL_PARAM_BLD_new());
  if (!bld ||
      detail::crypto().OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) <= 0 ||
      detail::crypto().OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                                        point.size()) <= 0)
    return nullptr;
  return fromParams("EC", bld.get());
}

Pkey ed25519Key(const bj::object& jwk) {
  const auto x = decodedMember(jwk, "x");
  if (!x || x->size() != kEd25519Key) return nullptr;
  // The result is null when OpenSSL refuses the bytes, which KeySet::parse treats like any other
  // unusable key.
  return Pkey(detail::crypto().EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(*x), x->size()));
}

// The comparison is case-sensitive, and a name outside these four gives nullopt. Both the token's
// header and the JWKS pass through here, so a new algorithm also needs a case in keyType and in
// signatureHolds where its setup differs.
std::optional<Alg> algorithm(std::string_view name) {
  if (name == "RS256") return Alg::RS256;
  if (name == "PS256") return Alg::PS256;
  if (name == "ES256") return Alg::ES256;
  if (name == "EdDSA") return Alg::EdDSA;
  return std::nullopt;
}

Key::Type keyType(Alg a) {
  switch (a) {
    case Alg::RS256:
    case Alg::PS256:
      return Key::Type::Rsa;
    case Alg::ES256:
      return Key::Type::P256;
    case Alg::EdDSA:
      return Key::Type::Ed25519;
  }
  return Key::Type::Rsa;
}

// An ES256 signature (r and s, 32 bytes each) as the DER OpenSSL checks.
std::optional<std::string> ecdsaDer(std::string_view sig) {
  if (sig.size() != 2 * kP256Coordinate) return std::nullopt;
  std::unique_ptr<ECDSA_SIG, SigFree> s(detail::crypto().ECDSA_SIG_new());
  if (!s) return std::nullopt;
  BIGNUM* r = detail::crypto().BN_bin2bn(bytes(sig), static_cast<int>(kP256Coordinate), nullptr);
  BIGNUM* ss = detail::crypto().BN_bin2bn(bytes(sig) + kP256Coordinate, static_cast<int>(kP256Coordinate), nullptr);
  // ECDSA_SIG_set0 takes over r and ss only when it succeeds; after that s frees them. On failure
  // they are still owned here, and BN_free accepts the null one if a conversion failed.
  if (r == nullptr || ss == nullptr || detail::crypto().ECDSA_SIG_set0(s.get(), r, ss) != 1) {
    detail::crypto().BN_free(r);
    detail::crypto().BN_free(ss);
    return std::nullopt;
  }
  // The first call only measures and the second writes. The second also advances the pointer it is
  // given, hence the separate variable at.
  const int n = detail::crypto().i2d_ECDSA_SIG(s.get(), nullptr);
  if (n <= 0) return std::nullopt;
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* at = reinterpret_cast<unsigned char*>(der.data());
  if (detail::crypto().i2d_ECDSA_SIG(s.get(), &at) != n) return std::nullopt;
  return der;
}

bool signatureHolds(Alg alg, EVP_PKEY* key, std::string_view signedPart, std::string_view sig) {
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(detail::crypto().EVP_MD_CTX_new());
  if (!md) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 does its own hashing, and OpenSSL wants a null digest for it; the other three
  // algorithms use SHA-256.
  const EVP_MD* digest = alg == Alg::EdDSA ? nullptr : detail::crypto().EVP_sha256();
  if (detail::crypto().EVP_DigestVerifyInit(md.get(), &pctx, digest, nullptr, key) != 1) return false;
  // pctx belongs to md and must not be freed here. RS256 needs no setup because PKCS #1 v1.5 is
  // the default padding for RSA keys; PS256 has to ask for PSS, with a salt as long as the digest,
  // 32 bytes.
  if (alg == Alg::PS256 && (detail::crypto().EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                            detail::crypto().EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    return false;
  // Declared outside the branch because sig becomes a view of it and is read by the final call.
  std::optional<std::string> der;
  if (alg == Alg::ES256) {
    der = ecdsaDer(sig);
    if (!der) return false;
    sig = *der;
  }
  // Only 1 means a match: 0 is a wrong signature and a negative value an error, and both refuse.
  // The one-shot call is needed because Ed25519 does not support feeding the data in pieces.
  return detail::crypto().EVP_DigestVerify(md.get(), bytes(sig), sig.size(), bytes(signedPart), signedPart.size()) == 1;
}

// A NumericDate as whole seconds; nullopt when it is not a finite number.
std::optional<std::int64_t> seconds(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64())
    return v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2)
               ? std::numeric_limits<std::int64_t>::max() / 2
               : static_cast<std::int64_t>(v.get_uint64());
  if (v.is_double()) {
    const double d = v.get_double();
    if (!std::isfinite(d)) return std::nullopt;
    // Converting a double outside the int64 range is undefined, so values are clamped to 4e18,
    // below the limit of about 9.22e18. Rounding goes down: 1.9 becomes 1 and -0.5 becomes -1.
    constexpr double kLimit = 4e18;
    if (d > kLimit) return static_cast<std::int64_t>(kLimit);
    if (d < -kLimit) return static_cast<std::int64_t>(-kLimit);
    return static_cast<std::int64_t>(std::floor(d));
  }
  return std::nullopt;
}

// Drops one slash at most. audienceNames applies it to both sides, so a slash may be extra on
// either the token's or the configured resource.
std::string_view withoutSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool audienceNames(const bj::value* aud, std::string_view resource) {
  if (aud == nullptr) return false;
  const auto same = [&](const bj::value& v) {
    return v.is_string() && withoutSlash(std::string_view(v.get_string())) == withoutSlash(resource);
  };
  if (aud->is_string()) return same(*aud);
  if (aud->is_array())
    for (const auto& v : aud->get_array())
      if (same(v)) return true;
  return false;
}

std::vector<std::string> scopeList(const bj::object& claims) {
  std::vector<std::string> out;
  if (const auto* s = claims.if_contains("scope"); s != nullptr && s->is_string()) {
    std::string_view rest = s->get_string();
    // Splits at single spaces and skips empty pieces: "a  b" gives a, then an empty piece at
    // position 0, then b. The scp array is read only when there is no string scope, so an empty
    // scope string means no scopes.
    while (!rest.empty()) {
      const auto sp = rest.find(' ');
      if (sp != 0) out.emplace_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
  } else if (const auto* scp = claims.if_contains("scp"); scp != nullptr && scp->is_array()) {
    for (const auto& v : scp->get_array())
      if (v.is_string()) out.emplace_back(v.get_string());
  }
  return out;
}

std::optional<bj::object> parseObject(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

// The time claims and the audience: common to JWTs and introspection.
Result<void> checkTimes(const bj::object& claims, std::int64_t now, bool expRequired) {
  const auto* exp = claims.if_contains("exp");
  if (exp == nullptr) {
    if (expRequired) return fail("the token has no expiry (exp)");
  } else {
    const auto e = seconds(*exp);
    if (!e) return fail("the token's exp is not a number");
    // With exp at 1000 and a skew of 60 the token passes up to 1060 and fails from 1061. nbf and
    // iat below lean the other way: a value of 1000 passes from 940 on.
    if (now > *e + kSkewSeconds) return fail("the token has expired");
  }
  if (const auto* nbf = claims.if_contains("nbf")) {
    const auto n = seconds(*nbf);
    if (!n) return fail("the token's nbf is not a number");
    if (now + kSkewSeconds < *n) return fail("the token is not valid yet (nbf)");
  }
  if (const auto* iat = claims.if_contains("iat")) {
    const auto i = seconds(*iat);
    if (!i) return fail("the token's iat is not a number");
    if (now + kSkewSeconds < *i) return fail("the token was issued in the future (iat)");
  }
  return {};
}

// introspected: an introspection answer, whose iss may be left out and whose
// resource may name the audience instead of aud.
Result<Claims> readClaims(const bj::object& claims, const Expectation& want, std::int64_t now, bool introspected) {
  const auto iss = member(claims, "iss");
  // A string iss must match exactly in both modes; without one, only an introspection answer goes
  // on.
  if (iss ? *iss != want.issuer : !introspected) return fail("the token is of another issuer");
  if (!audienceNames(claims.if_contains("aud"), want.resource) &&
      !(introspected && audienceNames(claims.if_contains("resource"), want.resource)))
    return fail("the token is not meant for this resource (aud)");
  if (auto t = checkTimes(claims, now, true); !t) return std::unexpected(t.error());
  Claims c;
  // Taken from want because an introspection answer may carry no iss; where there is one, it has
  // just been found equal.
  c.issuer = want.issuer;
  // azp is used only when client_id is no string, so an empty client_id wins over it. The subject
  // falls back on this field, which must therefore be filled first. An empty sub is not replaced
  // and is refused.
  c.clientId = member(claims, "client_id").value_or(member(claims, "azp").value_or(""));
  c.subject = member(claims, "sub").value_or(c.clientId);
  if (c.subject.empty()) return fail("the token names no subject");
  c.scopes = scopeList(claims);
  // checkTimes was called with expRequired set, so exp is known to exist and to be a number: at()
  // does not throw and the 0 is not used.
  c.expires = seconds(claims.at("exp")).value_or(0);
  return c;
}

}  // namespace

// Gathers six bits per character and emits a byte whenever eight are there. "QQ" is 010000 010000,
// which gives the byte 0x41 and four zero bits over; "QR" leaves 0001 and is refused. A length of
// 4k + 1 fails at once, since six spare bits make no byte.
std::optional<std::string> base64urlDecode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char ch : text) {
    const int v = sextet(ch);
    if (v < 0) return std::nullopt;
    // Old bits are not cleared and shift out at the top. That does no harm, as at most the lowest
    // 12 bits are still in use.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over must be zero: one text per byte string.
  if ((acc & ((1U << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base64urlEncode(std::string_view in) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length without padding: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
  out.reserve((in.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char ch : in) {
    acc = (acc << 8) | static_cast<unsigned char>(ch);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  // The last 2 or 4 bits are filled up with zeros on the right, which is what base64urlDecode
  // demands of them.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

Result<KeySet> KeySet::parse(std::string_view json) {
  if (detail::loadCrypto() == nullptr) return fail(detail::cryptoLoadError());
  const auto doc = parseObject(json);
  if (!doc) return fail("the JWKS is not a JSON object");
  const auto* keys = doc->if_contains("keys");
  if (keys == nullptr || !keys->is_array()) return fail("the JWKS has no keys array");
  KeySet set;
  // An unusable entry is skipped instead of failing the document, so one odd key does not disable
  // the others. The result can be an empty set.
  for (const auto& k : keys->get_array()) {
    if (!k.is_object()) continue;
    const auto& jwk = k.get_object();
    if (const auto use = member(jwk, "use"); use && *use != "sig") continue;
    Key key;
    key.kid = member(jwk, "kid").value_or("");
    if (const auto alg = member(jwk, "alg")) {
      // No alg leaves the key open to each algorithm of its type, while an unknown alg drops the
      // key; the two cases must not be merged.
      key.alg = algorithm(*alg);
      if (!key.alg) continue;  // a key for an algorithm not accepted here
    }
    const auto kty = member(jwk, "kty").value_or("");
    const auto crv = member(jwk, "crv").value_or("");
    Pkey p;
    if (kty == "RSA") {
      key.type = Key::Type::Rsa;
      p = rsaKey(jwk);
    } else if (kty == "EC" && crv == "P-256") {
      key.type = Key::Type::P256;
      p = p256Key(jwk);
    } else if (kty == "OKP" && crv == "Ed25519") {
      key.type = Key::Type::Ed25519;
      p = ed25519Key(jwk);
    }
    // p is still null when no branch matched the key type and curve. A key whose alg contradicts
    // its type, such as ES256 on an RSA key, is dropped too.
    if (!p || (key.alg && keyType(*key.alg) != key.type)) continue;
    key.pkey = share(std::move(p));
    set.keys_.push_back(std::move(key));
  }
  return set;
}

bool KeySet::hasKid(std::string_view kid) const {
  for (const auto& k : keys_)
    if (k.kid == kid) return true;
  return false;
}

bool Claims::hasScope(std::string_view s) const {
  for (const auto& have : scopes)
    if (have == s) return true;
  return false;
}

// Only the dots are counted, exactly two; the parts may be empty or undecodable, which readHeader
// and its callers find out later.
bool looksLikeJwt(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return false;
  const auto second = token.find('.', first + 1);
  return second != std::string_view::npos && token.find('.', second + 1) == std::string_view::npos;
}

namespace {

struct Parts {
  std::string_view header, payload, signature;
};

// The parts are views into token, which must outlive them. For "aa.bb.cc" the dots are at 2 and 5,
// so the payload starts at 3 and is 5 - 2 - 1 = 2 long.
Result<Parts> split(std::string_view token) {
  if (token.size() > kMaxToken) return fail("the token is too long");
  if (!looksLikeJwt(token)) return fail("the token is not a JWT");
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  return Parts{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1)};
}

struct Header {
  Alg alg = Alg::RS256;
  // Kept apart from an empty string: verifyJwt tries each fitting key when the header has no kid,
  // but an empty kid must equal the key's.
  std::optional<std::string> kid;
};

Result<Header> readHeader(std::string_view part) {
  const auto text = base64urlDecode(part);
  if (!text) return fail("the token's header is not base64url");
  const auto h = parseObject(*text);
  if (!h) return fail("the token's header is not a JSON object");
  const auto name = member(*h, "alg");
  if (!name) return fail("the token's header names no algorithm");
  const auto alg = algorithm(*name);
  if (!alg) return fail("the token's algorithm is not accepted");
  // Presence alone refuses the token, whatever the value, because no extension is implemented here
  // and a critical one may not be ignored.
  if (h->contains("crit")) return fail("the token's header has critical extensions");
  if (const auto* typ = h->if_contains("typ")) {
    if (!typ->is_string()) return fail("the token's typ is not a string");
    std::string t(typ->get_string());
    // The cast to unsigned char comes first because tolower is undefined for negative values,
    // which bytes above 127 can be.
    for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (t != "jwt" && t != "at+jwt" && t != "application/at+jwt")
      return fail("the token's typ is not an access token's");
  }
  Header out;
  out.alg = *alg;
  if (const auto* kid = h->if_contains("kid")) {
    if (!kid->is_string()) return fail("the token's kid is not a string");
    out.kid = std::string(kid->get_string());
  }
  return out;
}

}  // namespace

// The signature is not checked here, so the kid is merely what the token says. A header without a
// kid and one with an empty kid give the same result.
Result<std::string> jwtKeyId(std::string_view token) {
  auto parts = split(token);
  if (!parts) return std::unexpected(parts.error());
  auto h = readHeader(parts->header);
  if (!h) return std::unexpected(h.error());
  return h->kid.value_or("");
}

Result<Claims> verifyJwt(std::string_view token, const KeySet& keys, const Expectation& want, std::int64_t now) {
  if (detail::loadCrypto() == nullptr) return fail(detail::cryptoLoadError());
  auto parts = split(token);
  if (!parts) return std::unexpected(parts.error());
  auto h = readHeader(parts->header);
  if (!h) return std::unexpected(h.error());
  const auto sig = base64urlDecode(parts->signature);
  if (!sig || sig->empty()) return fail("the token's signature is not base64url");
  // The signature covers the encoded text, not the decoded JSON: header, dot and payload as they
  // stand in the token, "aa.bb" for "aa.bb.cc".
  const std::string_view signedPart = token.substr(0, parts->header.size() + 1 + parts->payload.size());
  bool known = false;
  bool holds = false;
  const bool anyKid = !h->kid.has_value();
  const std::string kid = h->kid.value_or("");
  for (const auto& k : keys.keys()) {
    if (!anyKid && k.kid != kid) continue;
    // The algorithm comes from the token, so it must fit the key's type and the key's own alg, if
    // any, before the key is used.
    if (k.type != keyType(h->alg) || (k.alg && *k.alg != h->alg)) continue;
    known = true;
    // A failed check moves on to the next key, since several keys may share a kid or the token may
    // name none. known and holds keep "no such key" apart from "wrong signature" in the errors.
    if (signatureHolds(h->alg, static_cast<EVP_PKEY*>(k.pkey.get()), signedPart, *sig)) {
      holds = true;
      break;
    }
  }
  if (!known) return fail("the token's key is not in the issuer's key set");
  if (!holds) return fail("the token's signature does not hold");
  // The claims are decoded only after the signature holds, so their errors concern content that a
  // key of the set has signed.
  const auto payload = base64urlDecode(parts->payload);
  if (!payload) return fail("the token's claims are not base64url");
  const auto claims = parseObject(*payload);
  if (!claims) return fail("the token's claims are not a JSON object");
  return readClaims(*claims, want, now, false);
}

Result<Claims> checkIntrospection(std::string_view json, const Expectation& want, std::int64_t now) {
  const auto doc = parseObject(json);
  if (!doc) return fail("the introspection answer is not a JSON object");
  const auto* active = doc->if_contains("active");
  // active must be the JSON value true; a missing member or the string "true" refuses the token.
  if (active == nullptr || !active->is_bool() || !active->get_bool()) return fail("the token is not active");
  return readClaims(*doc, want, now, true);
}

}  // namespace dorivane::http::oauth
