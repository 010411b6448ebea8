// Finding the key in a text: the search runs over every byte of each answer
// body, so it takes 32 bytes at a time where the processor has AVX2 and 16
// (SSE2) otherwise, checking three of the key's bytes at every position of the
// block at once; only the positions where all three match are compared in
// full. That keeps the search far below the cost of escaping the same bytes.
//
// The key's spellings (Secret) are a short table built once. A key of plain
// bytes (letters, digits, "-._~") has one spelling, searched as before; for
// others the search looks for the longest run of plain bytes, which every
// spelling holds as it is, and compares the spellings around each place it
// is found, so the text is still searched once.
#include "server/redact.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "support/cpu.h"
#include "text/hex.h"
#include "text/utf8.h"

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

namespace {

// How one spelling writes the key: its text, and for every byte of the key
// where that byte's writing starts in it (one more entry: the text's end).
struct Spelling {
  std::string text;
  std::vector<std::size_t> at;
};

// A byte that every spelling writes as it is: letters, digits and "-._~"
// (what neither JSON nor percent-encoding changes).
bool isPlain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void appendHex4(std::string& out, unsigned v, bool upper) {
  const std::string_view digits = upper ? text::kUpperHex : text::kLowerHex;
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(v >> shift) & 0xf];
}

// What a JSON writer makes of the key: '"' and '\' escaped always, control
// characters as their short escapes or "\u00XX"; '/' as "\/" (slash), the
// characters outside ASCII as "\uXXXX" with surrogate pairs beyond U+FFFF
// (ascii; only for a key that is UTF-8 throughout), "<", ">" and "&" as
// "\u003c" and the like (html), hex digits in either case (upper).
Spelling jsonSpelling(std::string_view key, bool slash, bool ascii, bool html, bool upper) {
  Spelling s;
  s.at.reserve(key.size() + 1);
  for (std::size_t i = 0; i < key.size();) {
    const auto c = static_cast<unsigned char>(key[i]);
    s.at.push_back(s.text.size());
    if (c >= 0x80) {
      const std::size_t n =
          text::multiByteLength(reinterpret_cast<const unsigned char*>(key.data() + i), key.size() - i);
      if (!ascii || n == 0) {
        s.text += key[i++];
        continue;
      }
      unsigned cp = c & (0x7f >> n);
      for (std::size_t k = 1; k < n; ++k) {
        cp = cp << 6 | (static_cast<unsigned char>(key[i + k]) & 0x3f);
        s.at.push_back(s.text.size());
      }
      if (cp > 0xffff) {
        appendHex4(s.text, 0xd800 + ((cp - 0x10000) >> 10), upper);
        appendHex4(s.text, 0xdc00 + ((cp - 0x10000) & 0x3ff), upper);
      } else {
        appendHex4(s.text, cp, upper);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        s.text += "\\\"";
        break;
      case '\\':
        s.text += "\\\\";
        break;
      case '\n':
        s.text += "\\n";
        break;
      case '\r':
        s.text += "\\r";
        break;
      case '\t':
        s.text += "\\t";
        break;
      case '\b':
        s.text += "\\b";
        break;
      case '\f':
        s.text += "\\f";
        break;
      case '/':
        s.text += slash ? "\\/" : "/";
        break;
      case '<':
      case '>':
      case '&':
        if (html)
          appendHex4(s.text, c, upper);
        else
          s.text += static_cast<char>(c);
        break;
      default:
        if (c < 0x20)
          appendHex4(s.text, c, upper);
        else
          s.text += static_cast<char>(c);
    }
    ++i;
  }
  s.at.push_back(s.text.size());
  return s;
}

// The key in a URL: every byte but the plain ones as "%XX" (upper or lower
// hex digits), a space as "+" (plus) or "%20".
Spelling percentSpelling(std::string_view key, bool upper, bool plus) {
  const std::string_view digits = upper ? text::kUpperHex : text::kLowerHex;
  Spelling s;
  s.at.reserve(key.size() + 1);
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    s.at.push_back(s.text.size());
    if (isPlain(c)) {
      s.text += ch;
    } else if (c == ' ' && plus) {
      s.text += '+';
    } else {
      s.text += '%';
      s.text += digits[c >> 4];
      s.text += digits[c & 0x0f];
    }
  }
  s.at.push_back(s.text.size());
  return s;
}

// An anchor shorter than this finds too many places to compare around; the
// spellings are then searched for one by one.
constexpr std::size_t kMinAnchor = 4;

}  // namespace

