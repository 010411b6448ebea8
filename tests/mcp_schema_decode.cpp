// Decoding checked arguments into typed input records: what each value kind
// becomes when given, null or left out; integers through double precision;
// free-form objects with their numbers as doubles.
#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "mcp/schema.h"
#include "mcp_schema_records.h"

namespace mcp = dorivane::mcp;

namespace {

using schema_test::articleIDInput;
using schema_test::articleIDRecord;
using schema_test::kindsInput;
// Takes JSON argument texts through parsing, the schema check and decoding, then reads the
// resulting struct field by field. Its record of all value kinds has the three selectable fields
// optional, so an argument object can name just the fields a test needs. Accepted input mostly
// goes through checkAndDecode, which stops at the first step that fails. The out-of-range tests
// call decode themselves, because there decoding has to fail. The records are const and shared
// between tests, while parsed values and results belong to one test.
const auto kindsRecord = schema_test::makeKindsRecord(mcp::Optional, mcp::Optional, mcp::Optional);

// The path of a tools/call: check, then decode. A failed check is a test
// failure here; these tests are about what the handler receives.
template <class Rec>
dorivane::Result<Rec> checkAndDecode(const mcp::Record<Rec>& rec, const char* text) {
  auto v = boost::json::parse(text);
  if (auto r = mcp::checkArguments(rec.schema(), v.as_object()); !r) {
    // ADD_FAILURE marks the test as failed but does not leave the function, which an ASSERT macro
    // could not do here because it needs a void return. The error still goes back, so the caller's
    // ASSERT_TRUE(r) ends the test before it reads a missing record.
    ADD_FAILURE() << "check failed: " << r.error().message;
    return std::unexpected(r.error());
  }
  return rec.decode(v.as_object());
}

TEST(DecodeRecord, LeftOutFieldsKeepTheirZeroValues) {
  auto r = checkAndDecode(kindsRecord, "{}");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Count, 0);
  EXPECT_EQ(r->Name, "");
  EXPECT_FALSE(r->Flag);
  // From here on the fields are optionals, so EXPECT_FALSE asks whether a value is present. For
  // Flag above, a plain bool, it asks for the value itself.
  EXPECT_FALSE(r->Note);
  EXPECT_FALSE(r->Limit);
  EXPECT_FALSE(r->Draft);
  EXPECT_FALSE(r->IDs);
  EXPECT_FALSE(r->Tags);
  EXPECT_FALSE(r->Blocks);
  EXPECT_FALSE(r->Meta);
}

