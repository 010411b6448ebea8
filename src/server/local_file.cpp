// Opening an upload's local file: the refusals on the path, then on the
// opened descriptor, then on its size; and its reads.
#include "server/local_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "support/errno_text.h"

namespace dorivane::server {

namespace {

// Whether a resolved (absolute, symlink-free) path lies in one of the
// system's own trees.
bool isSystemPath(std::string_view resolved) {
  for (std::string_view root : {"/proc", "/sys", "/dev"}) {
    if (resolved.starts_with(root) && (resolved.size() == root.size() || resolved[root.size()] == '/')) return true;
  }
  return false;
}

// The path with every symbolic link resolved; nothing (errno set) when it
// cannot be resolved.
std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// What a file that is not regular is, for the refusal.
std::string_view kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

std::unexpected<Error> notRegular(const std::string& path, mode_t mode) {
  return fail("open " + path + ": not a regular file (" + std::string(kindOf(mode)) + ")");
}

std::unexpected<Error> systemFile(const std::string& path, std::string_view resolved) {
  return fail("open " + path + ": a file of the system (" + std::string(resolved) + ") is not uploaded");
}

// The path of the opened file as the kernel names it, when /proc can tell.
std::optional<std::string> openedPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::array<char, PATH_MAX> buf{};
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

Result<LocalFile> LocalFile::open(const std::string& path, std::uint64_t maxBytes) {
  if (path.find('\0') != std::string::npos) return fail("open " + path + ": invalid argument");
  // Checked on the path first, so that a device or FIFO is never opened (an
  // open can have effects of its own), and again on the descriptor, which
  // holds whatever the path named by the time it was opened.
  const auto resolved = realPath(path);
  if (!resolved) return fail("open " + path + ": " + errnoText(errno));
  if (isSystemPath(*resolved)) return systemFile(path, *resolved);
  struct stat st {};
  if (::stat(resolved->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);

  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  LocalFile file(fd, 0, path);
  if (::fstat(fd, &st) != 0) return fail("open " + path + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC))
    return systemFile(path, openedPath(fd).value_or(*resolved));
  if (auto opened = openedPath(fd); opened && isSystemPath(*opened)) return systemFile(path, *opened);

  file.size_ = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (file.size_ > maxBytes)
    return fail("open " + path + ": the file is " + std::to_string(file.size_) +
                " bytes, more than the upload limit of " + std::to_string(maxBytes) +
                " bytes (DORIVANE_MAX_UPLOAD_BYTES)");
  return file;
}

LocalFile::LocalFile(LocalFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> LocalFile::read(std::uint64_t offset, char* out, std::size_t n) const {
  if (n == 0) return 0;
  for (;;) {
    const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return fail("read " + path_ + ": the file is shorter than when it was opened");
    if (errno != EINTR) return fail("read " + path_ + ": " + errnoText(errno));
  }
}

}  // namespace dorivane::server
