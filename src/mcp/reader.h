// Framing of the session's input: a stream of JSON values read from a file
// descriptor, one value per message, and the decoding of a value into a
// JSON-RPC message.
//
// FrameReader reads in large chunks and hands the bytes of one value at a
// time to an incremental JSON parser (json::StreamParser), so a message of
// any size up to the limit is read without first being copied into one piece. A light scanner in front
// of the parser finds where each value ends (it tracks brackets and strings,
// the parser does the real checking); this is what lets the reader tell which
// byte follows a value, because the parser itself would swallow the white
// space after it. The scanner also rewrites a "\u" escape of a lone UTF-16
// surrogate into "\ufffd" (same length, in the buffer), since the parser would
// refuse such text although it is valid JSON.
//
// Neither class is thread-safe; the session uses both from its loop thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/parse.h"
#include "mcp/dispatch.h"
#include "support/error.h"

namespace dorivane::mcp {

// Largest incoming message, in bytes of JSON text.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} * 1024 * 1024;

class FrameReader {
 public:
  enum class Event {
    Value,      // a complete JSON object or array, in `value`
    End,        // the input ended between values
    NeedInput,  // more input is needed: call readable() once the input is
                // readable, then next() again
  };
  struct Frame {
    Event event = Event::End;
    boost::json::value value;
    json::IdTexts ids;  // the source texts of the numbers read as ids
  };

  // fd is the input, which is not closed. The reader never waits: it is
  // driven by an event loop, and each readable() allows one read.
  explicit FrameReader(int fd);
  void readable() { readable_ = true; }

  // Returns the next value as soon as it is complete, without waiting for more
  // input when one is already buffered. Errors (bad JSON, nesting beyond 1000,
  // a value over kMaxMessageBytes, trailing data, input ending inside a value,
  // a failed read) are final: every later call returns an error too.
  Result<Frame> next();

 private:
  enum class Scan { Incomplete, Complete };

  Result<void> fill();  // reads once if allowed; sets eof_ or needInput_
  // Scans from pos_ for the end of the current value; on return pos_ is past
  // the bytes that may be handed to the parser.
  Scan scan(std::size_t& until);
  // Handles an escape starting at buf_[at] ('\\'); returns the bytes it takes,
  // or 0 when more input is needed to decide.
  std::size_t escape(std::size_t at);
  Result<void> feed(std::size_t from, std::size_t to);
  Result<Frame> complete();
  std::unexpected<Error> failWith(std::string message);

  int fd_;
  bool readable_ = false;  // one read is allowed
  // Fixed-size input buffer, left uninitialised: pages that no read reaches
  // never become resident.
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;  // first byte not yet scanned
  std::size_t end_ = 0;  // end of the bytes read
  bool eof_ = false;
  bool needInput_ = false;
  std::optional<Error> failed_;

  // The value being read.
  bool inValue_ = false;
  std::size_t valueBytes_ = 0;  // bytes of the value scanned so far
  std::size_t depth_ = 0;
  bool inString_ = false;
  bool high_ = false;          // a byte outside ASCII has been scanned
  json::StreamParser parser_;  // exact numbers (Boost's own parser rounds some decimals wrongly)
};

// One decoded value: a request or notification for the method layer, or a
// response (an object without "method"), which the server does not expect and
// ignores.
struct Decoded {
  bool isResponse = false;
  Message message;
  // The request that notifications/cancelled names ("requestId" of its
  // params), when that is an id.
  std::optional<RequestId> cancels;
};

// Checks that v is a JSON-RPC 2.0 message and takes it apart. Strings in v
// must already be valid UTF-8. ids holds the source texts of the numbers read
// as ids (json::IdTexts), the message being the one at place `place` of them;
// without it a number id is known only as the double it was read as.
Result<Decoded> decodeMessage(boost::json::value v, const json::IdTexts* ids = nullptr, std::size_t place = 0);

// The id of a request: a text as it is; a number of an integer kind, or a
// double whose source text (when given) has an integer part inside the int64
// range, as that integer; any other number as its source text (without one,
// as the double's shortest text). False for a value that is no id.
bool makeId(const boost::json::value& raw, const std::string* sourceText, RequestId& id);

}  // namespace dorivane::mcp
