// The start's check of libcurl over standard input: a missing or too old
// libcurl ends the start with the fatal line that names what is missing,
// rather than failing every tool call later.
//
// Loading libcurl in the process would cost the session's start about 3 ms
// and 6 MiB that an idle session never needs, so the check loads it in a
// child process instead, beside the session's start: a thread of the
// program waits for the child's verdict and, on a refusal, writes the fatal
// line and ends the process. The session is not held back meanwhile, so the
// refusal may come just after the first answers.
#pragma once

#include <sys/types.h>

#include <thread>

namespace dorivane::cli {

class CurlCheck {
 public:
  // Starts the child. Before any other thread exists (fork copies only the
  // calling thread), and before the stop signals are blocked, so that the
  // child keeps their default actions.
  CurlCheck();
  // Waits for the verdict, so that a session that ends first still ends
  // with the refusal (status 1) rather than status 0.
  ~CurlCheck();
  CurlCheck(const CurlCheck&) = delete;
  CurlCheck& operator=(const CurlCheck&) = delete;

  // Starts the thread that waits for the verdict; after the stop signals
  // are blocked, so that it inherits their mask.
  void watch();

 private:
  pid_t child_ = -1;
  int verdict_ = -1;  // the pipe's end the child writes its refusal to
  std::thread waiter_;
};

}  // namespace dorivane::cli
