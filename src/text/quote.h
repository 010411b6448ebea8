// Quoting of a text in double quotation marks with backslash escapes inside,
// the "%q" form of messages: quotation mark and backslash escaped, printable
// characters kept, \a \b \f \n \r \t \v, other controls as \xNN, other
// non-printable characters as \uNNNN or \UNNNNNNNN, and each byte that is not
// valid UTF-8 as \xNN.
#pragma once

#include <string>
#include <string_view>

namespace dorivane::text {

std::string quote(std::string_view s);

}  // namespace dorivane::text
