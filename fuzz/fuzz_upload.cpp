// libFuzzer target over upload_media's local work: the base64 decoder (line
// breaks skipped and refused), the file name rules (Windows base names, media
// types by extension, the Content-Disposition forms) and the multipart
// framing written around the content in place.
//
// The input is taken whole as base64 text and as a path; a file name (up to
// the first NUL byte, at most 512 bytes) and the content (the rest) come from
// it for the framing. What it looks for, besides crashes and sanitizer
// reports:
//   - the two line-break modes disagreeing on text without line breaks, a
//     decoded size above its bound, an error offset past the text, decoded
//     bytes that do not encode back to the text (up to the free bits of a
//     padded group), encoded bytes that do not decode back;
//   - a base name that is empty, that is not the end of the path, or that
//     holds a separator; a media type for a name without its extension;
//   - a Content-Disposition value with a raw CR, LF or other control
//     character but tab, or one that does not read back as the file name;
//   - a multipart body that is reallocated, or that differs from its framing;
//   - the same body read from a local file as it is sent (in pieces whose
//     sizes come from the input, from offset 0 and again from a rewind point)
//     that differs from the body framed in place, a file at the upload limit
//     refused or one above it accepted.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/local_file.h"
#include "server/multipart.h"
#include "server/upload.h"
#include "server/windows_path.h"
#include "text/base64.h"
#include "text/hex.h"

namespace {

using namespace dorivane;
using namespace dorivane::server;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string withoutBreaks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

std::size_t errorOffset(const Error& e) {
  constexpr std::string_view head = "illegal base64 data at input byte ";
  check(e.message.starts_with(head));
  return std::stoul(e.message.substr(head.size()));
}

void checkBase64(std::string_view text) {
  std::string skipped, refused;
  auto s = text::appendBase64Decoded(skipped, text, text::LineBreaks::Skipped);
  auto r = text::appendBase64Decoded(refused, text, text::LineBreaks::Refused);
  if (!s) check(errorOffset(s.error()) <= text.size());
  if (!r) check(errorOffset(r.error()) <= text.size());
  if (text.find_first_of("\r\n") == std::string_view::npos) {
    check(s.has_value() == r.has_value());
    if (s) check(skipped == refused);
  }
  if (r) check(s && skipped == refused);  // what passes refused passes skipped
  if (s) {
    check(skipped.size() <= text::base64DecodedSizeBound(text));
    // Encoding gives the text back, but for the bits a padded group leaves
    // free: the last character before the padding may differ.
    const std::string plain = withoutBreaks(text);
    const std::string again = text::base64Encode(skipped);
    check(again.size() == plain.size());
    std::size_t last = plain.find('=');
    if (last == std::string::npos) last = plain.size();
    for (std::size_t i = 0; i < plain.size(); ++i)
      if (i + 1 != last) check(again[i] == plain[i]);
  }
  // Any bytes encode and decode back.
  std::string back;
  check(text::appendBase64Decoded(back, text::base64Encode(text), text::LineBreaks::Refused).has_value());
  check(back == text);
}

void checkPath(std::string_view path) {
  const std::string base = windowsBase(path);
  check(!base.empty());
  if (base != "\\") {
    check(base.find_first_of("/\\") == std::string::npos);
    check(path.find(base) != std::string_view::npos);
  }
  if (auto type = uploadMediaType(path)) {
    const std::size_t dot = path.rfind('.');
    check(dot != std::string_view::npos && path.find_first_of("/\\", dot) == std::string_view::npos);
  }
}

// Reads the file name back out of a Content-Disposition value; false when
// the value is not one of the three forms.
bool readDisposition(std::string_view v, std::string& name) {
  constexpr std::string_view head = "form-data; ", tail = "; name=file";
  if (!v.starts_with(head) || !v.ends_with(tail)) return false;
  v = v.substr(head.size(), v.size() - head.size() - tail.size());
  name.clear();
  if (v.starts_with("filename*=utf-8''")) {
    v.remove_prefix(17);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] != '%') {
        name += v[i];
        continue;
      }
      if (i + 2 >= v.size()) return false;
      const int hi = text::hexValue(v[i + 1]), lo = text::hexValue(v[i + 2]);
      if (hi < 0 || lo < 0) return false;
      name += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    return true;
  }
  if (!v.starts_with("filename=")) return false;
  v.remove_prefix(9);
  if (!v.starts_with('"')) {
    name = v;
    return !v.empty() && v.find_first_of(" \t\"\\;") == std::string_view::npos;
  }
  if (v.size() < 2 || !v.ends_with('"')) return false;
  v = v.substr(1, v.size() - 2);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '"') return false;
    if (v[i] == '\\') {
      if (++i == v.size()) return false;
    }
    name += v[i];
  }
  return true;
}

