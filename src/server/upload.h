// upload_media's local work: choosing the content (a local file or base64
// text) and its file name, mapping the name to an image media type, and the
// upload limit. The body's framing is server/multipart.h, the path rules
// server/windows_path.h, the file's checks server/local_file.h.
//
// Memory: a local file is never read whole: it is opened and checked here,
// and its bytes are read as the request goes out (MultipartFileBody), so an
// upload of any size holds a piece of it at a time. Decoded base64 content
// (at most what a 16 MiB message carries) goes straight into the buffer that
// later becomes the whole multipart body, reserved once for the content plus
// the framing, so that upload holds one copy of the content besides its text.
//
// Everything here is a pure function of its arguments (the boundary draws from
// the system's random source); any number of uploads may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/local_file.h"
#include "support/error.h"

namespace dorivane::server {

// The most bytes of content an upload sends unless DORIVANE_MAX_UPLOAD_BYTES
// says otherwise: 256 MiB. Far above any image meant for a web page (camera
// pictures are some 5 to 30 MB), and about what the client's 60-second limit
// for an exchange lets through a 36 Mbit/s uplink: a larger file would
// mostly be sent for a minute to fail on the time limit, and a path that
// names the wrong file (a disk image, a video, a sparse file) is refused at
// once instead.
inline constexpr std::uint64_t kDefaultMaxUploadBytes = std::uint64_t{256} * 1024 * 1024;

// The upload limit from DORIVANE_MAX_UPLOAD_BYTES: the default when unset,
// else a whole number of bytes from 1 to 2^63 - 1 (decimal digits only);
// anything else fails with a message that says what is wanted.
Result<std::uint64_t> uploadLimit(std::optional<std::string_view> value);

// The content to upload and the name it goes out under: a local file, opened
// and checked, or base64 content decoded into `content`, whose capacity
// already leaves room for the multipart framing (multipartOverhead).
struct Upload {
  std::string filename;
  std::optional<LocalFile> file;
  std::string content;  // when there is no file
};

// Picks the content: a path (not together with base64 text) is opened,
// named by the given file name or else the path's Windows base name; base64
// text needs a file name and is decoded strictly. Empty texts count as not
// given. Content of more than maxBytes bytes is refused. Errors: "give either
// path or base64, not both", "give a path or base64 content", "filename is
// required with base64", "base64 content is not valid: <decoder message>",
// "base64 content is <n> bytes, more than the upload limit of <maxBytes>
// bytes (DORIVANE_MAX_UPLOAD_BYTES)", or LocalFile::open's error ("open
// <path>: ...").
Result<Upload> uploadContent(std::string_view path, std::string_view base64, std::string_view filename,
                             std::uint64_t maxBytes = kDefaultMaxUploadBytes);

// The media type for the file name's extension (compared lower-cased): .png,
// .jpg, .jpeg, .webp, .svg. Anything else fails with "filename must end in
// .png, .jpg, .jpeg, .webp or .svg".
Result<std::string_view> uploadMediaType(std::string_view filename);

}  // namespace dorivane::server
