// UTF-8 checks and repair. The rules are the strict ones of RFC 3629: no
// overlong forms, no encoded surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF. A byte that does not start a valid sequence counts as one
// invalid byte, so a broken sequence yields one U+FFFD per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorivane::text {

// Whether s is valid UTF-8 throughout.
bool isValidUTF8(std::string_view s);
// Replaces every byte that is not part of valid UTF-8 with U+FFFD.
std::string toValidUTF8(std::string_view s);

// The sequence-level pieces, for the JSON writer's and reader's own loops.

// The UTF-8 encoding of U+FFFD.
inline constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length (2..4) of the valid multi-byte sequence that starts at p, or 0 when
// the byte at p does not start one. p[0] must be >= 0x80; n is the number of
// bytes available from p on (at least 1).
inline std::size_t multiByteLength(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;  // stray continuation byte or overlong 2-byte lead
  if (c < 0xE0) return n >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // E0: no overlong forms
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // ED: no surrogates
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (n < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // F0: no overlong forms
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // F4: nothing above U+10FFFF
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// True when the 8 bytes at p are all ASCII.
inline bool asciiWord(const unsigned char* p) {
  uint64_t w;
  __builtin_memcpy(&w, p, 8);
  return (w & 0x8080808080808080ull) == 0;
}

}  // namespace dorivane::text
