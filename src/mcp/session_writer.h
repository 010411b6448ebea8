// The session's output: whole lines written to a file descriptor by one
// background thread, in the order they were posted.
//
// Answers are produced on many threads, the HTTP client's loop among them,
// which must never wait on a slow reader of standard output. They only post a
// job here; the writer thread turns it into the pieces of one line (encoding
// the envelope around a result without copying the result) and writes them
// with writev, looping over partial writes. One thread writing in posting
// order keeps every line whole and keeps causally ordered messages in order
// (a notification posted before an answer is written before it).
//
// Fast path: when nothing is queued or being written and the line is small
// enough to fit into the room left in the output pipe, post() writes it on the
// posting thread at once, so that a small answer costs no wake-up of the
// writer thread. The pipe's free room is checked first, so such a write never
// blocks; anything larger, or output that is not a pipe, goes through the
// thread as before. Order is kept either way: only an idle writer takes the
// fast path.
//
// Batching: what the session's loop thread posts is held until release(), and
// what a thread posts inside a turn of another EventLoop (a worker loop of the
// client completing calls) is held until that loop next waits (or its turn
// ends): each such thread writes its lines of one turn together, in posting
// order, with the same rules as a single line (small ones at once when the
// pipe has room, large ones through the thread). finish() waits for what
// those threads hold.
//
// A failed write is reported once through onFailure, always on the writer
// thread (never inside post, whose callers may hold their own locks); jobs
// posted after it are dropped. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/error.h"

namespace dorivane::mcp {

class LineWriter {
 public:
  // Appends the pieces of one line, final "\n" included, to `pieces` (which
  // may hold the pieces of the lines before it in the same write).
  using Job = std::move_only_function<void(std::vector<std::string>& pieces)>;

  LineWriter(int fd, std::function<void(const Error&)> onFailure);
  ~LineWriter();  // finish()
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues a job; dropped when the writer has finished or failed.
  void post(Job job);
  // Writes what is queued, then stops the thread. Later posts are dropped.
  void finish();
  // Names the session's loop thread. What it posts is held until it calls
  // release(), so that the answers of one turn of its loop go out in one
  // write. Set it before that thread posts.
  void setLoopThread(std::thread::id id) { loopThread_.store(id, std::memory_order_relaxed); }
  // On the loop thread: passes on what it has posted since the last release,
  // as one job.
  void release();

  // What a thread holds during a turn: the session's loop thread until
  // release(), another loop's thread (for one writer at a time) until that
  // loop next waits. The lists keep their room from turn to turn.
  struct Held {
    LineWriter* writer = nullptr;  // another loop's thread: the writer it holds for; null when none
    std::vector<Job> jobs;         // posted this turn
    std::vector<Job> releasing;    // being passed on
    std::vector<std::string> batch;
    std::vector<Job> batchJobs;  // the jobs of the pieces in batch, kept until they are written
  };

 private:
  void run();
  // Whether `bytes` more fit into the output pipe right now.
  bool roomFor(std::size_t bytes) const;

  int fd_;
  std::function<void(const Error&)> onFailure_;
  long pipeSize_ = -1;  // capacity of the output pipe; -1 when it is not a pipe
  // Small lines are written with a write that never waits (one system call);
  // where the kernel cannot do that for the pipe, roomFor() is asked first.
  // Changed only by the one writing (busy_).
  bool nowait_ = true;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  bool busy_ = false;                 // a line is being written (by the thread or a poster)
  bool failed_ = false;               // the output is gone: later jobs are dropped
  int holders_ = 0;                   // threads holding jobs for their loop's wait
  std::condition_variable released_;  // holders_ went down
  std::optional<Error> unreported_;   // a failure of the fast path, for the thread to report
  void send(Job job);
  // Passes on the jobs h holds, in posting order: small lines gathered into
  // few writes, a large one on its own. Leaves h's lists empty.
  void releaseJobs(Held& h);
  // On a thread of another EventLoop: holds the job until the loop next
  // waits; false when this thread cannot hold it (outside a turn, or holding
  // for another writer).
  bool hold(Job& job);
  void releaseHeld();  // the held jobs of this thread, at its loop's wait
  // Writes pieces made already (on the loop thread), or hands them to the
  // thread when it is busy; keep holds their jobs until they are written.
  // Leaves both empty.
  void write(std::vector<std::string>& pieces, std::vector<Job>& keep);
  // The same once this caller has made the output busy; Keep is a Job or the
  // jobs of a batch.
  template <class Keep>
  void writeIdle(std::vector<std::string>& pieces, Keep& keep);
  bool onLoopThread() const { return std::this_thread::get_id() == loopThread_.load(std::memory_order_relaxed); }

  std::atomic<std::thread::id> loopThread_{};
  Held held_;  // loop thread only
  std::thread thread_;
};

// Writes all of the pieces to fd (a blocking or non-blocking descriptor),
// retrying after partial writes and interruptions.
Result<void> writeAll(int fd, const std::vector<std::string>& pieces);

// The same for a pipe, where the whole pages of each large piece are handed
// to the pipe (vmsplice) instead of being copied into it: writing a line of
// megabytes costs the reader's copy alone. Those pages are then taken out of
// this process (MADV_DONTNEED), as the pipe holds them until they are read,
// so memory reused later cannot change what the reader gets; the pieces read
// as zeros there afterwards and are only fit to be dropped. Where the kernel
// will not splice (fd not a pipe, say) the bytes are copied as by writeAll.
Result<void> spliceAll(int fd, std::vector<std::string>& pieces);

}  // namespace dorivane::mcp
