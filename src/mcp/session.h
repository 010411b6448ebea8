// One MCP session over a pair of file descriptors (standard input and output
// in the program): newline-delimited JSON-RPC 2.0, requests served side by
// side, answers written whole under one lock.
#pragma once

#include <stop_token>

#include "mcp/server.h"
#include "support/error.h"

namespace dorivane::mcp {

// Serves one session until it ends:
//  - input ends between messages: running requests are cancelled, their
//    answers still written; returns success;
//  - input breaks the stream, or output fails: returns that error;
//  - `closing` is requested (a stop signal): new requests are refused with
//    -32004 "server is closing", running ones finish, then returns the error
//    "context canceled".
// inFd and outFd are not closed.
Result<void> Serve(const Server& server, int inFd, int outFd, std::stop_token closing);

}  // namespace dorivane::mcp
