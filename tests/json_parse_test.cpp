// Tests of the JSON reader: nesting limit, duplicate names, number kinds and
// precision, refused extensions, invalid UTF-8 and lone surrogate escapes,
// error texts, and the helpers typeName, asDouble and numbersAsDoubles.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/parse.h"
#include "json/writer.h"
#include "text/utf8.h"

namespace dj = dorivane::json;
namespace bj = boost::json;

namespace {

// The three UTF-8 bytes of U+FFFD, which the string tests expect in place of each byte or escape
// the reader can't turn into a character.
const std::string kFFFD = "\xEF\xBF\xBD";

// Parses text that a test expects to be good. A gtest ASSERT can't return from a function that has
// a result, so a failure is only recorded and a null value comes back; the calling test then runs
// on.
bj::value ok(std::string_view text) {
  auto v = dj::parse(text);
  // Cutting the text to 80 characters keeps the failure message readable for the very long inputs;
  // a shorter text is shown whole.
  EXPECT_TRUE(v.has_value()) << text.substr(0, 80) << ": " << (v ? "" : v.error().message);
  return v ? *v : bj::value();
}

// Checks the kind first because get_string requires a string. The marker text makes a wrong kind
// show up as a plain mismatch in the comparison that follows.
std::string str(const bj::value& v) {
  if (!v.is_string()) return "<not a string>";
  return std::string(v.get_string().data(), v.get_string().size());
}

// The innermost array is empty, so the number of brackets is the depth: 3 gives [[[]]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"a":{"a":1}}: the scalar in the middle adds no level of its own.
std::string nestedObjects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

TEST(JsonParseDepth, ExactlyTheLimitIsAccepted) {
  EXPECT_TRUE(dj::parse(nested(dj::kMaxDepth)).has_value());
  EXPECT_TRUE(dj::parse(nestedObjects(dj::kMaxDepth)).has_value());

  auto arrays = dj::parse(nested(dj::kMaxDepth + 1));
  ASSERT_FALSE(arrays.has_value());
  // The digits are written out rather than built from kMaxDepth, so a change of the limit's text
  // has to be made here too.
  EXPECT_NE(arrays.error().message.find("1000"), std::string::npos) << arrays.error().message;
  EXPECT_FALSE(dj::parse(nestedObjects(dj::kMaxDepth + 1)).has_value());
}

TEST(JsonParseDepth, AMillionLevelsFailWithoutExhaustingTheStack) {
  const auto r = dj::parse(std::string(1000000, '['));
  ASSERT_FALSE(r.has_value());
  // The text is also unfinished. Asking for the depth message shows that the limit stops the
  // reader before it gets to report the missing brackets.
  EXPECT_NE(r.error().message.find("deeper"), std::string::npos) << r.error().message;
  // With its brackets balanced the text is well formed, so depth is the only reason left to refuse
  // it.
  EXPECT_FALSE(dj::parse(nested(1000000)).has_value());
}

TEST(JsonParseObjects, DuplicateNamesKeepTheLastValue) {
  const auto small = ok(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(small.is_object());
  EXPECT_EQ(small.get_object().size(), 2u);
  EXPECT_EQ(small.get_object().at("a"), bj::value(3));

  // A large object (hashed by Boost rather than searched) behaves the same.
  std::string text = "{";
  // Each member leaves a comma behind, and the repeated k7 added next needs the last one. The
  // names k0 to k99 are distinct, so the repeat must leave the size at 100.
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k7\":\"last\"}";
  const auto large = ok(text);
  EXPECT_EQ(large.get_object().size(), 100u);
  EXPECT_EQ(str(large.get_object().at("k7")), "last");
}

// A whole number without fraction or exponent takes the first of int64, uint64 and double that
// holds it: 9223372036854775808 is one too large for int64 and becomes uint64, while
// -9223372036854775809 has no unsigned form and becomes a double. A point or an exponent gives a
// double even when the value is whole.
TEST(JsonParseNumbers, KindsFollowTheText) {
  const std::pair<const char*, bj::kind> cases[] = {
      {"7", bj::kind::int64},
      {"-7", bj::kind::int64},
      {"0", bj::kind::int64},
      {"-9223372036854775808", bj::kind::int64},
      {"9223372036854775807", bj::kind::int64},
      {"9223372036854775808", bj::kind::uint64},
      {"18446744073709551615", bj::kind::uint64},
      {"18446744073709551616", bj::kind::double_},
      {"-9223372036854775809", bj::kind::double_},
      {"7.0", bj::kind::double_},
      {"7e0", bj::kind::double_},
      {"7E+0", bj::kind::double_},
      {"0.5", bj::kind::double_},
  };
  for (const auto& [text, kind] : cases) {
    EXPECT_EQ(ok(text).kind(), kind) << text;
  }
  EXPECT_EQ(ok("18446744073709551615").get_uint64(), 18446744073709551615ull);
  // This is 2^64, a power of two, so the double holds it exactly and the comparison needs no
  // tolerance.
  EXPECT_EQ(ok("18446744073709551616").get_double(), 18446744073709551616.0);
}

// Boost 1.81 alone is off by one unit in the last place for many of these;
// every double must come back exactly from its shortest text.
TEST(JsonParseNumbers, DoublesAreReadExactly) {
  EXPECT_EQ(ok("1.3927926388013963e-143").get_double(), 1.3927926388013963e-143);
  EXPECT_EQ(ok("5.409760742964738e+124").get_double(), 5.409760742964738e+124);
  EXPECT_EQ(ok("0.30000000000000004").get_double(), 0.1 + 0.2);
  EXPECT_EQ(ok("5e-324").get_double(), 5e-324);

  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    // Random bit patterns spread over all exponents, which random values from a range would not.
    // Patterns for infinity and NaN are skipped below, as JSON has no text for them.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    char buf[40];
    // The scientific form always has an exponent, so a whole value such as 4 is written 4e+00 and
    // reads back as a double; written as 4 it would become an int64 and fail the kind check.
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string text(buf, r.ptr);
    const auto v = ok(text);
    ASSERT_TRUE(v.is_double()) << text;
    // Comparing bits also tells -0.0 from 0.0, which compare equal as doubles.
    ASSERT_EQ(std::bit_cast<uint64_t>(v.get_double()), std::bit_cast<uint64_t>(d)) << text;
  }
}

// Too large a magnitude is not a parse error but reads as infinity, and too small a one as zero.
// Both keep the sign, which for zero only signbit can show.
TEST(JsonParseNumbers, OutOfRangeMagnitudes) {
  EXPECT_EQ(ok("1e400").get_double(), HUGE_VAL);
  EXPECT_EQ(ok("-1e400").get_double(), -HUGE_VAL);
  const double tiny = ok("1e-400").get_double();
  EXPECT_EQ(tiny, 0.0);
  EXPECT_FALSE(std::signbit(tiny));
  EXPECT_TRUE(std::signbit(ok("-1e-400").get_double()));
  EXPECT_TRUE(std::signbit(ok("-0.0").get_double()));
}

TEST(JsonParseSyntax, RefusesExtensionsAndBrokenText) {
  // C++ resolves one level of escapes first: "a\tb" reaches the reader with a raw tab inside the
  // string, while the doubled backslash in the next entry reaches it as the unknown escape \x.
  const char* bad[] = {
      "",       "   ",      "[1,]",    "{\"a\":1,}", "// c\n1", "/* c */ 1", "[1 /* c */]", "1 2",  "{} x", "[1",
      "{\"a\"", "\"abc",    "'a'",     "{a:1}",      "01",      "1.",        ".5",          "+1",   "NaN",  "Infinity",
      "nul",    "\"a\tb\"", "\"\\x\"", "\"\\u12\"",  "[1]]",    "\xff",      "{\"a\" 1}",   "[,1]",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(dj::parse(text).has_value()) << text;
  }
  // Surrounding white space is fine.
  EXPECT_EQ(ok(" \r\n\t[1] \n"), bj::value(bj::array{1}));
}

TEST(JsonParseSyntax, ErrorTextsNameTheProblem) {
  // Offsets count bytes from 0: in [1,] the bracket is byte 3. Text that simply stops has no
  // offending character, so its message gives none.
  const std::pair<const char*, const char*> cases[] = {
      {"[1,]", "invalid character ']' at offset 3"},
      {"{\"a\":1} x", "invalid character 'x' after top-level value at offset 8"},
      {"[1", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {"[\x01]", "invalid character '\\x01' at offset 1"},
  };
  for (const auto& [text, want] : cases) {
    const auto r = dj::parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().message.find(want), std::string::npos) << text << " -> " << r.error().message;
  }
}

TEST(JsonParseStrings, InvalidUTF8BecomesFFFDInValuesAndKeys) {
  const auto v =
      ok("{\"k\xff\":\"a\xC0\xAF"
         "b\",\"e\":\"\\u00e9\xC3\",\"ok\":\"caf\xC3\xA9\"}");
  const auto& o = v.get_object();
  ASSERT_EQ(o.size(), 3u);
  ASSERT_TRUE(o.contains("k" + kFFFD));
  // The overlong pair C0 AF gives two replacements, one for each byte, not one for the sequence.
  EXPECT_EQ(str(o.at("k" + kFFFD)), "a" + kFFFD + kFFFD + "b");
  EXPECT_EQ(str(o.at("e")), "\xC3\xA9" + kFFFD);  // escape, then a truncated sequence
  EXPECT_EQ(str(o.at("ok")), "caf\xC3\xA9");
  EXPECT_TRUE(dorivane::text::isValidUTF8(str(ok("[\"\xED\xA0\x80\"]").get_array()[0])));
}

TEST(JsonParseStrings, KeysThatRepairToTheSameNameAreDuplicates) {
  // FF and FE both become U+FFFD, and names are compared after that repair, so the second member
  // replaces the first.
  const auto v = ok("{\"\xff\":1,\"\xfe\":2}");
  ASSERT_EQ(v.get_object().size(), 1u);
  EXPECT_EQ(v.get_object().at(kFFFD), bj::value(2));
}

TEST(JsonParseStrings, LoneSurrogateEscapesReadAsFFFD) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("\ud800")", kFFFD},
      {R"("\uDBFFx")", kFFFD + "x"},
      {R"("\udc00")", kFFFD},
      {R"("\ud800\u0041")", kFFFD + "A"},
      {R"("\ud800\ud800\udc00")", kFFFD + "\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
      {R"("\\\ud800")", "\\" + kFFFD},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(str(ok(text)), want) << text;
  }
  const auto key = ok(R"({"\udfff":true})");
  EXPECT_TRUE(key.get_object().contains(kFFFD));
}

