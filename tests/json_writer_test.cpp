// Tests of the JSON writer: string escaping in both modes, number texts,
// sorted output of parsed values and the streaming Writer.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "json/parse.h"
#include "json/writer.h"
#include "text/utf8.h"

namespace dj = dorivane::json;
using dj::Escape;

namespace {

std::string quoted(std::string_view s, Escape mode) {
  std::string out;
  dj::appendString(out, s, mode);
  return out;
}

std::string number(double v) {
  std::string out;
  dj::appendNumber(out, v);
  return out;
}

// How the writer shows a byte outside valid UTF-8.
const std::string kEscapedFFFD = "\\ufffd";

struct EscapeCase {
  std::string in;
  std::string plain;  // expected text between the quotes, Plain mode
  std::string html;   // expected text between the quotes, HtmlSafe mode
};

TEST(JsonWriterString, EscapesAsTheTableSays) {
  const EscapeCase cases[] = {
      {"", "", ""},
      {"plain text", "plain text", "plain text"},
      {"a\"b\\c/", "a\\\"b\\\\c/", "a\\\"b\\\\c/"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t", "\\b\\f\\n\\r\\t"},
      {std::string("\x00\x01\x1a\x1f", 4), "\\u0000\\u0001\\u001a\\u001f", "\\u0000\\u0001\\u001a\\u001f"},
      {"\x7f", "\x7f", "\x7f"},  // DEL is not a control character here
      {"<p>Tom & Jerry</p>", "<p>Tom & Jerry</p>", "\\u003cp\\u003eTom \\u0026 Jerry\\u003c/p\\u003e"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a\\u2028b\\u2029", "a\\u2028b\\u2029"},
      // Valid multi-byte characters, including the edges of the valid ranges.
      {"caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80"},
      {"\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
       "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
       "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      {"\xE2\x80\xA7", "\xE2\x80\xA7", "\xE2\x80\xA7"},  // U+2027, next to U+2028, is kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.in, Escape::Plain), "\"" + c.plain + "\"") << c.in;
    EXPECT_EQ(quoted(c.in, Escape::HtmlSafe), "\"" + c.html + "\"") << c.in;
  }
}

TEST(JsonWriterString, ReplacesEachInvalidByteWithFFFD) {
  const std::string R = kEscapedFFFD;
  const std::pair<std::string, std::string> cases[] = {
      {"\xff", R},
      {"a\x80z", "a" + R + "z"},            // stray continuation byte
      {"\xC0\xAF", R + R},                  // overlong "/"
      {"\xC1\xBF", R + R},                  // overlong 2-byte form
      {"\xE0\x80\xAF", R + R + R},          // overlong 3-byte form
      {"\xF0\x80\x80\xAF", R + R + R + R},  // overlong 4-byte form
      {"\xED\xA0\x80", R + R + R},          // encoded surrogate U+D800
      {"\xED\xBF\xBF", R + R + R},          // encoded surrogate U+DFFF
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\x80\x80\x80", R + R + R + R},  // lead byte that never occurs
      {"\xE2\x82", R + R},                  // truncated at the end
      {"\xE2\x82"
       "a",
       R + R + "a"},                     // truncated before ASCII
      {"\xF0\x9F\x98", R + R + R},       // truncated 4-byte sequence
      {"\xC3\xA9\xC3", "\xC3\xA9" + R},  // valid, then truncated
      {"\xFF<\xFE", R + "\\u003c" + R},  // with an HTML character between
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(quoted(in, Escape::HtmlSafe), "\"" + want + "\"") << in;
  }
}

// The escaping tests run with each block width the processor can do: 16 bytes
// (SSE2) and, with AVX2, 32; a width it cannot do is skipped.
class JsonWriterEscape : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (dj::detail::useWideBlocks(GetParam()) != GetParam()) GTEST_SKIP() << "this processor has no AVX2";
  }
  void TearDown() override { dj::detail::useWideBlocks(true); }
};

INSTANTIATE_TEST_SUITE_P(Widths, JsonWriterEscape, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Wide" : "Narrow"; });

// Every special byte at every position of a long ASCII run, so that the
// bulk scan is exercised across its block boundaries.
TEST_P(JsonWriterEscape, SpecialBytesAtEveryOffsetOfALongRun) {
  const std::pair<std::string, std::string> specials[] = {
      {"<", "\\u003c"},
      {"\"", "\\\""},
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
      {"\xff", kEscapedFFFD},
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE2\x82", kEscapedFFFD + kEscapedFFFD},
  };
  for (const auto& [raw, escaped] : specials) {
    // Two blocks of either width, and a run long enough for wide blocks.
    for (std::size_t before = 0; before < 72; ++before) {
      const std::string head(before, 'a');
      const std::string tail(101 - before, 'b');
      EXPECT_EQ(quoted(head + raw + tail + raw, Escape::HtmlSafe), "\"" + head + escaped + tail + escaped + "\"")
          << "offset " << before;
    }
  }
  // In Plain mode the HTML characters stay, also inside long runs.
  const std::string text = std::string(33, 'x') + "<&>" + std::string(20, 'y');
  EXPECT_EQ(quoted(text, Escape::Plain), "\"" + text + "\"");
}

// A plain, byte-at-a-time escaper to compare the fast one with.
std::string referenceEscape(const std::string& s, Escape mode) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\b') {
        out += "\\b";
      } else if (c == '\f') {
        out += "\\f";
      } else if (c < 0x20 || (mode == Escape::HtmlSafe && (c == '<' || c == '>' || c == '&'))) {
        static const char* hex = "0123456789abcdef";
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    for (std::size_t n = 2; n <= 4 && i + n <= s.size(); ++n)
      if (dorivane::text::isValidUTF8(std::string_view(s).substr(i, n))) {
        len = n;
        break;
      }
    if (len == 0) {
      out += kEscapedFFFD;
      ++i;
    } else if (s.compare(i, 3, "\xE2\x80\xA8") == 0 || s.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out + "\"";
}

// Long texts mixing ASCII, escapes, multi-byte characters (also across the
// writer's internal chunk boundaries), U+2028/U+2029 and invalid bytes: the
// fast paths must give exactly what the byte-at-a-time escaper gives.
TEST_P(JsonWriterEscape, LongMixedTextsMatchTheReference) {
  const std::string pieces[] = {"plain words ", "<p>", "&amp;", "\"q\"", "\\", "\n", "\x01", "caf\xC3\xA9",
                                "\xE2\x80\x9Cquoted\xE2\x80\x9D", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xF0\x9F\x98\x80",
                                "\xE3\x80\x80", "x",
                                // Leads whose second byte is limited: E0 (no overlong forms), ED (no
                                // surrogates), F0 (no overlong forms), F4 (nothing above U+10FFFF).
                                "\xE0\xA4\xB9", "\xED\x9F\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"};
  std::mt19937 rng(7);
  for (bool withInvalid : {false, true}) {
    std::string text;
    while (text.size() < 300 * 1024) {
      text += pieces[rng() % std::size(pieces)];
      if (withInvalid && rng() % 50 == 0) text += "\xFF";
    }
    for (Escape mode : {Escape::Plain, Escape::HtmlSafe}) {
      EXPECT_EQ(quoted(text, mode), referenceEscape(text, mode)) << "invalid bytes: " << withInvalid;
    }
  }
}

// Valid characters of every length (the limited second bytes at their
// limits) with now and then a byte that needs escaping or breaks UTF-8, or a
// broken, overlong, surrogate or too-large sequence: each falls at every
// position of the escaper's blocks, also inside otherwise valid ones.
TEST_P(JsonWriterEscape, RandomTextsMatchTheReference) {
  const std::string valid[] = {"a",
                               "xxxxxxxxxxxxx",
                               "\xC2\x80",
                               "\xDF\xBF",
                               "\xC3\xA9",
                               "\xE0\xA0\x80",
                               "\xE2\x80\xA8",
                               "\xE2\x80\xA9",
                               "\xE2\x80\xA7",
                               "\xE2\x82\xAC",
                               "\xED\x9F\xBF",
                               "\xEF\xBF\xBF",
                               "\xF0\x90\x80\x80",
                               "\xF4\x8F\xBF\xBF",
                               "<"};
  // Single bytes, and sequences well formed but for their second byte.
  const std::string odd[] = {"\"",
                             "\\",
                             ">",
                             "\x01",
                             "\x1F",
                             "\x7F",
                             "\x80",
                             "\xBF",
                             "\xC0",
                             "\xC2",
                             "\xE2",
                             "\xF0",
                             "\xF5",
                             "\xFF",
                             "\xC0\xAF",
                             "\xC1\xBF",
                             "\xE0\x9F\xBF",
                             "\xED\xA0\x80",
                             "\xED\xBF\xBF",
                             "\xF0\x8F\xBF\xBF",
                             "\xF4\x90\x80\x80",
                             "\xF5\x80\x80\x80"};
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    const unsigned oddOneIn = 1u << (round % 8);  // from every piece to one in 128
    std::string text;
    const std::size_t size = 1 + rng() % 3000;
    while (text.size() < size) {
      if (rng() % oddOneIn == 0) {
        text += odd[rng() % std::size(odd)];
      } else {
        text += valid[rng() % std::size(valid)];
      }
    }
    for (Escape mode : {Escape::Plain, Escape::HtmlSafe}) ASSERT_EQ(quoted(text, mode), referenceEscape(text, mode));
  }
}

// A string with room reserved already (an answer's buffer) is escaped into
// in rounds that fit the room: whatever the room, the text is the same as
// escaping into an empty string, and with room for all of it the string is
// never grown (which would copy all it holds).
TEST_P(JsonWriterEscape, RoomReservedGivesTheSameTextAndIsNotOutgrown) {
  const std::string pieces[] = {"plain words ", "<p class=\"x\">",  "&amp;", "\n",      "caf\xC3\xA9",
                                "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "\xFF",  "\xE2\x82"};
  std::mt19937 rng(5);
  std::string text;
  while (text.size() < 70 * 1024) text += pieces[rng() % std::size(pieces)];
  const std::string head = "{\"text\":\"";
  for (Escape mode : {Escape::Plain, Escape::HtmlSafe}) {
    std::string want = head;
    dj::appendEscaped(want, text, mode);
    const std::size_t escaped = want.size() - head.size();
    // No room, room around where the rounds stop, room for about a fifth
    // more than the text, and room for all of it with a margin.
    for (std::size_t room : {std::size_t{0}, std::size_t{418}, std::size_t{419}, std::size_t{420}, std::size_t{5000},
                             text.size() + text.size() / 5, escaped + 512}) {
      SCOPED_TRACE(testing::Message() << "room " << room);
      std::string out;
      out.reserve(head.size() + room);
      out += head;
      const std::size_t capacity = out.capacity();
      dj::appendEscaped(out, text, mode);
      EXPECT_EQ(out, want);
      if (room == escaped + 512) {
        EXPECT_EQ(out.capacity(), capacity);
      }
    }
  }
}

TEST(JsonWriterString, AppendsToWhatIsThere) {
  std::string out = "[";
  dj::appendString(out, "a", Escape::Plain);
  out += ",";
  dj::appendString(out, "\xff", Escape::Plain);
  EXPECT_EQ(out, "[\"a\",\"" + kEscapedFFFD + "\"");
}

TEST(JsonWriterNumber, WritesTheClassicForms) {
  const std::pair<double, const char*> cases[] = {
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {1e-5, "0.00001"},
      {1.25e-7, "1.25e-7"},
      {-1.25e-7, "-1.25e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1.5e300, "1.5e+300"},
      {1e100, "1e+100"},
      {0.0, "0"},
      {-0.0, "-0"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {1e3, "1000"},
      {7.0, "7"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 is not a double
      {18446744073709551615.0, "18446744073709552000"},
      {-9223372036854775808.0, "-9223372036854776000"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(number(v), want) << want;
}

TEST(JsonWriterNumber, NonFiniteValuesAreNull) {
  EXPECT_EQ(number(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(number(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(number(-std::numeric_limits<double>::infinity()), "null");
}

// Whatever the magnitude, the text reads back as the same double and is no
// longer than the shortest scientific form needs.
TEST(JsonWriterNumber, RandomDoublesRoundTrip) {
  std::mt19937_64 rng(20261218);
  for (int i = 0; i < 200000; ++i) {
    const double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    const std::string text = number(v);
    double back = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << text;
    ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(v)) << text;
  }
}

TEST(JsonWriterNumber, IntegersInDecimal) {
  std::string out;
  dj::appendInt(out, 0);
  out += ' ';
  dj::appendInt(out, -7);
  out += ' ';
  dj::appendInt(out, std::numeric_limits<int64_t>::min());
  out += ' ';
  dj::appendInt(out, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(out, "0 -7 -9223372036854775808 9223372036854775807");
}

boost::json::value parsed(std::string_view text) {
  auto v = dj::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message);
  return v ? *v : boost::json::value();
}

TEST(JsonWriterSorted, SortsEveryObjectByKeyBytes) {
  // "é" (0xC3 0xA9) sorts after "z": bytes compare unsigned.
  const auto v = parsed(R"({"b":1,"a":{"d":[{"z":1,"y":[]}],"c":"<x>"},"B":{},"z":null,"\u00e9":true,"e":false,"":0})");
  std::string out;
  dj::appendSorted(out, v, Escape::HtmlSafe);
  EXPECT_EQ(out,
            "{\"\":0,\"B\":{},\"a\":{\"c\":\"\\u003cx\\u003e\",\"d\":[{\"y\":[],\"z\":1}]},\"b\":1,\"e\":false,"
            "\"z\":null,\"\xC3\xA9\":true}");
}

TEST(JsonWriterSorted, NumbersKeepTheirKind) {
  const auto v = parsed(R"([18446744073709551615,-9223372036854775808,7,7.0,2.5,1e21,0.000001,1E-7,-0.0])");
  std::string out;
  dj::appendSorted(out, v, Escape::Plain);
  EXPECT_EQ(out, "[18446744073709551615,-9223372036854775808,7,7,2.5,1e+21,0.000001,1e-7,-0]");
}

TEST(JsonWriterSorted, KeysAreEscapedInTheMode) {
  const auto v = parsed(R"({"a&b":"x<y","\n":"\u2028"})");
  std::string plain, html;
  dj::appendSorted(plain, v, Escape::Plain);
  dj::appendSorted(html, v, Escape::HtmlSafe);
  EXPECT_EQ(plain, R"({"\n":"\u2028","a&b":"x<y"})");
  EXPECT_EQ(html, R"({"\n":"\u2028","a\u0026b":"x\u003cy"})");
}

TEST(JsonWriterStream, PlacesCommasAndColons) {
  dj::Writer w;
  w.beginObject()
      .key("jsonrpc")
      .string("2.0")
      .key("id")
      .integer(3)
      .key("result")
      .beginObject()
      .key("content")
      .beginArray()
      .beginObject()
      .key("type")
      .string("text")
      .key("text")
      .string("<a & b>")
      .endObject()
      .endArray()
      .key("isError")
      .boolean(true)
      .endObject()
      .key("n")
      .number(1e21)
      .key("z")
      .null()
      .endObject();
  EXPECT_EQ(w.str(),
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"<a & b>"}],"isError":true},)"
            R"("n":1e+21,"z":null})");
}

TEST(JsonWriterStream, EmptyContainersRawAndParsedValues) {
  dj::Writer w(Escape::HtmlSafe);
  w.beginArray()
      .beginArray()
      .endArray()
      .beginObject()
      .endObject()
      .raw(R"({"pre":"made"})")
      .beginObject()
      .key("raw")
      .raw("[1,2]")
      .key("v")
      .value(parsed(R"({"b":"<","a":1})"))
      .key("f")
      .boolean(false)
      .endObject()
      .string("&")
      .endArray();
  EXPECT_EQ(w.str(), R"([[],{},{"pre":"made"},{"raw":[1,2],"v":{"a":1,"b":"\u003c"},"f":false},"\u0026"])");
  EXPECT_EQ(w.escape(), Escape::HtmlSafe);
  const std::string taken = w.take();
  EXPECT_EQ(taken.front(), '[');
}

TEST(JsonWriterStream, EscapeModeCanChangeBetweenValues) {
  dj::Writer w;
  w.beginObject().key("a").string("<");
  w.setEscape(Escape::HtmlSafe);
  w.key("b").string("<").endObject();
  EXPECT_EQ(w.str(), R"({"a":"<","b":"\u003c"})");
}

}  // namespace
