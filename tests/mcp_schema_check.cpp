// Argument checks against input records: the order of the checks (field
// types, then unknown keys, then missing keys), what each value kind accepts,
// and the exact message texts with their "validating ..." wrapping.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/parse.h"
#include "mcp/schema.h"
#include "mcp_schema_records.h"

namespace mcp = dorivane::mcp;

namespace {

using schema_test::articleIDInput;
using schema_test::articleIDRecord;
using schema_test::emptyInput;
using schema_test::emptyRecord;
using schema_test::kindsInput;
// "count" and "tags" are required: a required list still accepts null.
const auto kindsRecord = schema_test::makeKindsRecord(mcp::Required, mcp::Required, mcp::Optional);

// Opens the messages about the argument object as a whole, such as unknown or missing keys.
// Messages about a single field add their path after it.
const std::string root = "validating \"arguments\": validating root: ";

// For a wrong value in one field. prop("id") ends in "validating root: validating /properties/id:
// ", and the "type: ..." part follows.
std::string prop(const std::string& key) { return root + "validating /properties/" + key + ": "; }
// For a wrong element of a list. The list's own path comes first and then the path of its items,
// so the key appears twice. The position of the element is not part of the message: for "ids"
// given [1,2.5,"x"] only the value 2.5 tells which one failed, and the "x" after it is not
// reported.
std::string items(const std::string& key) { return prop(key) + "validating /properties/" + key + "/items: "; }

struct Case {
  // Becomes part of the GoogleTest test name, so it may hold only letters, digits and underscores
  // and must be unique within its suite.
  const char* name;
  // Points into a record at namespace scope and is not owned. The records have to outlive the test
  // run, not just the building of the table.
  const mcp::RecordSchema* schema;
  const char* arguments;  // a JSON object
  std::string want;       // the whole message; empty when the arguments pass
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Holds no state. It ties the Case type to the suite name that the tables below are instantiated
// for.
class CheckArguments : public testing::TestWithParam<Case> {};

TEST_P(CheckArguments, Message) {
  const Case& c = GetParam();
  // Malformed text in a table row makes this throw, so a typing mistake shows up as a failed test
  // and not as a wrong message.
  auto args = boost::json::parse(c.arguments);
  // get_object below requires an object, so the test stops here if a row holds any other kind of
  // value.
  ASSERT_TRUE(args.is_object());
  auto r = mcp::checkArguments(*c.schema, args.get_object());
  if (c.want.empty()) {
    // The error is read only while a failure message is being built, which is when r does hold an
    // error.
    EXPECT_TRUE(r.has_value()) << r.error().message;
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
    // The check gives its errors code 0, with the whole explanation in the message.
    EXPECT_EQ(r.error().code, 0);
  }
}

// One required integer, "id". The short names for the three schemas keep the rows of the tables
// readable.
const auto* const article = &articleIDRecord.schema();
// Has no fields, so any key at all is unexpected. That also makes it the schema for the quoting
// cases, where only the key matters.
const auto* const empty = &emptyRecord.schema();
// Has a field for each kind. note, limit, draft and the lists ids, tags and blocks accept null,
// while name, flag and meta refuse it. The message shows the difference: fields that accept null
// say want one of "null, string", the others want "string".
const auto* const kinds = &kindsRecord.schema();

// An integer is judged by its value and not by how it is written: 7.0 and 7e0 pass and 7.5 does
// not. The smallest signed 64-bit value passes too. Wrong values are printed with null as <nil>,
// arrays as [1 a <nil> []] and objects as map[...] with sorted keys. The last rows fix the order
// of the checks: {"x":1,"id":"7"} reports only the type of id, and {"ID":7} reports the unknown
// key but not the missing id.
INSTANTIATE_TEST_SUITE_P(
    ArticleID, CheckArguments,
    testing::Values(
        Case{"integer", article, R"({"id":7})", ""}, Case{"integerWrittenWithFraction", article, R"({"id":7.0})", ""},
        Case{"integerWrittenWithExponent", article, R"({"id":7e0})", ""},
        Case{"negativeAndLarge", article, R"({"id":-9223372036854775808})", ""},
        Case{"fraction", article, R"({"id":7.5})", prop("id") + "type: 7.5 has type \"number\", want \"integer\""},
        Case{"string", article, R"({"id":"7"})",
             "validating \"arguments\": validating root: validating /properties/id: type: 7 has type \"string\", want "
             "\"integer\""},
        Case{"null", article, R"({"id":null})", prop("id") + "type: <nil> has type \"null\", want \"integer\""},
        Case{"boolean", article, R"({"id":true})", prop("id") + "type: true has type \"boolean\", want \"integer\""},
        Case{"array", article, R"({"id":[1,"a",null,[]]})",
             prop("id") + "type: [1 a <nil> []] has type \"array\", want \"integer\""},
        Case{"objectKeysSorted", article, R"({"id":{"b":1.5,"a":"x","c":{}}})",
             prop("id") + "type: map[a:x b:1.5 c:map[]] has type \"object\", want \"integer\""},
        Case{"missing", article, R"({})", root + "required: missing properties: [\"id\"]"},
        Case{"keyDiffersInCase", article, R"({"ID":7})", root + "unexpected additional properties [\"ID\"]"},
        Case{"typeBeforeExtraKeys", article, R"({"x":1,"id":"7"})",
             prop("id") + "type: 7 has type \"string\", want \"integer\""},
        Case{"allExtraKeysNamed", article, R"({"id":1,"x":1,"y":2})",
             root + "unexpected additional properties [\"x\" \"y\"]"}),
    [](const auto& info) { return std::string(info.param.name); });

// A key counts as present even when its value is null, so {"x":null} is refused just like {"x":1}.
INSTANTIATE_TEST_SUITE_P(
    Empty, CheckArguments,
    testing::Values(Case{"noKeys", empty, R"({})", ""},
                    Case{"anyKey", empty, R"({"x":1})", root + "unexpected additional properties [\"x\"]"},
                    Case{"nullValuedKey", empty, R"({"x":null})", root + "unexpected additional properties [\"x\"]"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every kind: what it accepts and how a wrong value is reported.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CheckArguments,
    testing::Values(
        Case{"requiredOnly", kinds, R"({"count":1,"tags":[]})", ""},
        Case{"requiredListGivenNull", kinds, R"({"count":1,"tags":null})", ""},
        Case{"everyKindGiven", kinds,
             R"({"count":1,"name":"","flag":false,"note":"","limit":0,"draft":false,"ids":[1,2.0],"tags":["a"],)"
             R"("blocks":[{},{"a":[1,{"b":null}]}],"meta":{"k":"v"}})",
             ""},
        Case{"nullWhereAccepted", kinds,
             R"({"count":1,"note":null,"limit":null,"draft":null,"ids":null,"tags":null,"blocks":null})", ""},
        Case{"textGivenNull", kinds, R"({"count":1,"tags":[],"name":null})",
             prop("name") + "type: <nil> has type \"null\", want \"string\""},
        Case{"textGivenNumber", kinds, R"({"count":1,"tags":[],"name":12})",
             prop("name") + "type: 12 has type \"integer\", want \"string\""},
        Case{"booleanGivenNull", kinds, R"({"count":1,"tags":[],"flag":null})",
             prop("flag") + "type: <nil> has type \"null\", want \"boolean\""},
        Case{"booleanGivenText", kinds, R"({"count":1,"tags":[],"flag":"true"})",
             prop("flag") + "type: true has type \"string\", want \"boolean\""},
        Case{"textOrNullGivenNumber", kinds, R"({"count":1,"tags":[],"note":5})",
             prop("note") + "type: 5 has type \"integer\", want one of \"null, string\""},
        Case{"integerOrNullGivenFraction", kinds, R"({"count":1,"tags":[],"limit":1.25})",
             prop("limit") + "type: 1.25 has type \"number\", want one of \"null, integer\""},
        Case{"booleanOrNullGivenText", kinds, R"({"count":1,"tags":[],"draft":"yes"})",
             prop("draft") + "type: yes has type \"string\", want one of \"null, boolean\""},
        Case{"listGivenText", kinds, R"({"count":1,"tags":[],"ids":"1"})",
             prop("ids") + "type: 1 has type \"string\", want one of \"null, array\""},
        Case{"listGivenObject", kinds, R"({"count":1,"tags":{}})",
             prop("tags") + "type: map[] has type \"object\", want one of \"null, array\""},
        Case{"integerListWithText", kinds, R"({"count":1,"tags":[],"ids":["a"]})",
             items("ids") + "type: a has type \"string\", want \"integer\""},
        Case{"integerListFirstBadElement", kinds, R"({"count":1,"tags":[],"ids":[1,2.5,"x"]})",
             items("ids") + "type: 2.5 has type \"number\", want \"integer\""},
        Case{"integerListWithNull", kinds, R"({"count":1,"tags":[],"ids":[null]})",
             items("ids") + "type: <nil> has type \"null\", want \"integer\""},
        Case{"textListWithNumber", kinds, R"({"count":1,"tags":["a",1]})",
             items("tags") + "type: 1 has type \"integer\", want \"string\""},
        Case{"objectListWithArray", kinds, R"({"count":1,"tags":[],"blocks":[{},[1,2]]})",
             items("blocks") + "type: [1 2] has type \"array\", want \"object\""},
        Case{"objectGivenNull", kinds, R"({"count":1,"tags":[],"meta":null})",
             prop("meta") + "type: <nil> has type \"null\", want \"object\""},
        Case{"objectGivenArray", kinds, R"({"count":1,"tags":[],"meta":[]})",
             prop("meta") + "type: [] has type \"array\", want \"object\""},
        Case{"objectGivenEmpty", kinds, R"({"count":1,"tags":[],"meta":{}})", ""},
        // Missing keys are named in field order whatever order the object has.
        Case{"missingInFieldOrder", kinds, R"({"name":"x"})",
             root + "required: missing properties: [\"count\" \"tags\"]"},
        Case{"extraBeforeMissing", kinds, R"({"Count":1,"Tags":[]})",
             root + "unexpected additional properties [\"Count\" \"Tags\"]"},
        Case{"typeBeforeMissing", kinds, R"({"note":1})",
             prop("note") + "type: 1 has type \"integer\", want one of \"null, string\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys are quoted with backslash escapes; characters that do not print are
// escaped, others are kept.
INSTANTIATE_TEST_SUITE_P(Quoting, CheckArguments,
                         testing::Values(Case{"quoteAndBackslash", empty, R"({"a\"b\\c":1})",
                                              root + R"(unexpected additional properties ["a\"b\\c"])"},
                                         Case{"controlCharacters", empty, R"({"\n\t\u0001\u007f":1})",
                                              root + R"(unexpected additional properties ["\n\t\x01\x7f"])"},
                                         Case{"printableUnicodeKept", empty, R"({"caf\u00e9 \u65e5":1})",
                                              root + "unexpected additional properties [\"caf\xc3\xa9 \xe6\x97\xa5\"]"},
                                         Case{"unicodeSpaceAndFormat", empty, R"({"\u00a0\u2028\ufeff":1})",
                                              root + R"(unexpected additional properties ["\u00a0\u2028\ufeff"])"},
                                         Case{"htmlCharactersUnchanged", empty, R"({"<&>":1})",
                                              root + R"(unexpected additional properties ["<&>"])"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Field values in type messages are plain text: strings unquoted, even when
// they hold quotes or markup.
TEST(CheckArgumentsValueText, StringsAreNotQuoted) {
  // The parsed value is a "b" <c> with real quotes. It appears in the message exactly like that,
  // while an unknown key would be quoted and have its quotes escaped.
  auto args = boost::json::parse(R"({"id":"a \"b\" <c>"})");
  auto r = mcp::checkArguments(*article, args.get_object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, prop("id") + "type: a \"b\" <c> has type \"string\", want \"integer\"");
}

TEST(CheckArgumentsValueText, LargeIntegersShownAsTheirDouble) {
  // The number goes into a text field so that it is refused and has to be printed. 2^53 + 1 is not
  // representable as a double and appears as 9007199254740992, still named an integer. count and
  // tags are given so that the rest of the object is valid.
  auto args = boost::json::parse(R"({"name":9007199254740993,"count":1,"tags":[]})");
  auto r = mcp::checkArguments(*kinds, args.get_object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, prop("name") + "type: 9007199254740992 has type \"integer\", want \"string\"");
}

// A number beyond the double range has no fractional part: an integer field
// takes it (the decoding then refuses it by range), any other kind names it
// by its held value, never as null.
TEST(CheckArgumentsValueText, NumbersBeyondTheDoubleRange) {
  // The cases have no names, so the arguments are added to the failure output instead.
  struct {
    const mcp::RecordSchema* schema;
    const char* arguments;
    // The largest double is about 1.8e308, so 1e400 is held as infinity and printed as +Inf or
    // -Inf. An empty text again means that the check passes, as the id field does for both signs.
    // The [1e999] row checks that the value is also named properly inside a printed array.
    std::string want;
  } cases[] = {
      {article, R"({"id":1e400})", ""},
      {article, R"({"id":-1e400})", ""},
      {kinds, R"({"name":1e400,"count":1,"tags":[]})",
       prop("name") + "type: +Inf has type \"integer\", want \"string\""},
      {kinds, R"({"count":1,"tags":[-1e400]})", items("tags") + "type: -Inf has type \"integer\", want \"string\""},
      {kinds, R"({"count":1,"tags":[],"meta":[1e999]})",
       prop("meta") + "type: [+Inf] has type \"array\", want \"object\""},
  };
  for (const auto& c : cases) {
    // Read with the project's own parser, not the Boost one used above. Its result has to be
    // tested before use, so both the parse and the object kind are asserted before get_object.
    auto args = dorivane::json::parse(c.arguments);
    ASSERT_TRUE(args && args->is_object()) << c.arguments;
    auto r = mcp::checkArguments(*c.schema, args->get_object());
    // Passing cases are checked apart, because there the error may be read only if the check
    // failed. For the others "<passed>" takes the place of the message when no error came back, so
    // a wrongly accepted argument shows up as a plain text mismatch instead of a read of an error
    // that is not there.
    if (c.want.empty())
      EXPECT_TRUE(r) << c.arguments << ": " << r.error().message;
    else
      EXPECT_EQ(r ? std::string("<passed>") : r.error().message, c.want) << c.arguments;
  }
}

}  // namespace
