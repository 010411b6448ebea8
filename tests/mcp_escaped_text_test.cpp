// EscapedText: text escaped in pieces, behind the tool result's head.
#include <gtest/gtest.h>

#include "json/writer.h"
#include "mcp/escaped_text.h"

namespace dorivane::mcp {
namespace {

// Wherever the pieces are cut, inside a character too, the text is the escape
// of the whole: a character cut in two is not taken for bytes outside UTF-8,
// while bytes that are outside UTF-8 stay so across cuts.
TEST(EscapedText, AnyCutGivesTheEscapeOfTheWhole) {
  const std::string cases[] = {
      "",
      "plain <b>&</b> \"quoted\" \\ \n\t",
      "caf\xC3\xA9 cr\xC3\xA8me \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8",
      "bad \xFF\xC3 bytes \xE2\x82",        // outside UTF-8, a sequence cut by the end
      "\xF0\x90\x80\x80\x80 \xC3\xA9\x80",  // stray continuation bytes after whole characters
      "\xE2\x82"
      "a\xF0\x9F\x98"
      "b\xC3",  // sequences broken off by ASCII
      std::string(300, 'x') + "\xE2\x80\xA9",
  };
  for (const std::string& text : cases) {
    std::string want(kToolResultHead);
    json::appendEscaped(want, text, json::Escape::HtmlSafe);
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, text.size() + 1}) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(text) << " pieces of " << cut);
      EscapedText escaped;
      escaped.reserve(text.size());
      for (std::size_t at = 0; at < text.size(); at += cut) escaped.append(std::string_view(text).substr(at, cut));
      EXPECT_EQ(std::move(escaped).take(), want);
    }
  }
}

// Clearing drops the text, a character cut off included, and keeps the head.
TEST(EscapedText, ClearKeepsTheHead) {
  EscapedText escaped;
  escaped.append("gone \xE2\x82");
  escaped.clear();
  escaped.append("\xAC kept <");
  EXPECT_EQ(std::move(escaped).take(), std::string(kToolResultHead) + "\\ufffd kept \\u003c");
}

}  // namespace
}  // namespace dorivane::mcp
