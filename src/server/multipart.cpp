// The multipart/form-data body of an upload.
#include "server/multipart.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "support/errno_text.h"
#include "text/hex.h"

namespace dorivane::server {

namespace {

bool isTSpecial(unsigned char c) {
  constexpr std::string_view specials = R"(()<>@,;:\"/[]?=)";
  return specials.find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty name is not a token, so it ends up quoted as filename="". A token byte lies in 0x21 to
// 0x7e and is not one of the specials.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f && !isTSpecial(c);
  });
}

// Anything but printable ASCII and tab; bytes of UTF-8 (valid or not) count.
bool needsEncoding(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 || c > 0x7e) && c != '\t';
  });
}

}  // namespace

// The order of the tests matters: the token and quoted branches only ever see printable ASCII and
// tab. A CR or LF in the name goes the encoded way, as %0D or %0A, and so cannot end the header
// line.
std::string formDataDisposition(std::string_view name) {
  std::string out = "form-data; ";
  if (needsEncoding(name)) {
    out += "filename*=utf-8''";
    for (char ch : name) {
      // Plain char may be signed; without the cast a byte from 0x80 up would give a negative index
      // into the hex table.
      auto c = static_cast<unsigned char>(ch);
      // The two UTF-8 bytes C3 A9 followed by " a.svg" come out as %C3%A9%20a.svg.
      if (c <= ' ' || c >= 0x7f || c == '*' || c == '\'' || c == '%' || isTSpecial(c)) {
        out += '%';
        out += text::kUpperHex[c >> 4];
        out += text::kUpperHex[c & 0x0f];
      } else {
        out += ch;
      }
    }
  } else if (isToken(name)) {
    out += "filename=";
    out += name;
  } else {
    out += "filename=\"";
    for (char ch : name) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  out += "; name=file";
  return out;
}

Result<std::string> randomBoundary() {
  std::array<unsigned char, kBoundaryBytes> raw{};
  std::size_t got = 0;
  while (got < raw.size()) {
    // getrandom may return fewer bytes than asked for, so each turn continues behind what is
    // already there.
    ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("multipart: reading random bytes for the boundary: " + errnoText(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string b;
  b.reserve(2 * raw.size());
  for (unsigned char c : raw) {
    b += text::kLowerHex[c >> 4];
    b += text::kLowerHex[c & 0x0f];
  }
  // 30 bytes give 60 digits, within the 70 characters MIME allows a boundary.
  return b;
}

// The fixed parts add up to 227 bytes, so a name of 10 bytes gives 257. The sum allows for a media
// type of up to 13 characters, the length of image/svg+xml.
std::size_t multipartOverhead(std::string_view filename) {
  constexpr std::size_t boundaryLine = 2 + 2 * kBoundaryBytes + 2;  // --B CRLF
  constexpr std::size_t disposition = std::string_view("Content-Disposition: ").size() +
                                      std::string_view("form-data; filename*=utf-8''").size() +
                                      std::string_view("; name=file").size() + 2;  // + CRLF
  constexpr std::size_t type = std::string_view("Content-Type: image/svg+xml").size() + 2;
  constexpr std::size_t closing = 2 + 2 + 2 * kBoundaryBytes + 2 + 2;  // CRLF --B-- CRLF
  // The file name: three bytes per byte when percent-encoded, at most two per
  // byte and two quotes when quoted.
  return boundaryLine + disposition + type + 2 + closing + 3 * filename.size() + 2;
}

std::string multipartHead(std::string_view boundary, std::string_view filename, std::string_view mediaType) {
  std::string head;
  head.reserve(multipartOverhead(filename));
  head += "--";
  head += boundary;
  head += "\r\n";
  // Header lines in ascending order of their names.
  head += "Content-Disposition: ";
  head += formDataDisposition(filename);
  head += "\r\n";
  head += "Content-Type: ";
  head += mediaType;
  head += "\r\n\r\n";
  return head;
}

// The leading CRLF belongs to the delimiter, not to the content, so the content's own last bytes
// stay as they are.
std::string multipartTail(std::string_view boundary) {
  std::string tail = "\r\n--";
  tail += boundary;
  tail += "--\r\n";
  return tail;
}

// The boundary must not be a view into content: the insert shifts those bytes before the boundary
// is appended. The closing bytes must stay equal to multipartTail's.
void writeMultipart(std::string& content, std::string_view boundary, std::string_view filename,
                    std::string_view mediaType) {
  // Within the reserved capacity both steps move bytes in place.
  content.insert(0, multipartHead(boundary, filename, mediaType));
  content += "\r\n--";
  content += boundary;
  content += "--\r\n";
}

// One call serves one region only, so it may return less than n before the end. With a head of 200
// bytes and a file of 1000, a read of 500 at offset 150 returns 50, and the next one, at 200,
// starts the file.
Result<std::size_t> MultipartFileBody::read(std::uint64_t offset, char* out, std::size_t n) {
  if (offset < head_.size()) {
    const std::size_t k = std::min<std::uint64_t>(n, head_.size() - offset);
    std::memcpy(out, head_.data() + offset, k);
    return k;
  }
  // Cannot wrap below zero: smaller offsets have returned above.
  offset -= head_.size();
  if (offset < file_.size())
    return file_.read(offset, out, static_cast<std::size_t>(std::min<std::uint64_t>(n, file_.size() - offset)));
  offset -= file_.size();
  if (offset >= tail_.size()) return 0;
  const std::size_t k = std::min<std::uint64_t>(n, tail_.size() - offset);
  std::memcpy(out, tail_.data() + offset, k);
  return k;
}

}  // namespace dorivane::server
