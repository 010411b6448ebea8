// The two percent-encodings of URLs: form encoding of query components and
// RFC 3986 escaping of one path segment.
#pragma once

#include <string>
#include <string_view>

namespace dorivane::text {

// RFC 3986's unreserved characters, which neither encoding escapes:
// A-Z a-z 0-9 - _ . ~
constexpr bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Form encoding: A-Z a-z 0-9 - _ . ~ kept, blank as "+", every other byte %XX.
std::string formEscape(std::string_view s);
// One path segment: unreserved and the sub-delimiters $ & + : = @ kept, every
// other byte %XX (a blank becomes %20).
std::string pathEscape(std::string_view s);

}  // namespace dorivane::text
