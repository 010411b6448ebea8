// The session's line writer: one thread, a FIFO of jobs, writev (and vmsplice
// for the pages of large lines).
#include "mcp/session_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "support/errno_text.h"
#include "support/event_loop.h"

namespace dorivane::mcp {

namespace {

// Whether a write that failed with e is to be tried again: interrupted, or
// (a non-blocking descriptor) the pipe was full, and it now has room.
bool waitedOut(int fd, int e) {
  if (e == EINTR) return true;
  if (e != EAGAIN && e != EWOULDBLOCK) return false;
  pollfd p{fd, POLLOUT, 0};
  ::poll(&p, 1, -1);
  return true;
}

// Writes all of iov, moving its entries past partial writes; empty once
// written.
Result<void> writeIov(int fd, std::vector<iovec>& iov) {
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      const int e = errno;
      if (waitedOut(fd, e)) continue;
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
  iov.clear();
  return {};
}

// A piece this large has its whole pages handed to the pipe.
constexpr std::size_t kSplicePieceBytes = std::size_t{256} * 1024;

// Hands the pipe the pages of [at, at + size) (whole pages), copying what
// vmsplice will not take (where the kernel refuses it: a sandbox, say).
// Fails only when the output does.
Result<void> splicePages(int fd, char* at, std::size_t size) {
  while (size > 0) {
    iovec v{at, size};
    const ssize_t n = ::vmsplice(fd, &v, 1, 0);
    if (n < 0) {
      const int e = errno;
      if (waitedOut(fd, e)) continue;
      if (e == EPIPE) return fail("write: " + errnoText(e));
      break;  // the rest is copied
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  if (size == 0) return {};
  std::vector<iovec> rest{{at, size}};
  return writeIov(fd, rest);
}

}  // namespace

Result<void> writeAll(int fd, const std::vector<std::string>& pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (const auto& p : pieces)
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  return writeIov(fd, iov);
}

Result<void> spliceAll(int fd, std::vector<std::string>& pieces) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::vector<iovec> copied;  // written before the next spliced pages
  std::vector<iovec> spliced;
  Result<void> r;
  for (auto& p : pieces) {
    if (p.empty()) continue;
    const auto begin = reinterpret_cast<std::uintptr_t>(p.data());
    const std::uintptr_t end = begin + p.size();
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = end & ~(page - 1);
    if (p.size() < kSplicePieceBytes || last <= first) {
      copied.push_back({p.data(), p.size()});
      continue;
    }
    // The partial pages at either end share their page with other memory,
    // which may change before the reader gets to them: they are copied.
    if (first > begin) copied.push_back({p.data(), first - begin});
    if (r = writeIov(fd, copied); !r) break;
    auto* const pages = reinterpret_cast<char*>(first);  // NOLINT(performance-no-int-to-ptr)
    spliced.push_back({pages, last - first});
    if (r = splicePages(fd, pages, last - first); !r) break;
    if (end > last) copied.push_back({reinterpret_cast<char*>(last), end - last});  // NOLINT(performance-no-int-to-ptr)
  }
  if (r) r = writeIov(fd, copied);
  // The pipe holds the spliced pages themselves until they are read: taken
  // out of this process, they cannot change when the memory is reused.
  // Their bytes read as zeros from now on.
  for (const auto& v : spliced) ::madvise(v.iov_base, v.iov_len, MADV_DONTNEED);
  return r;
}

namespace {

// Lines up to this size may be written by the posting thread.
constexpr std::size_t kFastPathBytes = std::size_t{64} * 1024;

std::size_t totalSize(const std::vector<std::string>& pieces) {
  std::size_t n = 0;
  for (const auto& p : pieces) n += p.size();
  return n;
}

// One write of the pieces that never waits for room (RWF_NOWAIT): the bytes
// written, or -1 with errno (EAGAIN: nothing fits now; EOPNOTSUPP: the kernel
// cannot write this descriptor so).
ssize_t writeNow(int fd, const std::vector<std::string>& pieces) {
  // Left uninitialised: only the first `count` entries are filled and read
  // (zeroing all IOV_MAX of them would cost more than a small line's write).
  std::array<iovec, IOV_MAX> iov;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  int count = 0;
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    if (count == static_cast<int>(iov.size())) break;  // the rest goes with what is left over
    iov[static_cast<std::size_t>(count++)] = {const_cast<char*>(p.data()), p.size()};
  }
  if (count == 0) return 0;
  return ::pwritev2(fd, iov.data(), count, -1, RWF_NOWAIT);
}

// Drops the first n bytes of the pieces.
void dropFront(std::vector<std::string>& pieces, std::size_t n) {
  std::size_t whole = 0;
  while (whole < pieces.size() && n >= pieces[whole].size()) n -= pieces[whole++].size();
  pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(whole));
  if (n > 0 && !pieces.empty()) pieces.front().erase(0, n);
}

}  // namespace