Secret::Secret(std::string_view key) {
  if (key.size() < kMinSecretBytes) return;
  if (std::all_of(key.begin(), key.end(), [](char c) { return isPlain(static_cast<unsigned char>(c)); })) {
    // Every spelling is the key itself (a request's own key in the HTTP
    // mode gets its spellings on every call: most keys are this one case).
    spellings_.emplace_back(key);
    return;
  }
  // Only the choices that can change something for this key.
  auto has = [key](auto test) {
    return std::any_of(key.begin(), key.end(), [&](char c) { return test(static_cast<unsigned char>(c)); });
  };
  const bool slash = has([](unsigned char c) { return c == '/'; });
  const bool ascii = has([](unsigned char c) { return c >= 0x80; }) && text::isValidUTF8(key);
  const bool html = has([](unsigned char c) { return c == '<' || c == '>' || c == '&'; });
  const bool hex = ascii || html || has([](unsigned char c) {
                     return c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\b' && c != '\f';
                   });
  const bool space = has([](unsigned char c) { return c == ' '; });
  std::vector<Spelling> all;
  Spelling raw;
  raw.text = key;
  for (std::size_t i = 0; i <= key.size(); ++i) raw.at.push_back(i);
  all.push_back(std::move(raw));
  for (const bool upper : {false, true}) {
    if (upper && !hex) break;
    for (const bool escapeSlash : {false, true}) {
      if (escapeSlash && !slash) break;
      for (const bool escapeAscii : {false, true}) {
        if (escapeAscii && !ascii) break;
        for (const bool escapeHtml : {false, true}) {
          if (escapeHtml && !html) break;
          all.push_back(jsonSpelling(key, escapeSlash, escapeAscii, escapeHtml, upper));
        }
      }
    }
  }
  for (const bool upper : {true, false})
    for (const bool plus : {false, true}) {
      if (plus && !space) break;
      all.push_back(percentSpelling(key, upper, plus));
    }
  // Each text once, longest first (the stable sort keeps the key itself
  // ahead of the spellings that equal it).
  std::stable_sort(all.begin(), all.end(),
                   [](const Spelling& a, const Spelling& b) { return a.text.size() > b.text.size(); });
  std::vector<Spelling> distinct;
  for (auto& s : all)
    if (std::none_of(distinct.begin(), distinct.end(), [&s](const Spelling& d) { return d.text == s.text; }))
      distinct.push_back(std::move(s));

  // The longest run of plain key bytes: every spelling writes them byte for
  // byte.
  auto plain = [key](std::size_t i) { return isPlain(static_cast<unsigned char>(key[i])); };
  std::size_t best = 0, bestLength = 0;
  for (std::size_t i = 0; i < key.size();) {
    if (!plain(i)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < key.size() && plain(j)) ++j;
    if (j - i > bestLength) {
      best = i;
      bestLength = j - i;
    }
    i = j;
  }
  if (distinct.size() > 1 && bestLength >= kMinAnchor) {
    anchor_ = key.substr(best, bestLength);
    for (const auto& s : distinct) {
      anchorAt_.push_back(s.at[best]);
      anchorReach_ = std::max(anchorReach_, s.at[best]);
    }
  }
  for (auto& s : distinct) spellings_.push_back(std::move(s.text));
}

Secret::Match Secret::find(std::string_view text) const {
  Match best;
  if (spellings_.empty()) return best;
  if (spellings_.size() == 1) {
    best.at = findSecret(text, spellings_.front());
    best.size = spellings_.front().size();
    return best;
  }
  auto consider = [&best](std::size_t at, std::size_t size) {
    if (best.at == std::string_view::npos || at < best.at || (at == best.at && size > best.size)) best = {at, size};
  };
  if (anchor_.empty()) {
    // Each spelling in turn, each only as far as it could still start
    // before the first found so far.
    for (const auto& s : spellings_) {
      const std::size_t until =
          best.at == std::string_view::npos ? text.size() : std::min(text.size(), best.at + s.size());
      if (const std::size_t at = findSecret(text.substr(0, until), s); at != std::string_view::npos)
        consider(at, s.size());
    }
    return best;
  }
  // Each place the anchor is found, in order, until no later place can make
  // a spelling start before the first found so far.
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t hit = findSecret(text.substr(from), anchor_);
    if (hit == std::string_view::npos) break;
    const std::size_t p = from + hit;
    if (best.at != std::string_view::npos && p > best.at + anchorReach_) break;
    for (std::size_t i = 0; i < spellings_.size(); ++i) {
      const std::string& s = spellings_[i];
      if (p < anchorAt_[i] || p - anchorAt_[i] + s.size() > text.size()) continue;
      const std::size_t start = p - anchorAt_[i];
      if (text.compare(start, s.size(), s) == 0) consider(start, s.size());
    }
    from = p + 1;
  }
  return best;
}

std::size_t Secret::startAtEnd(std::string_view text) const {
  std::size_t longestStart = 0;
  for (const auto& s : spellings_) {
    for (std::size_t n = std::min(text.size(), s.size() - 1); n > longestStart; --n)
      if (text[text.size() - n] == s[0] && text.ends_with(std::string_view(s).substr(0, n))) {
        longestStart = n;
        break;
      }
  }
  return longestStart;
}

std::string redact(std::string text, const Secret& secret) {
  Secret::Match m = secret.find(text);
  if (m.at == std::string_view::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (m.at != std::string_view::npos) {
    out.append(rest.substr(0, m.at));
    out.append(kRedacted);
    rest.remove_prefix(m.at + m.size);
    m = secret.find(rest);
  }
  out.append(rest);
  return out;
}

std::string redact(std::string text, std::string_view key) {
  if (key.size() < kMinSecretBytes) return text;
  return redact(std::move(text), Secret(key));
}

}  // namespace dorivane::server
