// The texts the HTTP mode writes: HTTP answers, event
// stream chunks, and the pieces of a request it reads (bearer token,
// encoded Mcp-Name).
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/dispatch.h"
#include "support/error.h"

namespace dorivane::http {

using Headers = std::vector<std::pair<std::string_view, std::string>>;

// The head of an HTTP/1.1 answer with its Content-Length (or chunked when
// length is negative).
std::string answerHead(int status, std::string_view contentType, long long length, bool close, const Headers& extra);

// One chunk of a chunked body holding one event of an event stream.
std::string eventChunk(std::string_view data);
// A comment line of an event stream, as a chunk.
std::string commentChunk();
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The token of "Bearer TOKEN" (scheme in any case); nullopt for anything else.
std::optional<std::string_view> bearerToken(std::string_view authorization);

// An Mcp-Name value as sent: plain, or "=?base64?…?=" decoded; nullopt when
// the encoded form does not decode.
std::optional<std::string> headerValue(std::string_view raw);

// Replaces bytes outside printable ASCII (and spaces) with '?' and cuts the
// text to `max` bytes: client-chosen names in the access log stay one field.
std::string logField(std::string_view text, std::size_t max = 80);

// The address of a peer named with its port: "1.2.3.4" of "1.2.3.4:5678",
// "::1" of "[::1]:5678".
std::string_view peerAddress(std::string_view remote);

}  // namespace dorivane::http
