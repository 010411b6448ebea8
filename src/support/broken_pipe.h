// Writes to a pipe or socket whose reader has gone.
#pragma once

namespace dorivane {

// Makes such a write fail with EPIPE rather than end the process: SIGPIPE,
// when it has its default action (which ends the process), is set to be
// ignored, for the whole process and for good. A handler the program
// installed itself is kept: a write fails with EPIPE under it too. The
// program calls this once at start; `mcp::serve` calls it again, so that a
// program serving a session without that start-up (the tests) gets the same.
// Every writer relies on it: none blocks or clears SIGPIPE around its
// writes, so a write costs no system call besides itself.
void ignoreBrokenPipes();

}  // namespace dorivane