TEST(DecodeRecord, NullLeavesNullableKindsNotGiven) {
  // "meta" is not in this list: its published type is plain "object", while these six also admit
  // "null". "count" is not nullable either, and a null there is a decode error.
  auto r =
      checkAndDecode(kindsRecord, R"({"note":null,"limit":null,"draft":null,"ids":null,"tags":null,"blocks":null})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->Note);
  EXPECT_FALSE(r->Limit);
  EXPECT_FALSE(r->Draft);
  EXPECT_FALSE(r->IDs);
  EXPECT_FALSE(r->Tags);
  EXPECT_FALSE(r->Blocks);
}

// Zero-like values of the nullable kinds are present values, not "not given".
TEST(DecodeRecord, ZeroValuesOfNullableKindsArePresent) {
  auto r =
      checkAndDecode(kindsRecord, R"({"note":"","limit":0,"draft":false,"ids":[],"tags":[],"blocks":[],"meta":{}})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->Note);
  EXPECT_EQ(*r->Note, "");
  ASSERT_TRUE(r->Limit);
  EXPECT_EQ(*r->Limit, 0);
  ASSERT_TRUE(r->Draft);
  // Draft needs both steps: the line above proves that a value is present, and this one that the
  // value is false. Testing only the optional would not tell false from left out.
  EXPECT_FALSE(*r->Draft);
  ASSERT_TRUE(r->IDs);
  EXPECT_TRUE(r->IDs->empty());
  ASSERT_TRUE(r->Tags);
  EXPECT_TRUE(r->Tags->empty());
  ASSERT_TRUE(r->Blocks);
  EXPECT_TRUE(r->Blocks->empty());
  ASSERT_TRUE(r->Meta);
  EXPECT_TRUE(r->Meta->empty());
}

TEST(DecodeRecord, EveryKindGiven) {
  auto r = checkAndDecode(kindsRecord,
                          R"({"count":-3,"name":"caf\u00e9 <b>","flag":true,"note":"n","limit":7.0,"draft":true,)"
                          R"("ids":[1,2e0,-3],"tags":["a","b"],"blocks":[{"type":"p","n":1},{}],)"
                          R"("meta":{"k":"v","list":[1,true,null]}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Count, -3);
  EXPECT_EQ(r->Name, "caf\xc3\xa9 <b>");
  EXPECT_TRUE(r->Flag);
  EXPECT_EQ(r->Note, std::optional<std::string>("n"));
  EXPECT_EQ(r->Limit, std::optional<int64_t>(7));
  EXPECT_EQ(r->Draft, std::optional<bool>(true));
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(r->IDs, (std::optional<std::vector<int64_t>>({1, 2, -3})));
  EXPECT_EQ(r->Tags, (std::optional<std::vector<std::string>>({"a", "b"})));
  ASSERT_TRUE(r->Blocks);
  ASSERT_EQ(r->Blocks->size(), 2u);
  EXPECT_EQ((*r->Blocks)[0].at("type"), "p");
  // An empty object in the list keeps its place as an element.
  EXPECT_TRUE((*r->Blocks)[1].empty());
  ASSERT_TRUE(r->Meta);
  EXPECT_EQ(r->Meta->at("k"), "v");
  EXPECT_EQ(r->Meta->at("list").as_array().size(), 3u);
}

// Free-form members hold every number as a double, at any depth.
TEST(DecodeRecord, ObjectNumbersBecomeDoubles) {
  // "big" is 2^53 + 1. Doubles from 2^53 to 2^54 lie 2 apart, so it falls midway between two of
  // them and rounds to the even one, 9007199254740992.
  auto r = checkAndDecode(kindsRecord,
                          R"({"meta":{"n":7,"big":9007199254740993,"deep":[1,{"x":-2}]},"blocks":[{"n":3,"f":1.5}]})");
  ASSERT_TRUE(r) << r.error().message;
  const auto& meta = *r->Meta;
  // The kind is asserted first because get_double requires a value that already holds a double and
  // does not convert an integer.
  ASSERT_TRUE(meta.at("n").is_double());
  EXPECT_EQ(meta.at("n").get_double(), 7.0);
  ASSERT_TRUE(meta.at("big").is_double());
  EXPECT_EQ(meta.at("big").get_double(), 9007199254740992.0);
  const auto& deep = meta.at("deep").as_array();
  EXPECT_TRUE(deep[0].is_double());
  EXPECT_TRUE(deep[1].as_object().at("x").is_double());
  const auto& block = (*r->Blocks)[0];
  EXPECT_TRUE(block.at("n").is_double());
  EXPECT_EQ(block.at("f").get_double(), 1.5);
}

// The record owns its free-form values: they outlive the argument object and
// the memory resource it was read into.
TEST(DecodeRecord, ObjectsOutliveTheArguments) {
  // Declared outside the block so that it lives on after the arena has been destroyed.
  std::optional<kindsInput> rec;
  {
    // Must be declared before v, which holds memory from it: locals are destroyed in reverse
    // order, so v goes first.
    boost::json::monotonic_resource arena;
    auto v = boost::json::parse(
        R"({"meta":{"title":"a long enough text to need its own allocation"},"blocks":[{"k":"another long text here"}]})",
        &arena);
    auto r = kindsRecord.decode(v.as_object());
    ASSERT_TRUE(r) << r.error().message;
    // Moving a Boost.JSON value keeps its memory resource. Had decode left the values on the
    // arena, this move would carry that over and the reads below would touch freed memory.
    rec = std::move(*r);
  }
  EXPECT_EQ(rec->Meta->at("title"), "a long enough text to need its own allocation");
  EXPECT_EQ((*rec->Blocks)[0].at("k"), "another long text here");
  // Inserting allocates through the object's own resource, so this covers writing as well as
  // reading.
  rec->Meta->emplace("added", "a value written after the arena is gone");
}

struct IntegerCase {
  const char* arguments;
  int64_t want;
};

class DecodeIntegerValue : public testing::TestWithParam<IntegerCase> {};

TEST_P(DecodeIntegerValue, GoesThroughDoublePrecision) {
  auto r = checkAndDecode(articleIDRecord, GetParam().arguments);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ID, GetParam().want);
}

// Between 2^56 and 2^57 doubles lie 16 apart, so 123456789012345678 becomes 123456789012345680,
// the nearest multiple of 16. The smallest int64, -2^63, is a power of two, hence exact as a
// double and still in range.
INSTANTIATE_TEST_SUITE_P(
    Values, DecodeIntegerValue,
    testing::Values(IntegerCase{R"({"id":7})", 7}, IntegerCase{R"({"id":7.0})", 7}, IntegerCase{R"({"id":7e0})", 7},
                    IntegerCase{R"({"id":-0.0})", 0}, IntegerCase{R"({"id":9007199254740992})", 9007199254740992},
                    IntegerCase{R"({"id":9007199254740993})", 9007199254740992},
                    IntegerCase{R"({"id":-9007199254740993})", -9007199254740992},
                    IntegerCase{R"({"id":123456789012345678})", 123456789012345680},
                    IntegerCase{R"({"id":1e18})", 1000000000000000000},
                    IntegerCase{R"({"id":-9223372036854775808})", std::numeric_limits<int64_t>::min()}));

class DecodeIntegerOutOfRange : public testing::TestWithParam<const char*> {};

// Out of range once held as a double: this includes 2^63-1, which rounds up
// to 2^63.
TEST_P(DecodeIntegerOutOfRange, FailsNamingRecordKeyAndValue) {
  auto v = boost::json::parse(GetParam());
  // The check has to accept these values: the schema asks for an integer and sets no range, so the
  // limit shows up only in decode.
  ASSERT_TRUE(mcp::checkArguments(articleIDRecord.schema(), v.as_object()));
  auto r = articleIDRecord.decode(v.as_object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 0);
  EXPECT_NE(r.error().message.find("articleIDInput.id"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("number"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find("validating"), std::string::npos) << r.error().message;
}

// The texts reach decode as different JSON number kinds: 9223372036854775807 is parsed as int64,
// 9223372036854775808 as uint64 and 1e19 as double. All of them must end in the same error.
INSTANTIATE_TEST_SUITE_P(Values, DecodeIntegerOutOfRange,
                         testing::Values(R"({"id":1e19})", R"({"id":10000000000000000000})", R"({"id":-1e19})",
                                         R"({"id":9223372036854775807})", R"({"id":9223372036854775808})",
                                         R"({"id":1e300})"));

TEST(DecodeInteger, MessageShowsTheValue) {
  auto v = boost::json::parse(R"({"id":1e19})");
  auto r = articleIDRecord.decode(v.as_object());
  ASSERT_FALSE(r);
  // The value appears in full digits although the input wrote 1e19, and the field goes by its JSON
  // key "id", not by the member name ID.
  EXPECT_EQ(r.error().message,
            "json: cannot unmarshal number 10000000000000000000 into field articleIDInput.id of type int64");
}

TEST(DecodeInteger, ListElementOutOfRangeFails) {
  // The first element is fine, so one bad element is enough to fail the whole list.
  auto v = boost::json::parse(R"({"ids":[1,1e19]})");
  ASSERT_TRUE(mcp::checkArguments(kindsRecord.schema(), v.as_object()));
  auto r = kindsRecord.decode(v.as_object());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("kindsInput.ids"), std::string::npos) << r.error().message;
}

TEST(DecodeInteger, IntegerOrNullOutOfRangeFails) {
  // -1e19 lies below -2^63, about -9.22e18. A nullable field must report this and not fall back to
  // "not given".
  auto v = boost::json::parse(R"({"limit":-1e19})");
  ASSERT_TRUE(mcp::checkArguments(kindsRecord.schema(), v.as_object()));
  auto r = kindsRecord.decode(v.as_object());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("kindsInput.limit"), std::string::npos) << r.error().message;
}

// decode is meant for checked arguments; handed unchecked ones it still gives
// an error instead of throwing.
TEST(DecodeRecord, UncheckedWrongTypesGiveErrors) {
  // Nothing is converted to fit: 5 does not become "5", nor "7" a number, and an empty array does
  // not pass for an empty object or the reverse.
  for (const char* text : {R"({"name":5})", R"({"flag":"x"})", R"({"count":"7"})", R"({"tags":[1]})",
                           R"({"blocks":[1]})", R"({"meta":[]})", R"({"ids":{}})", R"({"count":null})"}) {
    auto v = boost::json::parse(text);
    auto r = kindsRecord.decode(v.as_object());
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message.find("kindsInput."), std::string::npos) << text << ": " << r.error().message;
  }
}

}  // namespace
