// The text of a tool result, escaped while it is produced: a large answer
// body is escaped piece by piece as it arrives, straight into the buffer that
// becomes the result's JSON, so it is never held twice nor moved to make room
// for what goes before it.
//
// The buffer begins with the tool result's head from construction on; nothing
// but escaped text is ever appended behind it. The result is completed in
// place (results.cpp). One EscapedText is filled by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dorivane::mcp {

// How a tool result's JSON begins, up to the contents of its text.
inline constexpr std::string_view kToolResultHead = R"({"content":[{"type":"text","text":")";

class EscapedText {
 public:
  // Holds the head only. The buffer is made on the first reserve() or
  // append(), so that reserving first allocates it once.
  EscapedText() = default;

  // Text up to this size gets room for its worst case from reserve().
  static constexpr std::size_t kSmallText = std::size_t{16} * 1024;

  // Makes room for about this many more bytes of text, with their escapes.
  void reserve(std::size_t textBytes);
  // Escapes text, HTML-safe, as the contents of a JSON string and appends it.
  // Pieces may be cut anywhere: a character cut off at the end of one waits
  // for the rest, so the pieces escape as their concatenation would.
  void append(std::string_view text);
  // Drops the text, keeping the head.
  void clear();

  // The bytes held now, and the most that text of textBytes bytes can make:
  // an escape is at most six bytes ("\u003c") for one byte of text.
  std::size_t size() const { return (out_.empty() ? kToolResultHead.size() : out_.size()) + cut_.size(); }
  static constexpr std::size_t sizeFor(std::size_t textBytes) { return kToolResultHead.size() + 6 * textBytes; }

  // The head and the escaped text (a character still cut off is escaped as it
  // stands: as bytes outside UTF-8). Leaves this EscapedText spent.
  std::string take() &&;

 private:
  void escape(std::string_view text);  // escapes text but for a character cut off at its end
  void begin();                        // writes the head into a buffer that has none yet

  std::string out_;  // empty: the head only, not written yet
  std::string cut_;  // the start of a character cut off by the end of the last piece
};

}  // namespace dorivane::mcp
