// SIGPIPE turned into EPIPE.
#include "support/broken_pipe.h"

#include <signal.h>

namespace dorivane {

// Reads the present SIGPIPE action before replacing it, so a second call finds SIG_IGN and returns
// early.
void ignoreBrokenPipes() {
  struct sigaction current = {};
  if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
  // Under SA_SIGINFO the handler is in sa_sigaction, so the flag is tested before sa_handler.
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace dorivane
