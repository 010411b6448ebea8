// The stop-signal watch: turns the first interrupt or termination signal into
// a stop request and absorbs every later one.
//
// Construct it in the main thread before any other thread exists: it blocks
// SIGINT and SIGTERM in the calling thread, every thread started afterwards
// inherits that mask, and so the signals reach only the watcher's sigwait and
// never end the process through their default action.
#pragma once

#include <atomic>
#include <functional>
#include <stop_token>
#include <thread>

namespace dorivane::cli {

class StopSignals {
 public:
  // hangUps: SIGHUP is taken too rather than left to its default action, and
  // never ends the process (a service's reload signal); each one runs onHangUp,
  // when given, on the watcher's thread (the audit log's reopening).
  explicit StopSignals(bool hangUps = false, std::function<void()> onHangUp = {});
  // The release: stops the watcher. The signals stay blocked, so one that
  // arrives while the process finishes its exit is absorbed as well.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Stop is requested on the first signal.
  std::stop_token token() const { return source_.get_token(); }

 private:
  void watch();

  const bool hangUps_;
  const std::function<void()> onHangUp_;
  std::stop_source source_;
  std::atomic<bool> released_{false};
  std::thread watcher_;
};

}  // namespace dorivane::cli
