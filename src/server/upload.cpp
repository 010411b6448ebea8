// upload_media: the content (a local file or base64 text) and its file name,
// the media type by extension, then the multipart body in one authenticated
// POST to "/v1/media/": a file's read as it is sent, decoded base64 framed in
// place.
#include "server/upload.h"

#include <memory>
#include <utility>

#include "server/local_file.h"
#include "server/multipart.h"
#include "server/records.h"
#include "server/server.h"
#include "server/windows_path.h"
#include "text/base64.h"
#include "text/decimal.h"
#include "text/quote.h"

namespace dorivane::server {

Result<std::string_view> uploadMediaType(std::string_view filename) {
  std::string ext;
  for (std::size_t i = filename.size(); i-- > 0;) {
    if (isPathSeparator(filename[i])) break;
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

Result<std::uint64_t> uploadLimit(std::optional<std::string_view> value) {
  if (!value) return kDefaultMaxUploadBytes;
  constexpr std::uint64_t most = std::uint64_t{1} << 63;  // one past the largest limit
  const auto n = text::decimal(*value, most - 1);
  if (!n || *n == 0)
    return fail("DORIVANE_MAX_UPLOAD_BYTES must be a whole number of bytes from 1 to " + std::to_string(most - 1) +
                "; not " + text::quote(*value));
  return *n;
}

Result<Upload> uploadContent(std::string_view path, std::string_view base64, std::string_view filename,
                             std::uint64_t maxBytes) {
  if (!path.empty()) {
    if (!base64.empty()) return fail("give either path or base64, not both");
    auto file = LocalFile::open(std::string(path), maxBytes);
    if (!file) return std::unexpected(std::move(file.error()));
    Upload up;
    // A given file name wins, even when it differs from the path's own name.
    up.filename = filename.empty() ? windowsBase(path) : std::string(filename);
    up.file.emplace(std::move(*file));
    return up;
  }
  if (base64.empty()) return fail("give a path or base64 content");
  if (filename.empty()) return fail("filename is required with base64");
  Upload up;
  up.filename = std::string(filename);
  up.content.reserve(text::base64DecodedSizeBound(base64) + multipartOverhead(filename));
  if (auto r = text::appendBase64Decoded(up.content, base64, text::LineBreaks::Skipped); !r)
    return std::unexpected(r.error().wrap("base64 content is not valid"));
  if (up.content.size() > maxBytes)
    return fail("base64 content is " + std::to_string(up.content.size()) + " bytes, more than the upload limit of " +
                std::to_string(maxBytes) + " bytes (DORIVANE_MAX_UPLOAD_BYTES)");
  return up;
}

void server::uploadMedia(const mcp::CallContext& ctx, const uploadMediaInput& in, mcp::ToolReply reply) const {
  auto up = uploadContent(in.Path, in.Base64, in.Filename, maxUploadBytes);
  if (!up) return reply(std::unexpected(std::move(up.error())));
  auto boundary = randomBoundary();
  if (!boundary) return reply(std::unexpected(std::move(boundary.error())));
  // Tested after the content was read, so a missing file or bad base64 is
  // reported before a wrong extension.
  auto type = uploadMediaType(up->filename);
  if (!type) return reply(std::unexpected(std::move(type.error())));
  std::string contentType = "multipart/form-data; boundary=" + *boundary;
  if (std::optional<LocalFile>& file = up->file) {
    auto body = std::make_shared<MultipartFileBody>(multipartHead(*boundary, up->filename, *type), std::move(*file),
                                                    multipartTail(*boundary));
    return exchange(ctx, "POST", "/v1/media/", std::move(body), contentType, std::move(reply));
  }
  writeMultipart(up->content, *boundary, up->filename, *type);
  exchange(ctx, true, "POST", "/v1/media/", nullptr, std::move(up->content), contentType, std::move(reply));
}

}  // namespace dorivane::server
