// The JSON writer. No library writes the wire conventions this server needs,
// so they live here:
//   - compact output, no final newline;
//   - two escaping modes: Plain leaves "<", ">" and "&" as they are (envelopes,
//     list and handshake answers, error messages), HtmlSafe writes them as
//     \u003c, \u003e, \u0026 (request bodies, tool-result content, schemas);
//   - in both modes: \" \\ \b \f \n \r \t, other control characters as \u00xx
//     (lower-case hex), U+2028/U+2029 as \u2028/\u2029, and every byte that is
//     not part of valid UTF-8 replaced by U+FFFD, written as the escape \ufffd;
//   - numbers held as doubles in the shortest text that reads back to the same
//     value, in exponent form ("1e+21", "1e-7") below 1e-6 or from 1e21 on;
//   - Writer::value() writes a parsed value with every object's members sorted
//     by key (byte order), int64/uint64 numbers in decimal and doubles in the
//     shortest form above: the form of request bodies. (Numbers of free-form
//     objects from tool arguments are turned into doubles when they are
//     decoded, see numbersAsDoubles in parse.h.) Envelopes and schemas are written member by member in the order
//     their writer chooses.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dorivane::json {

enum class Escape { Plain, HtmlSafe };

// Appends s as a JSON string (with its quotes).
void appendString(std::string& out, std::string_view s, Escape mode);
// Appends the escaped contents of that string, without the quotes. Text may
// be escaped in pieces this way when every piece ends where a character ends
// (a sequence cut at the end of a piece counts as bytes outside UTF-8).
void appendEscaped(std::string& out, std::string_view s, Escape mode);
namespace detail {
// Strings are escaped 32 bytes at a time where the processor has AVX2, else
// 16. Turns the 32-byte blocks on or off (without AVX2 they stay off) and
// tells whether they are on now: tests check both widths.
bool useWideBlocks(bool on);
}  // namespace detail

// Appends the shortest round-trip text of v (NaN and infinities are written as null).
void appendNumber(std::string& out, double v);
void appendInt(std::string& out, int64_t v);
// Appends v with sorted members (integers in decimal, doubles shortest).
void appendSorted(std::string& out, const boost::json::value& v, Escape mode);

// A small streaming builder that places commas and colons itself.
class Writer {
 public:
  explicit Writer(Escape mode = Escape::Plain) : mode_(mode) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& integer(int64_t v);
  Writer& number(double v);
  Writer& boolean(bool b);
  Writer& null();
  // A value that is already JSON text, inserted unchanged.
  Writer& raw(std::string_view json);
  // A parsed value, written with sorted members.
  Writer& value(const boost::json::value& v);

  void setEscape(Escape mode) { mode_ = mode; }
  Escape escape() const { return mode_; }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  std::string& buffer() { return out_; }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // one entry per open container: no member written yet
  bool afterKey_ = false;
  Escape mode_;
};

}  // namespace dorivane::json
