// Standard base64 (the alphabet A-Z a-z 0-9 + /, "=" padding): the encoder
// and the one strict decoder, for list cursors and for uploaded content.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.h"

namespace dorivane::text {

std::string base64Encode(std::string_view bytes);

// What the decoder does with carriage returns and line feeds: uploaded
// content may come split into lines, a list cursor never does.
enum class LineBreaks { Refused, Skipped };

// Appends the decoded bytes of padded base64 text to out. Any other byte
// outside the alphabet, missing padding and text after the padding fail with
// "illegal base64 data at input byte N", N the zero-based offset in text
// (line breaks counted); bits left over in a padded group need not be zero.
// Empty text (or, when skipped, text of line breaks only) decodes to nothing.
// On failure out holds a partial result.
Result<void> appendBase64Decoded(std::string& out, std::string_view text, LineBreaks breaks);

// An upper bound of the decoded size of text, line breaks skipped.
std::size_t base64DecodedSizeBound(std::string_view text);

}  // namespace dorivane::text
