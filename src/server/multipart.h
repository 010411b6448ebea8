// The one-part multipart/form-data body of an upload (RFC 7578), its part's
// Content-Disposition parameters (RFC 2045, and RFC 2231 for names outside
// printable ASCII) and its boundary.
//
// The framing is written around the content in place: the caller reserves
// multipartOverhead(filename) bytes beside the content, so the body is the
// one copy of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.h"

namespace dorivane::server {

// The bytes drawn for a boundary; it is written as twice as many hex digits.
inline constexpr std::size_t kBoundaryBytes = 30;

// The value of the part's Content-Disposition header:
// "form-data; filename=<name>; name=file", the file name bare when it is a
// token, quoted when it holds a blank, tab or special character, and in the
// extended form filename*=utf-8''<percent-encoded> when it holds anything
// that is not printable ASCII.
std::string formDataDisposition(std::string_view filename);

// A fresh boundary: kBoundaryBytes bytes from getrandom() as lower-case hex
// digits.
Result<std::string> randomBoundary();

// An upper bound of the bytes the framing adds around content for this file
// name (headers and closing boundary), for a boundary of kBoundaryBytes.
std::size_t multipartOverhead(std::string_view filename);

// Turns content into the whole multipart body, in place: opening boundary,
// the part's headers (Content-Disposition, Content-Type), the content, the
// closing boundary. Does not reallocate when content's capacity leaves
// multipartOverhead(filename) bytes free.
void writeMultipart(std::string& content, std::string_view boundary, std::string_view filename,
                    std::string_view mediaType);

}  // namespace dorivane::server
