// The session's line writer: one thread, a FIFO of jobs, writev.
#include "mcp/session_writer.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace dorivane::mcp {

namespace {

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A write to a pipe whose reader is gone raises SIGPIPE in the writing
// thread. The writer thread blocks every signal, so the signal stays pending
// there (and is taken back here) while write reports EPIPE.
void clearPendingSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

}  // namespace

Result<void> writeAll(int fd, const std::vector<std::string>& pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (const auto& p : pieces)
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      if (e == EPIPE) clearPendingSigpipe();
      return fail("write: " + errnoText(e));
    }
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

LineWriter::LineWriter(int fd, std::function<void(const Error&)> onFailure)
    : fd_(fd), onFailure_(std::move(onFailure)) {
  // The thread starts with every signal blocked: signals belong to the
  // program's own watcher, and SIGPIPE must turn into EPIPE (see above).
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  thread_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

LineWriter::~LineWriter() { finish(); }

void LineWriter::post(Job job) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void LineWriter::finish() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void LineWriter::run() {
  std::vector<std::string> pieces;
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (failed_) continue;  // the output is gone: drop
    pieces.clear();
    job(pieces);
    job = nullptr;  // release what the job holds before the (possibly long) write
    auto r = writeAll(fd_, pieces);
    pieces.clear();
    if (!r) {
      failed_ = true;
      if (onFailure_) onFailure_(r.error());
    }
  }
}

}  // namespace dorivane::mcp
