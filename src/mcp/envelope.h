// The JSON-RPC answer envelope, written once for every transport:
// {"jsonrpc":"2.0","id":…,"result":…} or with "error".
#pragma once

#include <string>
#include <vector>

#include "mcp/dispatch.h"
#include "support/error.h"

namespace dorivane::mcp {

// Appends the pieces of one answer envelope (no line feed): the head up to
// the result, the result text as its own piece (so a large one is never
// copied) and the closing brace; an error is one piece. A null id writes
// "id":null, for errors that concern no request.
void appendAnswer(std::vector<std::string>& pieces, const RequestId* id, Result<std::string>&& r);

// Appends the answer to a batch: "[", the envelopes (each as appendAnswer
// wrote it, moved from here) separated by commas, "]"; an empty envelope (a
// request not answered) is left out.
void appendBatch(std::vector<std::string>& pieces, std::vector<std::vector<std::string>>& envelopes);

// The bytes of an answer's pieces.
std::size_t sizeOf(const std::vector<std::string>& pieces);

// The same envelope as one text, for small answers.
std::string envelope(const RequestId* id, Result<std::string>&& r);

}  // namespace dorivane::mcp
