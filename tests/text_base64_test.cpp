// The base64 encoder and the strict decoder, with line breaks skipped (uploaded
// content) and refused (list cursors).
#include "text/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace dorivane::text {
namespace {

TEST(Base64, Decodes) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aA==", "h"},
      {"aGVsbG8=", "hello"},
      {"aGVsbG8gd29ybGQ=", "hello world"},
      {"aGVs\r\nbG8g\nd29y\rbGQ=", "hello world"},  // line breaks anywhere
      {"\r\naGk=\r\n", "hi"},
      {"aG\r\n=\n=", "h"},  // even inside the padding
      {"aGl=", "hi"},       // leftover bits need not be zero
      {"\r\n", ""},         // only line breaks: empty content
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    auto r = appendBase64Decoded(out, c.in, LineBreaks::Skipped);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(out, c.out);
  }
}

TEST(Base64, FaultsAtTheirOffsets) {
  struct Case {
    const char* in;
    int offset;
  } cases[] = {
      {"aGk*", 3},  // outside the alphabet
      {"aGk", 0},   // padding missing: the start of the short group
      {"aG", 0},         {"a", 0},
      {"aGk=aGk=", 4},  // nothing may follow the padding
      {"aGk=x", 4},      {"aGk= ", 4},
      {"aG=", 3},                      // "==" cut short
      {"aG=x", 2},       {"=", 0},     // padding in the wrong place
      {"a===", 1},       {"aG k", 2},  // blank
      {"aG\tk", 2},                    // tab
      {"aGk-", 3},                     // URL-safe alphabet
      {"aGk_", 3},       {"aGk=\r\n\r\n!", 8},
      {"aGVs\r\n*", 6},                 // the offset counts the line breaks before the fault
      {"aGVs\nbG8*", 8}, {"aGk\n", 1},  // a short group followed by a line break
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    auto r = appendBase64Decoded(out, c.in, LineBreaks::Skipped);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

// The same decoder for list cursors: a line break is a fault like any byte
// outside the alphabet, everything else is decoded alike.
TEST(Base64, LineBreaksRefused) {
  struct Case {
    const char* in;
    int offset;  // -1: decodes as with line breaks skipped
  } cases[] = {
      {"", -1},          {"aGk=", -1},  {"aGVsbG8gd29ybGQ=", -1}, {"aGk", 0}, {"aGk=aGk=", 4}, {"\r\n", 0},
      {"aGVs\nbG8=", 4}, {"aGk=\n", 4}, {"aG\r\n==", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string refused, skipped;
    auto r = appendBase64Decoded(refused, c.in, LineBreaks::Refused);
    if (c.offset < 0) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      ASSERT_TRUE(appendBase64Decoded(skipped, c.in, LineBreaks::Skipped).has_value());
      EXPECT_EQ(refused, skipped);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "illegal base64 data at input byte " + std::to_string(c.offset));
    }
  }
}

// Every length up to three groups and every byte value come back unchanged,
// and the encoding is padded to whole groups.
TEST(Base64, EncodingReadsBack) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("h"), "aA==");
  EXPECT_EQ(base64Encode("hi"), "aGk=");
  EXPECT_EQ(base64Encode("\xfb\xff\xbf"), "+/+/");
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  for (std::size_t n = 0; n <= bytes.size(); n += n < 12 ? 1 : 61) {
    const std::string in = bytes.substr(bytes.size() - n);
    const std::string enc = base64Encode(in);
    EXPECT_EQ(enc.size() % 4, 0u);
    EXPECT_LE(in.size(), base64DecodedSizeBound(enc));
    std::string out;
    ASSERT_TRUE(appendBase64Decoded(out, enc, LineBreaks::Refused).has_value()) << enc;
    EXPECT_EQ(out, in);
  }
}

}  // namespace
}  // namespace dorivane::text
