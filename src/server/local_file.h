// Reading the local file that upload_media sends.
//
// Only a regular file is read, and none of the system's own: a path that
// names a directory, device, FIFO or socket, or that resolves (symbolic links
// followed) into /proc, /sys or /dev, is refused before anything is read.
// Those would upload what the server itself can see (its environment, with
// the API key, is /proc/self/environ), or block or never end (a FIFO without
// writer, /dev/zero). The file is opened without blocking and checked on the
// opened descriptor, so what is checked is what is read.
#pragma once

#include <cstddef>
#include <string>

#include "support/error.h"

namespace dorivane::server {

// Reads the whole file at path (relative to the working directory) into out,
// with room bytes of capacity left free beyond the content. Errors name the
// step and the path: "open <path>: <errno text>", "read <path>: <errno
// text>", "open <path>: not a regular file (a directory)" (or a FIFO, a
// socket, a character device, a block device), "open <path>: a file of the
// system (<resolved path>) is not uploaded".
Result<void> readLocalFile(const std::string& path, std::size_t room, std::string& out);

}  // namespace dorivane::server
