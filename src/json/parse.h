// Reading JSON into Boost.JSON values with the settings the protocol needs:
// nesting limit 1000, duplicate member names with the last one winning,
// integer text kept apart from fractional text (int64/uint64 versus double),
// and bytes that are not valid UTF-8 inside strings read as U+FFFD.
#pragma once

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"

namespace dorivane::json {

inline constexpr std::size_t kMaxDepth = 1000;

// The source text of the numbers that stand where a JSON-RPC message keeps a
// request id: the "id" member of a message, and the "requestId" member of its
// "params" (the request that notifications/cancelled names). A message is
// the value read, or each object of an array value (a batch), keyed by its
// place in the array (0 for a single message). Only numbers read as doubles
// are kept (fractional or exponent text, integers beyond 64 bits): a double
// may not hold them exactly, while the integer kinds do. When a member occurs
// more than once, the text belongs to the last one, as the value does.
struct IdTexts {
  std::map<std::size_t, std::string> id;
  std::map<std::size_t, std::string> requestId;
};

// ids, when given, receives the id texts of the value read.
Result<boost::json::value> parse(std::string_view text, IdTexts* ids = nullptr);

// The same reading, fed in pieces (the session's input). Numbers come out as
// exactly as from parse(); invalid UTF-8 is left in place for the caller to
// repair, and lone-surrogate escapes must already be rewritten. Not
// thread-safe.
class StreamParser {
 public:
  StreamParser();
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // Starts a new value, kept in sp (the default resource when null).
  void reset(boost::json::storage_ptr sp = {});
  // From the next value on, keeps the id texts of each value read.
  void keepIdTexts();
  // The id texts of the value read (empty unless kept); reset() clears them.
  IdTexts takeIdTexts();
  // Parses some of the value's text; stops after the end of the value and
  // returns the bytes consumed.
  std::size_t write_some(const char* data, std::size_t size, boost::system::error_code& ec);
  // The text has ended: completes the value or reports it incomplete.
  void finish(boost::system::error_code& ec);
  // The value, once finished.
  boost::json::value release();
  // Gives back the working memory kept for the next value (after a large one).
  void shrink();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Storage for one message read from the session: its first bytes come from a
// block that comes with the storage itself, so that a message of the usual
// size costs one allocation and goes back in one piece; what does not fit
// comes from the heap. Parts of the message may be copied and freed on any
// thread. Values moved into a value of other storage are copied (Boost.JSON
// keeps the target's storage), so a message's parts are moved by
// construction.
boost::json::storage_ptr messageStorage();

// The type names of JSON Schema: "null", "boolean", "integer" (a number without
// fractional part, however written, and a number beyond the double range,
// which is too large to have one), "number", "string", "array", "object".
std::string_view typeName(const boost::json::value& v);

// The JSON kind of v as messages name it: "null", "boolean", "number",
// "string", "array", "object" (every number is "number").
std::string_view kindName(const boost::json::value& v);

// A number as a double, whatever kind Boost.JSON holds it in.
double asDouble(const boost::json::value& v);

// Turns every number inside v (at any depth) into a double: free-form values
// (the objects of tool arguments) hold their numbers in double precision, so
// integers beyond 2^53 round to the nearest double. Returns a number that is
// beyond the double range (read as ±infinity, which has no JSON form and so
// cannot be sent on), or null when there is none.
[[nodiscard]] const boost::json::value* numbersAsDoubles(boost::json::value& v);

}  // namespace dorivane::json