TEST(JsonParseStrings, LongStringsWithEscapesSurvive) {
  // Long enough for Boost to hand the text over in several parts.
  std::string body(20000, 'x');
  // The writer turns these newlines into escapes, so the reader has to join many pieces into one
  // string.
  for (std::size_t i = 0; i < body.size(); i += 97) body[i] = '\n';
  std::string text;
  dj::appendString(text, body, dj::Escape::HtmlSafe);
  EXPECT_EQ(str(ok(text)), body);
  // Dropping the opening quote and putting a quote and an FF byte in its place makes one long
  // string need both repair and unescaping.
  EXPECT_EQ(str(ok("\"\xff" + text.substr(1))), kFFFD + body);
}

TEST(JsonTypes, TypeNames) {
  // The name follows the value and not the stored kind: 7.0 and 1e300 are held as doubles but are
  // whole, so they count as integers.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean"},
      {"false", "boolean"},
      {"7", "integer"},
      {"-7", "integer"},
      {"7.0", "integer"},
      {"7e0", "integer"},
      {"1e300", "integer"},
      {"7.5", "number"},
      {"1e-7", "number"},
      {"18446744073709551615", "integer"},
      {"\"7\"", "string"},
      {"[]", "array"},
      {"{}", "object"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(dj::typeName(ok(text)), want) << text;
  // Beyond the double range a number is too large to have a fractional part;
  // checked as an integer, it then fails the decoding's range check.
  EXPECT_EQ(dj::typeName(ok("1e400")), "integer");
  EXPECT_EQ(dj::typeName(ok("-1e400")), "integer");
}

TEST(JsonTypes, AsDouble) {
  EXPECT_EQ(dj::asDouble(ok("-7")), -7.0);
  EXPECT_EQ(dj::asDouble(ok("18446744073709551615")), 18446744073709551615.0);
  EXPECT_EQ(dj::asDouble(ok("2.5")), 2.5);
}

TEST(JsonTypes, NumbersAsDoublesReachesEveryDepth) {
  // 9007199254740993 is 2^53 + 1, which no double holds, so the conversion in place rounds it to
  // 9007199254740992. The string "7" must stay a string.
  auto v = ok(R"({"a":[1,{"b":9007199254740993}],"c":18446744073709551615,"d":"7","e":-0.5,"f":[[[[-3]]]]})");
  EXPECT_EQ(dj::numbersAsDoubles(v), nullptr);
  const auto& o = v.get_object();
  EXPECT_TRUE(o.at("a").get_array()[0].is_double());
  EXPECT_EQ(o.at("a").get_array()[1].get_object().at("b").get_double(), 9007199254740992.0);
  EXPECT_TRUE(o.at("c").is_double());
  EXPECT_TRUE(o.at("d").is_string());
  std::string out;
  dj::appendSorted(out, v, dj::Escape::HtmlSafe);
  EXPECT_EQ(out, R"({"a":[1,{"b":9007199254740992}],"c":18446744073709552000,"d":"7","e":-0.5,"f":[[[[-3]]]]})");

  // A number at the top has no container around it, so the value passed in must itself be
  // replaced.
  bj::value scalar = 5;
  EXPECT_EQ(dj::numbersAsDoubles(scalar), nullptr);
  EXPECT_TRUE(scalar.is_double());
}

// A number beyond the double range is reported wherever it stands.
TEST(JsonTypes, NumbersAsDoublesFindsNumbersBeyondTheRange) {
  for (const char* text : {"1e400", R"({"a":-1e400})", R"({"a":[1,{"b":[2,1e999]}],"c":3})", R"([[[[1e309]]]])"}) {
    auto v = ok(text);
    // The result points into v, so v has to outlive its use.
    const bj::value* beyond = dj::numbersAsDoubles(v);
    ASSERT_NE(beyond, nullptr) << text;
    EXPECT_TRUE(std::isinf(beyond->get_double())) << text;
  }
  // The largest double passes, and numbers too small for a double are not reported: 1e-400 has
  // already been read as zero.
  auto v = ok(R"({"a":1.7976931348623157e308,"b":-4.9e-324,"c":1e-400})");
  EXPECT_EQ(dj::numbersAsDoubles(v), nullptr);
}

}  // namespace

