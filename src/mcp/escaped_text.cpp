// EscapedText: escaping in pieces. Every piece handed to the JSON escaper ends
// where a character ends, since the escaper would take a character cut in two
// for bytes outside UTF-8; the start of a cut character waits in cut_ and is
// joined with the first bytes of the next piece.
#include "mcp/escaped_text.h"

#include <algorithm>

#include "json/writer.h"

namespace dorivane::mcp {
namespace {

// Where a character cut off at the end of s starts: the lead byte of a
// multi-byte sequence among the last three bytes that lacks some of its
// continuation bytes; s.size() when the end is whole.
std::size_t cutPoint(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const auto c = static_cast<unsigned char>(s[n - k]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 1;
    return k < length ? n - k : n;
  }
  return n;
}

}  // namespace

void EscapedText::reserve(std::size_t textBytes) {
  // Escaped HTML and JSON text grows by about a fifth, and the result's tail
  // and any further members follow; the surplus is never touched, so it costs
  // no memory. A small text gets room for its worst case (the escaper asks
  // for that much room for a piece), so that it is escaped without a second
  // allocation; a large one is escaped in rounds that fit the room.
  const std::size_t room = textBytes <= kSmallText ? 6 * textBytes + 32 : textBytes + textBytes / 4;
  out_.reserve(size() + room + 256);
  begin();
}

void EscapedText::begin() {
  if (out_.empty()) out_ = kToolResultHead;
}

void EscapedText::escape(std::string_view text) {
  const std::size_t whole = cutPoint(text);
  json::appendEscaped(out_, text.substr(0, whole), json::Escape::HtmlSafe);
  cut_.assign(text.substr(whole));
}

void EscapedText::append(std::string_view text) {
  begin();
  // A character cut off last time is completed from the first bytes of this
  // piece, in a small joint piece; the rest is escaped where it lies.
  while (!cut_.empty() && !text.empty()) {
    const std::size_t k = std::min<std::size_t>(text.size(), 3);
    std::string joint = std::move(cut_);
    cut_.clear();
    joint.append(text.substr(0, k));
    text.remove_prefix(k);
    escape(joint);
  }
  if (!text.empty()) escape(text);
}

void EscapedText::clear() {
  if (!out_.empty()) out_.resize(kToolResultHead.size());
  cut_.clear();
}

std::string EscapedText::take() && {
  begin();
  json::appendEscaped(out_, cut_, json::Escape::HtmlSafe);
  cut_.clear();
  return std::move(out_);
}

}  // namespace dorivane::mcp