// The file every input's content is written to: one per process, made on
// first use in the temporary directory.
const std::string& scratchFile() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/fuzz_upload." + std::to_string(::getpid()) +
           ".png";
  }();
  static const bool removedAtExit = std::atexit([] { ::unlink(scratchFile().c_str()); }) == 0;
  (void)removedAtExit;
  return path;
}

// The body of a local file holding content, read as the client reads it:
// in pieces of sizes taken from the content itself, from the start and then
// again from a point inside it, must be `want` byte for byte.
void checkFileBody(std::string_view filename, std::string_view content, const std::string& want) {
  const std::string& path = scratchFile();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0);
  for (std::size_t at = 0; at < content.size();) {
    const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
    check(n > 0);
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!content.empty()) check(!LocalFile::open(path, content.size() - 1).has_value());
  auto file = LocalFile::open(path, content.size());
  check(file.has_value() && file->size() == content.size());

  const std::string boundary(2 * kBoundaryBytes, 'b');
  MultipartFileBody body(multipartHead(boundary, filename, "image/png"), std::move(*file), multipartTail(boundary));
  check(body.size() == want.size());
  const std::uint64_t rewind = content.empty() ? 0 : static_cast<unsigned char>(content[0]) % (want.size() + 1);
  for (const std::uint64_t from : {std::uint64_t{0}, rewind}) {
    std::string got;
    std::string buf;
    std::size_t turn = 0;
    for (std::uint64_t at = from; at < body.size(); ++turn) {
      // 1 to 256 bytes a piece, as the content's bytes say.
      const std::size_t piece = content.empty() ? 4096 : 1 + static_cast<unsigned char>(content[turn % content.size()]);
      buf.resize(piece);
      auto n = body.read(at, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece, body.size() - at)));
      check(n.has_value() && *n > 0 && *n <= piece);
      got.append(buf.data(), *n);
      at += *n;
    }
    check(got == std::string_view(want).substr(from));
  }
}

void checkMultipart(std::string_view filename, std::string_view content) {
  const std::string disposition = formDataDisposition(filename);
  for (char ch : disposition) {
    const auto c = static_cast<unsigned char>(ch);
    check((c >= 0x20 && c != 0x7f) || c == '\t');
  }
  std::string name;
  check(readDisposition(disposition, name) && name == filename);

  const std::string boundary(2 * kBoundaryBytes, 'b');
  std::string body;
  body.reserve(content.size() + multipartOverhead(filename));
  body = content;
  const char* before = body.data();
  writeMultipart(body, boundary, filename, "image/png");
  check(body.data() == before);
  const std::string want = "--" + boundary + "\r\nContent-Disposition: " + disposition +
                           "\r\nContent-Type: image/png\r\n\r\n" + std::string(content) + "\r\n--" + boundary +
                           "--\r\n";
  check(body == want);
  checkFileBody(filename, content, want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkBase64(in);
  checkPath(in);
  std::size_t cut = in.find('\0');
  if (cut == std::string_view::npos || cut > 512) cut = std::min<std::size_t>(in.size(), 512);
  checkMultipart(in.substr(0, cut), in.substr(std::min(in.size(), cut + 1)));
  return 0;
}
