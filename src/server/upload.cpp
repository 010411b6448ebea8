// upload_media: content selection, strict base64, Windows base names, media
// types by extension and the multipart/form-data body (RFC 7578, parameters
// by RFC 2045 and RFC 2231), then one authenticated POST to "/v1/media/".
#include "server/upload.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "server/records.h"
#include "server/server.h"
#include "support/errno_text.h"
#include "text/base64.h"
#include "text/hex.h"

namespace dorivane::server {

namespace {

constexpr std::size_t kBoundaryBytes = 30;

// ---- Local files -------------------------------------------------------------

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { ::close(fd_); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the whole file into out, reserving room for the multipart framing
// beside the content. Errors read "open <path>: <reason>" or
// "read <path>: <reason>"; clients and tests compare these texts byte for
// byte.
Result<void> readFile(const std::string& path, std::size_t overhead, std::string& out) {
  if (path.find('\0') != std::string::npos) return fail("open " + path + ": invalid argument");
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  FileDescriptor file(fd);

  std::size_t expected = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
  // One byte beyond the expected size lets the read that sees the end of the
  // file land inside the same reservation.
  out.reserve(expected + overhead + 1);
  out.resize(std::max<std::size_t>(expected + 1, 512));
  std::size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read " + path + ": " + errnoText(errno));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  out.resize(len);
  out.reserve(len + overhead);
  return {};
}

// ---- Windows paths -------------------------------------------------------------

bool isSlash(char c) { return c == '/' || c == '\\'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether s begins with prefix, letters compared without case and either
// separator matching either; a longer s must continue with a separator.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (isSlash(prefix[i])) {
      if (!isSlash(s[i])) return false;
    } else if (upper(prefix[i]) != upper(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || isSlash(s[prefix.size()]);
}

// The length of a UNC volume: the host and the share after prefixLen bytes.
std::size_t uncLen(std::string_view path, std::size_t prefixLen) {
  int count = 0;
  for (std::size_t i = prefixLen; i < path.size(); ++i) {
    if (isSlash(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

std::size_t volumeNameLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;  // a drive: any character and a colon
  if (path.empty() || !isSlash(path[0])) return 0;
  // \\.\UNC\host\share: host and share count as part of the device prefix.
  if (hasPrefixFold(path, R"(\\.\UNC)")) return uncLen(path, 8);
  // \\.\X, \\?\X and \??\X: the prefix and the one element after it.
  if (hasPrefixFold(path, R"(\\.)") || hasPrefixFold(path, R"(\\?)") || hasPrefixFold(path, R"(\??)")) {
    if (path.size() == 3) return 3;
    auto rest = path.substr(4);
    auto it = std::find_if(rest.begin(), rest.end(), isSlash);
    if (it == rest.end()) return path.size();
    return 4 + static_cast<std::size_t>(it - rest.begin());
  }
  if (path.size() >= 2 && isSlash(path[1])) return uncLen(path, 2);  // \\host\share
  return 0;
}

// ---- Media-type parameters -------------------------------------------------------

bool isTSpecial(unsigned char c) {
  constexpr std::string_view specials = R"(()<>@,;:\"/[]?=)";
  return specials.find(static_cast<char>(c)) != std::string_view::npos;
}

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

std::string windowsBase(std::string_view path) {
  while (!path.empty() && isSlash(path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeNameLen(path));
  auto it = std::find_if(path.rbegin(), path.rend(), isSlash);
  if (it != path.rend()) path.remove_prefix(static_cast<std::size_t>(path.rend() - it));
  if (path.empty()) return "\\";
  return std::string(path);
}

Result<std::string_view> uploadMediaType(std::string_view filename) {
  std::string ext;
  for (std::size_t i = filename.size(); i-- > 0;) {
    if (isSlash(filename[i])) break;
    if (filename[i] == '.') {
      ext = filename.substr(i);
      break;
    }
  }
  for (auto& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".svg") return "image/svg+xml";
  return fail("filename must end in .png, .jpg, .jpeg, .webp or .svg");
}

std::string formDataDisposition(std::string_view name) {
  std::string out = "form-data; ";
  if (needsEncoding(name)) {
    out += "filename*=utf-8''";
    for (char ch : name) {
      auto c = static_cast<unsigned char>(ch);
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
  return b;
}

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

void writeMultipart(std::string& content, std::string_view boundary, std::string_view filename,
                    std::string_view mediaType) {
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
  // Within the reserved capacity both steps move bytes in place.
  content.insert(0, head);
  content += "\r\n--";
  content += boundary;
  content += "--\r\n";
}

Result<Upload> uploadContent(std::string_view path, std::string_view base64, std::string_view filename) {
  if (!path.empty()) {
    if (!base64.empty()) return fail("give either path or base64, not both");
    Upload up;
    // A given file name wins, even when it differs from the path's own name.
    up.filename = filename.empty() ? windowsBase(path) : std::string(filename);
    if (auto r = readFile(std::string(path), multipartOverhead(up.filename), up.content); !r)
      return std::unexpected(std::move(r.error()));
    return up;
  }
  if (base64.empty()) return fail("give a path or base64 content");
  if (filename.empty()) return fail("filename is required with base64");
  Upload up;
  up.filename = std::string(filename);
  up.content.reserve(text::base64DecodedSizeBound(base64) + multipartOverhead(filename));
  if (auto r = text::appendBase64Decoded(up.content, base64, text::LineBreaks::Skipped); !r)
    return std::unexpected(r.error().wrap("base64 content is not valid"));
  return up;
}

void server::uploadMedia(const mcp::CallContext& ctx, const uploadMediaInput& in, mcp::ToolReply reply) const {
  auto up = uploadContent(in.Path, in.Base64, in.Filename);
  if (!up) return reply(std::unexpected(std::move(up.error())));
  auto boundary = randomBoundary();
  if (!boundary) return reply(std::unexpected(std::move(boundary.error())));
  // Tested after the content was read, so a missing file or bad base64 is
  // reported before a wrong extension.
  auto type = uploadMediaType(up->filename);
  if (!type) return reply(std::unexpected(std::move(type.error())));
  writeMultipart(up->content, *boundary, up->filename, *type);
  std::string contentType = "multipart/form-data; boundary=" + *boundary;
  client->Do(
      ctx.stop, "POST", "/v1/media/", nullptr, std::move(up->content), contentType,
      [reply = std::move(reply)](Result<client::Response> outcome) mutable { reply(result(std::move(outcome))); });
}

}  // namespace dorivane::server
