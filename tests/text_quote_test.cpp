// The "%q" quoting shared by every message that quotes a text.
#include "text/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace dorivane::text {
namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},         // printable non-ASCII kept
      {"\xC2\xA0|\xE2\x80\xA8|\xEF\xBB\xBF", R"("\u00a0|\u2028|\ufeff")"},  // spaces and format characters
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},                              // private use, above the BMP
      {"\xff\xC3", R"("\xff\xc3")"},                                        // bytes outside UTF-8
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                                // an encoded surrogate
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << in;
}

}  // namespace
}  // namespace dorivane::text
