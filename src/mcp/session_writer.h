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
// A failed write is reported once through onFailure (on the writer thread);
// jobs posted after it are dropped. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/error.h"

namespace dorivane::mcp {

class LineWriter {
 public:
  // Appends the pieces of one line, final "\n" included, to `pieces`.
  using Job = std::move_only_function<void(std::vector<std::string>& pieces)>;

  LineWriter(int fd, std::function<void(const Error&)> onFailure);
  ~LineWriter();  // finish()
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues a job; dropped when the writer has finished or failed.
  void post(Job job);
  // Writes what is queued, then stops the thread. Later posts are dropped.
  void finish();

 private:
  void run();

  int fd_;
  std::function<void(const Error&)> onFailure_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  bool failed_ = false;  // only touched by the writer thread
  std::thread thread_;
};

// Writes all of the pieces to fd (a blocking or non-blocking descriptor),
// retrying after partial writes and interruptions.
Result<void> writeAll(int fd, const std::vector<std::string>& pieces);

}  // namespace dorivane::mcp
