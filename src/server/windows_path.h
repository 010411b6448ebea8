// File names by the Windows path rules, where both the slash and the
// backslash separate elements: the name a path's file is uploaded under when
// no file name is given.
#pragma once

#include <string>
#include <string_view>

namespace dorivane::server {

// Either separator.
constexpr bool isPathSeparator(char c) { return c == '/' || c == '\\'; }

// The last element of a path by the Windows rules: both separators, drive,
// UNC and device prefixes removed, trailing separators ignored; "\" when
// nothing is left.
std::string windowsBase(std::string_view path);

}  // namespace dorivane::server
