// One MCP session over a pair of file descriptors (standard input and output
// in the program): newline-delimited JSON-RPC 2.0, requests served side by
// side, answers written whole under one lock.
#pragma once

#include <stop_token>

#include "mcp/server.h"
#include "support/error.h"
#include "support/event_loop.h"
#include "support/memory_budget.h"

namespace dorivane::mcp {

// Serves one session until it ends:
//  - input ends between messages: running requests are cancelled, their
//    answers still written; returns success;
//  - input breaks the stream, or output fails: returns that error;
//  - `closing` is requested (a stop signal): new requests are refused with
//    -32004 "server is closing", running ones finish, then returns the error
//    "context canceled".
// inFd and outFd are not closed. The session runs `loop` (a loop of its own
// when null) on the calling thread: input is read, and requests are handed to
// the method layer, on that thread; a client sharing the loop sends and
// completes its exchanges there too. Answers are charged to `budget`, when
// given, from when they are handed to the session until they are written; a
// client that shares it holds back large bodies while it is spent.
Result<void> serve(const Server& server, int inFd, int outFd, const std::stop_token& closing, EventLoop* loop = nullptr,
                   MemoryBudget* budget = nullptr);

}  // namespace dorivane::mcp
