#include "main/curl_check.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "client/client.h"
#include "main/fatal.h"

namespace dorivane::cli {

CurlCheck::CurlCheck() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    // No child: the check is made here, at the cost it was to spare.
    if (auto r = client::loadLibrary(); !r) fatal(r.error().message);
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto r = client::loadLibrary();
    if (!r) writeAll(fds[1], r.error().message);
    ::_exit(0);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    if (auto r = client::loadLibrary(); !r) fatal(r.error().message);
    return;
  }
  child_ = pid;
  verdict_ = fds[0];
}

void CurlCheck::watch() {
  if (verdict_ < 0) return;
  waiter_ = std::thread([fd = verdict_, pid = child_] {
    std::string refusal;
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      refusal.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal (an interrupt of the whole process group,
    // say) gave no verdict: only a stated refusal ends the start.
    if (!refusal.empty()) fatal(refusal);
  });
}

CurlCheck::~CurlCheck() {
  if (waiter_.joinable()) {
    waiter_.join();
  } else if (verdict_ >= 0) {
    ::close(verdict_);
    ::waitpid(child_, nullptr, 0);
  }
}

}  // namespace dorivane::cli
