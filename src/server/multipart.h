// The one-part multipart/form-data body of an upload (RFC 7578), its part's
// Content-Disposition parameters (RFC 2045, and RFC 2231 for names outside
// printable ASCII) and its boundary.
//
// Content held in memory (decoded base64) gets the framing written around it
// in place: the caller reserves multipartOverhead(filename) bytes beside the
// content, so the body is the one copy of it. A local file is not held at
// all: MultipartFileBody reads the same bytes, framing and file, as the
// request goes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/client.h"
#include "server/local_file.h"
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

// What comes before the content: the opening boundary and the part's
// headers (Content-Disposition, Content-Type), ending in the blank line.
std::string multipartHead(std::string_view boundary, std::string_view filename, std::string_view mediaType);
// What comes after it: the closing boundary.
std::string multipartTail(std::string_view boundary);

// Turns content into the whole multipart body, in place: the head, the
// content, the tail. Does not reallocate when content's capacity leaves
// multipartOverhead(filename) bytes free.
void writeMultipart(std::string& content, std::string_view boundary, std::string_view filename,
                    std::string_view mediaType);

// The same body with a local file for its content, read piece by piece as
// libcurl sends it: head, the file's bytes (as many as it had when opened),
// tail. Reads run on the client's loop thread, from the file's page cache as
// a rule.
class MultipartFileBody final : public client::BodySource {
 public:
  MultipartFileBody(std::string head, LocalFile file, std::string tail)
      : head_(std::move(head)), file_(std::move(file)), tail_(std::move(tail)) {}

  std::uint64_t size() const override { return head_.size() + file_.size() + tail_.size(); }
  // The file's read errors are the exchange's ("read <path>: ...").
  Result<std::size_t> read(std::uint64_t offset, char* out, std::size_t n) override;

 private:
  std::string head_;
  LocalFile file_;
  std::string tail_;
};

}  // namespace dorivane::server
