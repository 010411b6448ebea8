// Access tokens of the OAuth mode, checked without any I/O: a JWT's compact
// form split and decoded, its header and claims read with Boost.JSON, its
// signature checked with OpenSSL 3 (EVP) against the issuer's JWKS; an
// introspection answer read the same way. Pure functions of the token, the
// keys and the clock, so that they can be tested and fuzzed alone.
//
// Only RS256, PS256 (RSA keys of 2048 bits or more), ES256 (P-256) and EdDSA
// (Ed25519) are accepted; never "none", never an HMAC. A header with "crit"
// is refused; "jku", "x5u" and "jwk" are never followed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace dorivane::http::oauth {

// The longest token looked at; longer ones are refused unread.
inline constexpr std::size_t kMaxToken = 8192;
// The clock skew allowed on exp, nbf and iat.
inline constexpr std::int64_t kSkewSeconds = 60;

// Base64url without padding (the JWS form): nullopt for anything else.
std::optional<std::string> base64urlDecode(std::string_view text);
std::string base64urlEncode(std::string_view bytes);

enum class Alg : unsigned char { RS256, PS256, ES256, EdDSA };

// A public key of the JWKS.
struct Key {
  std::string kid;
  std::optional<Alg> alg;      // the key's "alg", when it names one: only that one is accepted with it
  std::shared_ptr<void> pkey;  // EVP_PKEY
  enum class Type : unsigned char { Rsa, P256, Ed25519 } type = Type::Rsa;
};

class KeySet {
 public:
  KeySet() = default;
  // The signing keys of a JWKS document. Keys of other types, curves or
  // uses, or that do not decode, are left out; a document that is not a JWKS
  // fails.
  static Result<KeySet> parse(std::string_view json);
  bool empty() const { return keys_.empty(); }
  std::size_t size() const { return keys_.size(); }
  bool hasKid(std::string_view kid) const;
  const std::vector<Key>& keys() const { return keys_; }

 private:
  std::vector<Key> keys_;
};

// What a token must say.
struct Expectation {
  std::string issuer;    // iss, exactly
  std::string resource;  // one of aud (a trailing slash tolerated)
};

// What a verified token says.
struct Claims {
  std::string issuer;
  std::string subject;   // sub, else client_id
  std::string clientId;  // client_id, else azp; may be empty
  std::vector<std::string> scopes;
  std::int64_t expires = 0;  // exp, Unix seconds
  bool hasScope(std::string_view s) const;
};

// The shape of a token: a JWT (three base64url parts with a JSON header),
// or opaque.
bool looksLikeJwt(std::string_view token);
// The kid of a JWT's header (empty when it names none), or why the header
// does not do.
Result<std::string> jwtKeyId(std::string_view token);

// Checks a JWT: its header, its signature against `keys`, its claims against
// `want` at `now` (Unix seconds). The error's text says why, for the log;
// never the token.
Result<Claims> verifyJwt(std::string_view token, const KeySet& keys, const Expectation& want, std::int64_t now);

// Reads an RFC 7662 introspection answer: active, iss (when given), aud or
// resource, exp (required), nbf, scope.
Result<Claims> checkIntrospection(std::string_view json, const Expectation& want, std::int64_t now);

}  // namespace dorivane::http::oauth
