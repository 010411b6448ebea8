// OpenSSL's libcrypto, loaded when the HTTP mode starts (its token digests;
// the OAuth mode's signatures).
//
// libcrypto is a library of some megabytes whose loading and relocation
// would add about half a millisecond to every start, the stdio server's
// included, which never checks a signature. So, as libcurl is, it is opened
// with dlopen by the one mode that uses it, and called through this table,
// typed from OpenSSL's own declarations.
//
// Thread-safe: loading happens once (std::call_once); the table is read-only
// afterwards.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <string>

namespace dorivane::http::detail {

struct CryptoLibrary {
  decltype(&::BN_bin2bn) BN_bin2bn;
  decltype(&::BN_free) BN_free;
  decltype(&::BN_num_bits) BN_num_bits;
  decltype(&::ECDSA_SIG_free) ECDSA_SIG_free;
  decltype(&::ECDSA_SIG_new) ECDSA_SIG_new;
  decltype(&::ECDSA_SIG_set0) ECDSA_SIG_set0;
  decltype(&::CRYPTO_memcmp) CRYPTO_memcmp;
  decltype(&::EVP_Digest) EVP_Digest;
  decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex;
  decltype(&::EVP_DigestInit_ex2) EVP_DigestInit_ex2;
  decltype(&::EVP_DigestUpdate) EVP_DigestUpdate;
  decltype(&::EVP_MD_fetch) EVP_MD_fetch;
  decltype(&::EVP_DigestVerify) EVP_DigestVerify;
  decltype(&::EVP_DigestVerifyInit) EVP_DigestVerifyInit;
  decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free;
  decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new;
  decltype(&::EVP_PKEY_CTX_free) EVP_PKEY_CTX_free;
  decltype(&::EVP_PKEY_CTX_new_from_name) EVP_PKEY_CTX_new_from_name;
  decltype(&::EVP_PKEY_CTX_new_from_pkey) EVP_PKEY_CTX_new_from_pkey;
  decltype(&::EVP_PKEY_CTX_set_rsa_padding) EVP_PKEY_CTX_set_rsa_padding;
  decltype(&::EVP_PKEY_CTX_set_rsa_pss_saltlen) EVP_PKEY_CTX_set_rsa_pss_saltlen;
  decltype(&::EVP_PKEY_free) EVP_PKEY_free;
  decltype(&::EVP_PKEY_fromdata) EVP_PKEY_fromdata;
  decltype(&::EVP_PKEY_fromdata_init) EVP_PKEY_fromdata_init;
  decltype(&::EVP_PKEY_new_raw_public_key) EVP_PKEY_new_raw_public_key;
  decltype(&::EVP_PKEY_public_check) EVP_PKEY_public_check;
  decltype(&::EVP_sha256) EVP_sha256;
  decltype(&::OSSL_PARAM_BLD_free) OSSL_PARAM_BLD_free;
  decltype(&::OSSL_PARAM_BLD_new) OSSL_PARAM_BLD_new;
  decltype(&::OSSL_PARAM_BLD_push_BN) OSSL_PARAM_BLD_push_BN;
  decltype(&::OSSL_PARAM_BLD_push_octet_string) OSSL_PARAM_BLD_push_octet_string;
  decltype(&::OSSL_PARAM_BLD_push_utf8_string) OSSL_PARAM_BLD_push_utf8_string;
  decltype(&::OSSL_PARAM_BLD_to_param) OSSL_PARAM_BLD_to_param;
  decltype(&::OSSL_PARAM_free) OSSL_PARAM_free;
  decltype(&::i2d_ECDSA_SIG) i2d_ECDSA_SIG;
};

// Loads libcrypto (once). Null when it cannot be loaded or lacks a function;
// cryptoLoadError() then tells why.
const CryptoLibrary* loadCrypto();
const std::string& cryptoLoadError();
// The table; only after loadCrypto() succeeded.
const CryptoLibrary& crypto();

}  // namespace dorivane::http::detail
