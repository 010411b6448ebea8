// Checking and repairing UTF-8 text; the JSON reader uses both on every
// string it produces. Both skip ASCII eight bytes at a time, since most texts
// that pass through here are mostly ASCII.
#include "text/utf8.h"

namespace dorivane::text {

bool isValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && asciiWord(p + i)) {
      i += 8;
      continue;
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = multiByteLength(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  std::size_t start = 0;  // first byte not yet copied
  while (i < n) {
    if (i + 8 <= n && asciiWord(p + i)) {
      i += 8;
      continue;
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = multiByteLength(p + i, n - i);
    if (len != 0) {
      i += len;
      continue;
    }
    out.append(s.data() + start, i - start);
    out.append(kReplacement, 3);
    start = ++i;
  }
  out.append(s.data() + start, n - start);
  return out;
}

}  // namespace dorivane::text
