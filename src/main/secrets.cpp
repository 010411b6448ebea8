/*
 * Looks for a secret in three places in a fixed order: the variable itself, the file named by its
 * _FILE variable, then a file in the credentials directory. Both file routes share one reader,
 * which opens the file and checks type, permissions and size before reading. Failures come back as
 * error results, a missing secret as an empty string.
 */
#include "main/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/errno_text.h"
#include "text/quote.h"

namespace dorivane::cli {

namespace {

constexpr std::size_t kMaxSecret = std::size_t{64} * 1024;

const char* variable(const std::string& name) {
  return std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): read before other threads start
}

// The file's text, without its trailing line break; `what` names the file
// in the messages (never its contents).
Result<std::string> readSecretFile(const std::string& path, const std::string& what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(what + ": open " + text::quote(path) + ": " + errnoText(errno));
  // Checking the open descriptor, not the path, ties the checks to the very file that is read,
  // even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(what + ": stat " + text::quote(path) + ": " + errnoText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(what + ": " + text::quote(path) + " is not a regular file");
  }
  // Group access is not tested: mode 0640 passes, 0644 fails.
  if ((st.st_mode & S_IROTH) != 0) {
    ::close(fd);
    return fail(what + ": " + text::quote(path) +
                " is readable by others: make it readable by its owner only (chmod 600)");
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxSecret) {
    ::close(fd);
    return fail(what + ": " + text::quote(path) + " is larger than 64 KiB");
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(what + ": read " + text::quote(path) + ": " + errnoText(err));
    }
    // The file shrank after fstat; the resize below drops the unread zero bytes.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  // One line break at most goes: "k\r\n" gives "k", "k\n\n" gives "k\n".
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

}  // namespace

Result<std::string> secret(std::string_view name, std::string_view credential) {
  const std::string var(name);
  const std::string fileVar = var + "_FILE";
  const char* value = variable(var);
  const char* file = variable(fileVar);
  if (file != nullptr && *file == '\0') file = nullptr;
  // A variable set to an empty value still counts as set here.
  if (value != nullptr && file != nullptr) return fail(var + " and " + fileVar + " are both set: set one of them");
  if (value != nullptr) return std::string(value);
  if (file != nullptr) return readSecretFile(file, fileVar);
  const char* dir = variable("CREDENTIALS_DIRECTORY");
  if (dir == nullptr || *dir == '\0') return std::string();
  const std::string path = std::string(dir) + "/" + std::string(credential);
  // Errors other than ENOENT go on to the reader, so that they are reported rather than taken as
  // no secret.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return std::string();
  return readSecretFile(path, "credential " + text::quote(credential));
}

}  // namespace dorivane::cli
