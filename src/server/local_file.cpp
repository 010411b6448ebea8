// Reading an upload's local file: the refusals first (on the path, then on
// the opened descriptor), then the whole content into one reservation.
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

#include "support/errno_text.h"

namespace dorivane::server {

namespace {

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

Result<void> readLocalFile(const std::string& path, std::size_t room, std::string& out) {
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
  FileDescriptor file(fd);
  if (::fstat(fd, &st) != 0) return fail("open " + path + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC))
    return systemFile(path, openedPath(fd).value_or(*resolved));
  if (auto opened = openedPath(fd); opened && isSystemPath(*opened)) return systemFile(path, *opened);

  const auto expected = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  // One byte beyond the expected size lets the read that sees the end of the
  // file land inside the same reservation.
  out.reserve(expected + room + 1);
  out.resize(std::max<std::size_t>(expected + 1, 512));
  std::size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read " + path + ": " + errnoText(errno));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  out.resize(len);
  out.reserve(len + room);
  return {};
}

}  // namespace dorivane::server
