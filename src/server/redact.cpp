// Finding the key in a text: the search runs over every byte of each answer
// body, so it takes 32 bytes at a time where the processor has AVX2 and 16
// (SSE2) otherwise, checking three of the key's bytes at every position of the
// block at once; only the positions where all three match are compared in
// full. That keeps the search far below the cost of escaping the same bytes.
#include "server/redact.h"

#include <cstdint>
#include <cstring>

#include "support/cpu.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define DORIVANE_REDACT_AVX2 1
#endif

namespace dorivane::server {

namespace {

#if defined(DORIVANE_REDACT_AVX2)
// The 32 positions from at where the key's first two bytes (a, b) and its
// last one (z, k - 1 bytes on) all match, as bits.
__attribute__((target("avx2"))) inline std::uint32_t wideHits(const char* at, std::size_t k, char a, char b, char z) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
  const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + k - 1));
  const __m256i all = _mm256_and_si256(
      _mm256_and_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(a)), _mm256_cmpeq_epi8(y, _mm256_set1_epi8(b))),
      _mm256_cmpeq_epi8(w, _mm256_set1_epi8(z)));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(all));
}

// The positions of text from i on, 64 a turn, while 64 more positions and
// the key's length fit in it: the first match, or npos with i where the search goes on.
__attribute__((target("avx2"))) std::size_t findWide(std::string_view text, std::string_view secret, std::size_t& i) {
  const char* p = text.data();
  const std::size_t n = text.size();
  const std::size_t k = secret.size();
  const char a = secret[0], b = secret[1], z = secret[k - 1];
  for (const std::size_t end = n - (k - 1); i + 64 <= end; i += 64) {
    auto mask = static_cast<std::uint64_t>(wideHits(p + i, k, a, b, z)) |
                static_cast<std::uint64_t>(wideHits(p + i + 32, k, a, b, z)) << 32;
    while (mask != 0) {
      const auto bit = static_cast<std::size_t>(__builtin_ctzll(mask));
      if (std::memcmp(p + i + bit + 1, secret.data() + 1, k - 2) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
  return std::string_view::npos;
}

const bool kHasAvx2 = hasAvx2();
#endif

}  // namespace

std::size_t findSecret(std::string_view text, std::string_view secret) {
  const std::size_t k = secret.size();
  const std::size_t n = text.size();
  if (k == 0 || n < k) return std::string_view::npos;
  if (k == 1) {
    const void* hit = std::memchr(text.data(), secret[0], n);
    return hit == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
  }
  std::size_t i = 0;
#if defined(DORIVANE_REDACT_AVX2)
  if (kHasAvx2)
    if (const std::size_t at = findWide(text, secret, i); at != std::string_view::npos) return at;
#endif
#if defined(__SSE2__)
  // The first two bytes and the last one: together they rarely match by
  // chance, even in text that has each of them often.
  const __m128i first = _mm_set1_epi8(secret[0]);
  const __m128i second = _mm_set1_epi8(secret[1]);
  const __m128i last = _mm_set1_epi8(secret[k - 1]);
  const char* p = text.data();
  // Three matches per position, for 32 positions a turn.
  auto hits = [&](std::size_t at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 1));
    const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + k - 1));
    const __m128i all =
        _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(x, first), _mm_cmpeq_epi8(y, second)), _mm_cmpeq_epi8(z, last));
    return static_cast<unsigned>(_mm_movemask_epi8(all));
  };
  for (const std::size_t end = n - (k - 1); i + 32 <= end; i += 32) {
    auto mask = static_cast<std::uint32_t>(hits(i) | (hits(i + 16) << 16));
    while (mask != 0) {
      const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(p + i + bit + 1, secret.data() + 1, k - 2) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  const std::size_t rest = text.substr(i).find(secret);
  return rest == std::string_view::npos ? std::string_view::npos : i + rest;
}

std::string redact(std::string text, std::string_view secret) {
  std::size_t at = findSecret(text, secret);
  if (at == std::string_view::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (at != std::string_view::npos) {
    out.append(rest.substr(0, at));
    out.append(kRedacted);
    rest.remove_prefix(at + secret.size());
    at = findSecret(rest, secret);
  }
  out.append(rest);
  return out;
}

std::size_t Redactor::startAtEnd(std::string_view text) const {
  const std::size_t most = std::min(text.size(), secret_.size() - 1);
  for (std::size_t n = most; n > 0; --n)
    if (text[text.size() - n] == secret_[0] && text.ends_with(std::string_view(secret_).substr(0, n))) return n;
  return 0;
}

}  // namespace dorivane::server