namespace {

// Values of every size in one message's storage, built and copied on two
// threads at once: each keeps its own contents (the storage hands out no
// byte twice), and everything goes back when the last value does (the
// sanitizers see any byte freed wrongly or lost).
TEST(JsonMessageStorage, ValuesOfAnySizeOnTwoThreads) {
  const bj::storage_ptr sp = dj::messageStorage();
  auto build = [&](char c, std::vector<bj::value>& out) {
    // The checking loop below repeats this list and must keep the same sizes in the same order,
    // since it finds the values by position.
    for (std::size_t n : {1, 7, 15, 16, 40, 300, 5000, 3, 100000}) {
      bj::object o(sp);
      // The name has 1 to 50 letters, all a or all b, so it is never empty and can't clash with
      // "list"; each object therefore has exactly two members.
      o[std::string(n % 50 + 1, c)] = bj::string(std::string(n, c), sp);
      bj::array a(sp);
      for (std::size_t i = 0; i < n % 64; ++i) a.emplace_back(static_cast<std::int64_t>(i));
      o["list"] = std::move(a);
      out.emplace_back(std::move(o));
      out.push_back(bj::value(out.back()));  // a copy, in the same storage
    }
  };
  std::vector<bj::value> first, second;
  // Each thread fills a vector of its own, so the storage is the only thing both of them change.
  std::thread other([&] { build('b', second); });
  build('a', first);
  // The join must come before second is read, and a thread still joinable when destroyed would end
  // the program.
  other.join();
  for (const auto* values : {&first, &second}) {
    const char c = values == &first ? 'a' : 'b';
    // Runs over originals and copies alike: the values for the size at index i stand at 2i and 2i
    // + 1.
    std::size_t k = 0;
    for (std::size_t n : {1, 7, 15, 16, 40, 300, 5000, 3, 100000}) {
      for (int copy = 0; copy < 2; ++copy, ++k) {
        const auto& o = (*values)[k].as_object();
        ASSERT_EQ(o.size(), 2u);
        EXPECT_EQ(o.at(std::string(n % 50 + 1, c)).as_string(), std::string(n, c));
        EXPECT_EQ(o.at("list").as_array().size(), n % 64);
        EXPECT_TRUE(*(*values)[k].storage() == *sp);
      }
    }
  }
}

}  // namespace
