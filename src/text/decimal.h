// Whole numbers written in decimal digits only, as the settings take them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dorivane::text {

// The value of s when it is one or more digits 0-9 and at most `most`; no
// sign, no white space, no other character. Never overflows.
inline std::optional<std::uint64_t> decimal(std::string_view s, std::uint64_t most) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (n > (most - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace dorivane::text