LineWriter::LineWriter(int fd, std::function<void(const Error&)> onFailure)
    : fd_(fd), onFailure_(std::move(onFailure)) {
  pipeSize_ = ::fcntl(fd_, F_GETPIPE_SZ);
  // The thread starts with every signal blocked: signals belong to the
  // program's own watcher. (A write to a vanished reader fails with EPIPE
  // whatever the mask: see ignoreBrokenPipes, which serve calls.)
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  thread_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

LineWriter::~LineWriter() { finish(); }

bool LineWriter::roomFor(std::size_t bytes) const {
  if (pipeSize_ <= 0) return false;
  int queued = 0;
  if (::ioctl(fd_, FIONREAD, &queued) != 0 || queued < 0) return false;
  // The pipe keeps data in page-sized slots: leave a margin of two pages so
  // that partly filled slots cannot make the write wait.
  return static_cast<std::size_t>(queued) + bytes + std::size_t{2} * 4096 <= static_cast<std::size_t>(pipeSize_);
}

namespace {
thread_local LineWriter::Held tHeld;
}  // namespace

void LineWriter::post(Job job) {
  if (onLoopThread()) {
    held_.jobs.push_back(std::move(job));
    return;
  }
  if (hold(job)) return;
  send(std::move(job));
}

bool LineWriter::hold(Job& job) {
  Held& h = tHeld;
  if (h.writer == this) {
    h.jobs.push_back(std::move(job));
    return true;
  }
  EventLoop* const loop = EventLoop::current();
  // Holding for another writer (two sessions' answers on one loop): this
  // writer's lines from this thread go at once, in order all the same, as
  // none of them is held.
  if (loop == nullptr || h.writer != nullptr) return false;
  {
    std::lock_guard lk(mu_);
    if (stopping_ || failed_) {
      job = nullptr;  // dropped, as send() would
      return true;
    }
    ++holders_;  // finish() waits for it
  }
  h.writer = this;
  h.jobs.push_back(std::move(job));
  loop->beforeWaitOnce([this] { releaseHeld(); });
  return true;
}

void LineWriter::releaseHeld() {
  Held& h = tHeld;
  h.writer = nullptr;
  releaseJobs(h);
  std::lock_guard lk(mu_);
  --holders_;
  // Notified under the lock: once it is released, finish() may go on and the
  // writer be destroyed.
  released_.notify_all();
}

namespace {

// Drops what a job (or the jobs of a batch) holds.
void drop(LineWriter::Job& job) { job = nullptr; }
void drop(std::vector<LineWriter::Job>& jobs) { jobs.clear(); }

// A job that hands on pieces made already, holding what their jobs hold
// until it is written; pieces and keep are left empty.
template <class Keep>
LineWriter::Job handOver(std::vector<std::string>& pieces, Keep& keep) {
  LineWriter::Job job = [p = std::move(pieces), k = std::move(keep)](std::vector<std::string>& out) mutable {
    if (out.empty()) {
      out = std::move(p);
    } else {
      out.insert(out.end(), std::make_move_iterator(p.begin()), std::make_move_iterator(p.end()));
    }
  };
  pieces.clear();
  drop(keep);
  return job;
}

}  // namespace

void LineWriter::release() {
  if (held_.jobs.empty()) return;
  releaseJobs(held_);
}

void LineWriter::releaseJobs(Held& h) {
  // The two lists trade places, so both keep their room from turn to turn.
  h.releasing.swap(h.jobs);
  std::vector<Job>& jobs = h.releasing;
  std::vector<std::string>& batch = h.batch;
  std::vector<Job>& batchJobs = h.batchJobs;
  // Small lines are gathered into one write; a large one goes on its own, so
  // that its memory is given back as soon as it is written. Each job is kept
  // with its pieces until they are written: what it holds besides (a charge
  // on the memory budget) is given back only then.
  std::size_t batchBytes = 0;
  auto flush = [&] {
    if (batch.empty() && batchJobs.empty()) return;
    write(batch, batchJobs);
    batchBytes = 0;
  };
  for (auto& job : jobs) {
    const std::size_t first = batch.size();
    job(batch);
    std::size_t size = 0;
    for (std::size_t i = first; i < batch.size(); ++i) size += batch[i].size();
    if (size > kFastPathBytes) {
      std::vector<std::string> own(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(first)),
                                   std::make_move_iterator(batch.end()));
      batch.resize(first);
      flush();
      std::vector<Job> keep;
      keep.push_back(std::move(job));
      write(own, keep);
      continue;
    }
    batchJobs.push_back(std::move(job));
    batchBytes += size;
    if (batchBytes > kFastPathBytes) flush();
  }
  flush();
  jobs.clear();
}

