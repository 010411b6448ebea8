// upload_media's local work: choosing the content (a local file or base64
// text) and its file name, and mapping the name to an image media type. The
// body's framing is server/multipart.h, the path rules server/windows_path.h,
// the file reading server/local_file.h.
//
// Memory: the content is read or decoded straight into the buffer that later
// becomes the whole multipart body. The buffer is reserved once for the
// content plus the framing, and the framing is written around the content in
// place, so an upload holds one copy of the content (plus the base64 text when
// that was the source).
//
// Everything here is a pure function of its arguments (the boundary draws from
// the system's random source); any number of uploads may run at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.h"

namespace dorivane::server {

// The content to upload and the name it goes out under. content's capacity
// already leaves room for the multipart framing (multipartOverhead).
struct Upload {
  std::string filename;
  std::string content;
};

// Picks and reads the content: a path (not together with base64 text) is read
// whole, named by the given file name or else the path's Windows base name;
// base64 text needs a file name and is decoded strictly. Empty texts count as
// not given. Errors: "give either path or base64, not both", "give a path or
// base64 content", "filename is required with base64", "base64 content is not
// valid: <decoder message>", or readLocalFile's error ("open <path>: ...").
Result<Upload> uploadContent(std::string_view path, std::string_view base64, std::string_view filename);

// The media type for the file name's extension (compared lower-cased): .png,
// .jpg, .jpeg, .webp, .svg. Anything else fails with "filename must end in
// .png, .jpg, .jpeg, .webp or .svg".
Result<std::string_view> uploadMediaType(std::string_view filename);

}  // namespace dorivane::server
