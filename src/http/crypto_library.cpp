// Opening libcrypto at run time and resolving the functions the OAuth mode
// uses.
#include "http/crypto_library.h"

#include <dlfcn.h>

#include <mutex>

#include "support/shared_library.h"

namespace dorivane::http::detail {

namespace {

// The first loadCrypto() call runs load(), which fills this one process-wide table slot by slot
// and sets the loaded flag only after the last slot. Callers then go through crypto(), which
// checks nothing itself. A failed load is final: load() returns normally, so call_once counts it
// as done and later calls give null again.
CryptoLibrary library{};
bool loaded = false;
std::string loadErrorText;
std::once_flag loadOnce;

template <class Fn>
bool resolve(void* handle, const char* name, Fn& slot) {
  return resolveFunction(handle, name, slot, loadErrorText, "libcrypto");
}

void load() {
  // RTLD_NOW makes unresolved symbols fail here rather than at a first call; RTLD_LOCAL keeps the
  // library's symbols out of global lookup.
  void* handle = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Reading dlerror() also clears it, so the pointer is taken once and tested before use.
    const char* why = ::dlerror();  // NOLINT(concurrency-mt-unsafe): glibc keeps its text per thread
    loadErrorText = std::string("cannot load libcrypto: ") + (why != nullptr ? why : "unknown error");
    return;
  }
  CryptoLibrary& l = library;
// The return leaves load() itself at the first name that fails, with earlier slots filled and
// loaded still false. DORIVANE_RESOLVE(BN_free) becomes resolve(handle, "BN_free", l.BN_free).
#define DORIVANE_RESOLVE(name) \
  if (!resolve(handle, #name, l.name)) return
  DORIVANE_RESOLVE(BN_bin2bn);
  DORIVANE_RESOLVE(BN_free);
  DORIVANE_RESOLVE(BN_num_bits);
  DORIVANE_RESOLVE(ECDSA_SIG_free);
  DORIVANE_RESOLVE(ECDSA_SIG_new);
  DORIVANE_RESOLVE(ECDSA_SIG_set0);
  DORIVANE_RESOLVE(CRYPTO_memcmp);
  DORIVANE_RESOLVE(EVP_Digest);
  DORIVANE_RESOLVE(EVP_DigestFinal_ex);
  DORIVANE_RESOLVE(EVP_DigestInit_ex2);
  DORIVANE_RESOLVE(EVP_DigestUpdate);
  DORIVANE_RESOLVE(EVP_MD_fetch);
  DORIVANE_RESOLVE(EVP_DigestVerify);
  DORIVANE_RESOLVE(EVP_DigestVerifyInit);
  DORIVANE_RESOLVE(EVP_MD_CTX_free);
  DORIVANE_RESOLVE(EVP_MD_CTX_new);
  DORIVANE_RESOLVE(EVP_PKEY_CTX_free);
  DORIVANE_RESOLVE(EVP_PKEY_CTX_new_from_name);
  DORIVANE_RESOLVE(EVP_PKEY_CTX_new_from_pkey);
  DORIVANE_RESOLVE(EVP_PKEY_CTX_set_rsa_padding);
  DORIVANE_RESOLVE(EVP_PKEY_CTX_set_rsa_pss_saltlen);
  DORIVANE_RESOLVE(EVP_PKEY_free);
  DORIVANE_RESOLVE(EVP_PKEY_fromdata);
  DORIVANE_RESOLVE(EVP_PKEY_fromdata_init);
  DORIVANE_RESOLVE(EVP_PKEY_new_raw_public_key);
  DORIVANE_RESOLVE(EVP_PKEY_public_check);
  DORIVANE_RESOLVE(EVP_sha256);
  DORIVANE_RESOLVE(OSSL_PARAM_BLD_free);
  DORIVANE_RESOLVE(OSSL_PARAM_BLD_new);
  DORIVANE_RESOLVE(OSSL_PARAM_BLD_push_BN);
  DORIVANE_RESOLVE(OSSL_PARAM_BLD_push_octet_string);
  DORIVANE_RESOLVE(OSSL_PARAM_BLD_push_utf8_string);
  DORIVANE_RESOLVE(OSSL_PARAM_BLD_to_param);
  DORIVANE_RESOLVE(OSSL_PARAM_free);
  DORIVANE_RESOLVE(i2d_ECDSA_SIG);
#undef DORIVANE_RESOLVE
  loaded = true;  // the handle stays open for the life of the process
}

}  // namespace

const CryptoLibrary* loadCrypto() {
  std::call_once(loadOnce, &load);
  // No lock is needed to read the flag: call_once returns only after load() has finished, and
  // makes its writes visible.
  return loaded ? &library : nullptr;
}

// Read this after loadCrypto() has returned, since load() may still be writing the text until
// then.
const std::string& cryptoLoadError() { return loadErrorText; }

const CryptoLibrary& crypto() { return library; }

}  // namespace dorivane::http::detail
