// UTF-8 checks and repair: each invalid byte becomes one U+FFFD.
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace dorivane::text {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

// Repair works per byte, not per broken sequence: the cut-off E2 82 after "abcdefgh" yields two
// replacements, and the surrogate ED A0 80 yields three before the x.
TEST(Utf8, ValidityAndRepair) {
  const std::string R = kFFFD;
  const std::tuple<std::string, bool, std::string> cases[] = {
      {"", true, ""},
      {"ascii only, long enough for the word loop", true, "ascii only, long enough for the word loop"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xE2\x80\xA8", true, "\xE2\x80\xA8"},
      {"0123456789\xff", false, "0123456789" + R},
      {"\xED\xA0\x80x", false, R + R + R + "x"},
      {"\xC0\x80", false, R + R},
      {"\xF4\x90\x80\x80", false, R + R + R + R},
      {"abcdefgh\xE2\x82", false, "abcdefgh" + R + R},
      {R, true, R},
  };
  // Valid input must come back unchanged. That includes U+FFFD itself, so a text already repaired
  // passes the check and is not altered by a second repair.
  for (const auto& [in, valid, repaired] : cases) {
    EXPECT_EQ(isValidUTF8(in), valid) << in;
    EXPECT_EQ(toValidUTF8(in), repaired) << in;
  }
}

}  // namespace
}  // namespace dorivane::text
