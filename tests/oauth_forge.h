// Tokens forged for the OAuth mode's tests: keys made with OpenSSL, their
// JWKS, and JWTs signed (or mis-signed) with them.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "http/oauth_token.h"

namespace oauth_forge {

using dorivane::http::oauth::base64urlEncode;

// Generates throwaway key pairs with OpenSSL and turns them into the JWKS a verifier reads and the
// JWTs it must accept or refuse. A signer starts in make, jwk gives out its public half, and token
// builds header.payload and passes it through sign. The free functions complete the set: jwks
// gathers several signers into one document, and hmacToken signs with a shared secret, which may
// be the bytes from publicDer. The alg string picks the branch at each step, so key, JWK and
// signature agree as long as it is left as make set it.
struct Signer {
  std::string alg;  // RS256, PS256, ES256, EdDSA
  std::string kid;
  // Copies of a Signer share this one key; EVP_PKEY_free runs when the last copy goes.
  std::shared_ptr<EVP_PKEY> key;

  static Signer make(const std::string& alg, const std::string& kid) {
    EVP_PKEY* k = nullptr;
    if (alg == "RS256" || alg == "PS256")
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    else if (alg == "ES256")
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    else
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    return Signer{alg, kid, std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free)};
  }

  static std::string bn(EVP_PKEY* k, const char* name) {
    // Must start out null: OpenSSL then allocates the number itself, and it is freed here.
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(k, name, &b);
    // BN_num_bytes counts no leading zero bytes, which is the form a JWK wants for n and e: 256
    // bytes for a 2048-bit modulus, 3 for the exponent 65537.
    std::string out(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(b);
    return out;
  }

  // The public key's JWK.
  boost::json::object jwk() const {
    boost::json::object o;
    o["kid"] = kid;
    if (alg == "RS256" || alg == "PS256") {
      o["kty"] = "RSA";
      o["n"] = base64urlEncode(bn(key.get(), OSSL_PKEY_PARAM_RSA_N));
      o["e"] = base64urlEncode(bn(key.get(), OSSL_PKEY_PARAM_RSA_E));
    } else if (alg == "ES256") {
      o["kty"] = "EC";
      o["crv"] = "P-256";
      // An uncompressed P-256 point is 65 bytes: the marker 0x04, then 32 of x and 32 of y. Hence
      // the offsets 1 and 33 below.
      unsigned char point[65];
      std::size_t n = 0;
      EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n);
      const std::string p(reinterpret_cast<char*>(point), n);
      o["x"] = base64urlEncode(p.substr(1, 32));
      o["y"] = base64urlEncode(p.substr(33, 32));
    } else {
      o["kty"] = "OKP";
      o["crv"] = "Ed25519";
      unsigned char raw[32];
      // Goes in as the buffer's capacity and comes back as the key's length, 32 for Ed25519.
      std::size_t n = sizeof raw;
      EVP_PKEY_get_raw_public_key(key.get(), raw, &n);
      o["x"] = base64urlEncode(std::string(reinterpret_cast<char*>(raw), n));
    }
    return o;
  }

  // The key's public half in the form an HMAC confusion would use as its
  // secret (the DER of the public key).
  std::string publicDer() const {
    // Null makes i2d_PUBKEY allocate the buffer, so it has to be released with OPENSSL_free once
    // copied.
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
  }

  std::string sign(const std::string& input) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // Ed25519 hashes the message itself and takes no separate digest, hence the null. pctx belongs
    // to md and is freed with it.
    EVP_DigestSignInit(md, &pctx, alg == "EdDSA" ? nullptr : EVP_sha256(), nullptr, key.get());
    if (alg == "PS256") {
      // Padding can only be set after the init call has supplied pctx. PS256 calls for a salt as
      // long as the digest, 32 bytes; without these two lines the RSA key would sign as RS256.
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    std::size_t n = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    // With a null buffer this only reports the largest size a signature may have. The one-shot
    // call is used because Ed25519 cannot be fed in pieces.
    EVP_DigestSign(md, nullptr, &n, in, input.size());
    std::string sig(n, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n, in, input.size());
    // An ECDSA signature in DER varies in length and may be shorter than the size reported first.
    sig.resize(n);
    EVP_MD_CTX_free(md);
    if (alg != "ES256") return sig;
    // DER to r || s.
    const auto* at = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(sig.size()));
    std::string rs(64, '\0');
    // Padding to 32 bytes keeps leading zeros, which DER drops. A 31-byte r would otherwise shift
    // and break the 64-byte form that ES256 has in a JWT.
    BN_bn2binpad(ECDSA_SIG_get0_r(s), reinterpret_cast<unsigned char*>(rs.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), reinterpret_cast<unsigned char*>(rs.data()) + 32, 32);
    ECDSA_SIG_free(s);
    return rs;
  }

  // A JWT of these claims, the header's alg and kid this signer's unless
  // `header` says otherwise.
  std::string token(const boost::json::object& claims, boost::json::object header = {}) const {
    // Only the header changes when a caller passes its own alg or kid; sign still uses this
    // signer's key and algorithm. That is how a token with a mismatched header is made.
    if (!header.contains("alg")) header["alg"] = alg;
    if (!header.contains("kid")) header["kid"] = kid;
    const std::string input =
        base64urlEncode(boost::json::serialize(header)) + "." + base64urlEncode(boost::json::serialize(claims));
    return input + "." + base64urlEncode(sign(input));
  }
};

inline std::string jwks(std::initializer_list<const Signer*> signers) {
  boost::json::array keys;
  for (const auto* s : signers) keys.push_back(s->jwk());
  return boost::json::serialize(boost::json::object{{"keys", keys}});
}

// HS256 over header.payload with `secret`.
inline std::string hmacToken(const boost::json::object& header, const boost::json::object& claims,
                             const std::string& secret) {
  // Unlike token, nothing is filled in here: the caller's header must already carry its alg and
  // kid.
  const std::string input =
      base64urlEncode(boost::json::serialize(header)) + "." + base64urlEncode(boost::json::serialize(claims));
  unsigned char mac[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &n);
  return input + "." + base64urlEncode(std::string(reinterpret_cast<char*>(mac), n));
}

}  // namespace oauth_forge
