// The local file that upload_media sends, opened and checked; its bytes are
// read as the request goes out, never held whole.
//
// Only a regular file is opened, and none of the system's own: a path that
// names a directory, device, FIFO or socket, or that resolves (symbolic links
// followed) into /proc, /sys or /dev, is refused before anything is read.
// Those would upload what the server itself can see (its environment, with
// the API key, is /proc/self/environ), or block or never end (a FIFO without
// writer, /dev/zero). The file is opened without blocking and checked on the
// opened descriptor, and that descriptor is the one read, so what is checked
// is what is sent. A file larger than the upload limit is refused on its
// size, before a byte of it is read.
//
// A LocalFile is read with pread, which keeps no position: any number of
// threads may read one at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/error.h"

namespace dorivane::server {

class LocalFile {
 public:
  // Opens the file at path (relative to the working directory) for reading.
  // Errors name the step and the path: "open <path>: <errno text>", "open
  // <path>: not a regular file (a directory)" (or a FIFO, a socket, a
  // character device, a block device), "open <path>: a file of the system
  // (<resolved path>) is not uploaded", "open <path>: the file is <n> bytes,
  // more than the upload limit of <maxBytes> bytes (DORIVANE_MAX_UPLOAD_BYTES)".
  static Result<LocalFile> open(const std::string& path, std::uint64_t maxBytes);

  LocalFile(LocalFile&& other) noexcept;
  LocalFile& operator=(LocalFile&& other) noexcept;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile();

  // The size the file had when it was opened: what is sent (bytes it has
  // gained since are not).
  std::uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

  // Up to n bytes from offset into out (offset + n <= size()): how many, at
  // least one when n > 0. A file that has become shorter since it was opened
  // fails with "read <path>: the file is shorter than when it was opened",
  // a failed read with "read <path>: <errno text>".
  Result<std::size_t> read(std::uint64_t offset, char* out, std::size_t n) const;

 private:
  LocalFile(int fd, std::uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string path_;
};

}  // namespace dorivane::server
