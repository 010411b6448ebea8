// Base64 encoding and the strict decoder.
#include "text/base64.h"

#include <algorithm>
#include <array>
#include <optional>

namespace dorivane::text {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kInvalid = 0xff;

constexpr std::array<unsigned char, 256> makeDecodeMap() {
  std::array<unsigned char, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  return m;
}
constexpr auto kDecodeMap = makeDecodeMap();

bool isNewline(char c) { return c == '\n' || c == '\r'; }

std::unexpected<Error> corrupt(std::size_t offset) {
  return fail("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string base64Encode(std::string_view s) {
  std::string out;
  out.reserve((s.size() + 2) / 3 * 4);
  auto put = [&](unsigned v, int chars) {
    for (int k = 0; k < 4; ++k) out += k < chars ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
  };
  auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(s[i])); };
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) put(byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2), 4);
  if (i + 1 == s.size()) put(byte(i) << 16, 2);
  if (i + 2 == s.size()) put(byte(i) << 16 | byte(i + 1) << 8, 3);
  return out;
}

Result<void> appendBase64Decoded(std::string& out, std::string_view src, LineBreaks breaks) {
  const bool skip = breaks == LineBreaks::Skipped;
  auto skipBreaks = [&](std::size_t& si) {
    while (skip && si < src.size() && isNewline(src[si])) ++si;
  };
  // Quantum by quantum, so that each fault is reported at the offset of the
  // quantum that holds it (clients and tests compare the message byte for
  // byte): the offsets count every byte of the text, line breaks included.
  std::size_t si = 0;
  while (si < src.size()) {
    std::array<unsigned char, 4> dbuf{};
    int dlen = 4;
    std::optional<std::size_t> trailing;  // text after the padding
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return {};   // only line breaks were left
        return corrupt(si - j);  // padding is required
      }
      const char in = src[si++];
      const unsigned char v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        dbuf[j] = v;
        continue;
      }
      if (skip && isNewline(in)) {
        --j;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding: it may only complete a group of two or three characters.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        skipBreaks(si);
        if (si == src.size()) return corrupt(src.size());  // "==" cut short
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      skipBreaks(si);
      if (si < src.size()) trailing = si;
      dlen = j;
      break;
    }
    if (trailing) return corrupt(*trailing);
    const unsigned val = unsigned(dbuf[0]) << 18 | unsigned(dbuf[1]) << 12 | unsigned(dbuf[2]) << 6 | unsigned(dbuf[3]);
    out.push_back(static_cast<char>(val >> 16));
    if (dlen >= 3) out.push_back(static_cast<char>(val >> 8));
    if (dlen == 4) out.push_back(static_cast<char>(val));
  }
  return {};
}

std::size_t base64DecodedSizeBound(std::string_view text) {
  // Three bytes per four significant characters.
  const auto breaks = static_cast<std::size_t>(std::count_if(text.begin(), text.end(), isNewline));
  return (text.size() - breaks) / 4 * 3 + 3;
}

}  // namespace dorivane::text
