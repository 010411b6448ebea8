// The two percent-encodings used to build request URLs. Both work byte by
// byte: a multi-byte UTF-8 character becomes one %XX per byte, and bytes that
// are not valid UTF-8 are encoded the same way, never replaced.
#include "text/percent.h"

#include <array>

#include "text/hex.h"

namespace dorivane::text {
namespace {

constexpr std::array<bool, 256> makeFormKeep() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = isUnreserved(static_cast<unsigned char>(c));
  return t;
}

constexpr std::array<bool, 256> makePathKeep() {
  std::array<bool, 256> t = makeFormKeep();
  for (unsigned char c : {'$', '&', '+', ':', '=', '@'}) t[c] = true;
  return t;
}

constexpr std::array<bool, 256> kFormKeep = makeFormKeep();
constexpr std::array<bool, 256> kPathKeep = makePathKeep();

void appendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0xF]);
}

}  // namespace

std::string formEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (kFormKeep[c]) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string pathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (kPathKeep[c]) {
      out.push_back(ch);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

}  // namespace dorivane::text
