// upload_media: the content (a local file or base64 text) and its file name,
// the media type by extension, then the multipart body in one authenticated
// POST to "/v1/media/".
#include "server/upload.h"

#include <utility>

#include "server/local_file.h"
#include "server/multipart.h"
#include "server/records.h"
#include "server/server.h"
#include "server/windows_path.h"
#include "text/base64.h"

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

Result<Upload> uploadContent(std::string_view path, std::string_view base64, std::string_view filename) {
  if (!path.empty()) {
    if (!base64.empty()) return fail("give either path or base64, not both");
    Upload up;
    // A given file name wins, even when it differs from the path's own name.
    up.filename = filename.empty() ? windowsBase(path) : std::string(filename);
    if (auto r = readLocalFile(std::string(path), multipartOverhead(up.filename), up.content); !r)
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
  exchange(ctx, true, "POST", "/v1/media/", nullptr, std::move(up->content), contentType, std::move(reply));
}

}  // namespace dorivane::server
