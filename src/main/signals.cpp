// The stop-signal watcher thread.
#include "main/signals.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

namespace dorivane::cli {

namespace {

sigset_t watched(bool hangUps) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (hangUps) sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

StopSignals::StopSignals(bool hangUps, std::function<void()> onHangUp)
    : hangUps_(hangUps), onHangUp_(std::move(onHangUp)) {
  sigset_t set = watched(hangUps_);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() {
  released_.store(true);
  // Wakes the watcher's sigwait with a signal aimed at that thread alone.
  // SIGTERM is blocked everywhere and taken by the watcher's sigwait: it wakes
  // the watcher, it does not end it.
  pthread_kill(watcher_.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  watcher_.join();
}

void StopSignals::watch() {
  const sigset_t set = watched(hangUps_);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (released_.load()) return;
    if (sig == SIGHUP) {
      if (onHangUp_) onHangUp_();
      continue;
    }
    // Only the first request has an effect; later signals end up here too and
    // are absorbed.
    source_.request_stop();
  }
}

}  // namespace dorivane::cli
