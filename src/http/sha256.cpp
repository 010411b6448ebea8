#include "http/sha256.h"

#include <memory>
#include <new>

#include "http/crypto_library.h"

namespace dorivane::http {

namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* c) const noexcept { detail::crypto().EVP_MD_CTX_free(c); }
};

}  // namespace

Digest sha256(std::string_view data) {
  const detail::CryptoLibrary* c = detail::loadCrypto();
  if (c == nullptr) throw std::bad_alloc();
  // The algorithm is fetched once and each thread keeps one context, so a
  // digest allocates nothing.
  static const EVP_MD* const md = c->EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(c->EVP_MD_CTX_new());
  Digest d{};
  unsigned int n = 0;
  if (md == nullptr || !ctx || c->EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      c->EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      c->EVP_DigestFinal_ex(ctx.get(), d.data(), &n) != 1 || n != d.size())
    throw std::bad_alloc();
  return d;
}

bool sameDigest(const Digest& a, const Digest& b) {
  // Without libcrypto nothing is taken as equal.
  if (detail::loadCrypto() == nullptr) return false;
  return detail::crypto().CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dorivane::http