void LineWriter::send(Job job) {
  {
    std::unique_lock lk(mu_);
    if (stopping_ || failed_) return;
    if (busy_ || !queue_.empty() || pipeSize_ <= 0) {
      queue_.push_back(std::move(job));
      lk.unlock();
      cv_.notify_one();
      return;
    }
    busy_ = true;  // the writer thread leaves the output alone meanwhile
  }
  std::vector<std::string> pieces;
  job(pieces);
  writeIdle(pieces, job);
}

void LineWriter::write(std::vector<std::string>& pieces, std::vector<Job>& keep) {
  {
    std::unique_lock lk(mu_);
    if (stopping_ || failed_) {
      pieces.clear();
      keep.clear();
      return;
    }
    if (busy_ || !queue_.empty() || pipeSize_ <= 0) {
      queue_.push_back(handOver(pieces, keep));
      lk.unlock();
      cv_.notify_one();
      return;
    }
    busy_ = true;  // the writer thread leaves the output alone meanwhile
  }
  writeIdle(pieces, keep);
}

template <class Keep>
void LineWriter::writeIdle(std::vector<std::string>& pieces, Keep& keep) {
  // Whatever happens below, the pieces are written or handed on, and what the
  // jobs hold goes once they are written.
  const auto size = totalSize(pieces);
  std::unique_lock lk(mu_, std::defer_lock);
  // What is left goes first in the thread's queue (anything posted meanwhile
  // queued behind it), and the output is the thread's again.
  auto handBack = [&] {
    Job rest = handOver(pieces, keep);
    lk.lock();
    queue_.push_front(std::move(rest));
    busy_ = false;
    lk.unlock();
    cv_.notify_one();
  };
  if (size <= kFastPathBytes && nowait_) {
    // A write that takes what fits and never waits; the rest, if any, goes
    // to the thread, ahead of anything posted meanwhile.
    const ssize_t n = writeNow(fd_, pieces);
    const int e = n < 0 ? errno : 0;
    if (n < 0 && e == EOPNOTSUPP) {
      nowait_ = false;  // from now on the pipe's fill is asked before each write
    } else if (n < 0 && e != EAGAIN && e != EWOULDBLOCK && e != EINTR) {
      pieces.clear();
      drop(keep);
      lk.lock();
      busy_ = false;
      failed_ = true;
      unreported_ = Error("write: " + errnoText(e));
      lk.unlock();
      cv_.notify_one();
      return;
    } else if (n == static_cast<ssize_t>(size)) {
      pieces.clear();
      drop(keep);  // written: what it holds goes
      lk.lock();
      busy_ = false;
      const bool more = !queue_.empty();
      lk.unlock();
      if (more) cv_.notify_one();
      return;
    } else {
      if (n > 0) dropFront(pieces, static_cast<std::size_t>(n));
      handBack();
      return;
    }
  }
  if (size <= kFastPathBytes && roomFor(size)) {
    auto r = writeAll(fd_, pieces);
    pieces.clear();
    drop(keep);  // written: what it holds goes
    lk.lock();
    busy_ = false;
    if (!r) {
      failed_ = true;
      unreported_ = r.error();
    }
    const bool more = unreported_.has_value() || !queue_.empty();
    lk.unlock();
    if (more) cv_.notify_one();
    return;
  }
  handBack();  // too big, or no room
}

void LineWriter::finish() {
  if (onLoopThread()) release();
  if (tHeld.writer == this) releaseHeld();  // finished inside a turn of this thread's loop
  {
    std::unique_lock lk(mu_);
    // The other loops' threads pass on what they hold before they wait next.
    released_.wait(lk, [&] { return holders_ == 0; });
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void LineWriter::run() {
  std::vector<std::string> pieces;
  for (;;) {
    Job job;
    bool behind = false;  // more lines wait behind this one
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return unreported_ || ((stopping_ || !queue_.empty()) && !busy_); });
      if (unreported_) {
        Error e = std::move(*unreported_);
        unreported_.reset();
        lk.unlock();
        if (onFailure_) onFailure_(e);
        continue;
      }
      if (queue_.empty()) return;  // stopping and drained
      job = std::move(queue_.front());
      queue_.pop_front();
      if (failed_) continue;  // the output is gone: drop
      busy_ = true;
      behind = !queue_.empty();
    }
    pieces.clear();
    job(pieces);
    // With lines waiting, this thread is what they wait for: a large line's
    // pages go to the pipe without a copy. Otherwise it is copied, which
    // keeps its memory mapped for the next answer to reuse: memory spliced
    // away comes back only through page faults, which can cost more than
    // the copy (docs/design.md).
    auto r = behind && pipeSize_ > 0 ? spliceAll(fd_, pieces) : writeAll(fd_, pieces);
    pieces.clear();
    job = nullptr;  // written: what it holds goes (a charge on the memory budget)
    {
      std::lock_guard lk(mu_);
      busy_ = false;
      if (!r) failed_ = true;
    }
    if (!r && onFailure_) onFailure_(r.error());
  }
}

}  // namespace dorivane::mcp
