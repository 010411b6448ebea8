// The published "inputSchema" of input records: member order, the schema of
// every value kind, omitted members, and HTML-safe escaping.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp/schema.h"
#include "mcp_schema_records.h"

namespace mcp = dorivane::mcp;

namespace {

using schema_test::articleIDInput;
using schema_test::articleIDRecord;
using schema_test::emptyInput;
using schema_test::emptyRecord;
using schema_test::kindsInput;
// Required fields at both ends and optional ones between them, so that
// "required" shows it keeps field order and skips.
const auto kindsRecord = schema_test::makeKindsRecord(mcp::Required, mcp::Required, mcp::Required);

// With a single field that is optional, this gives a record that has properties but nothing to
// require, a case the shared records do not cover.
struct optionalOnlyInput {
  std::string Site;
};
const auto optionalOnlyRecord = mcp::record<optionalOnlyInput>(
    "optionalOnlyInput", mcp::field("Site", "site", &optionalOnlyInput::Site, mcp::Optional, "site key"));

struct escapedInput {
  std::string Q;
};
// An ordinary literal, not a raw one: the description holds real quotes, one backslash and a real
// line break, besides the three characters that matter in HTML.
const auto escapedRecord = mcp::record<escapedInput>(
    "escapedInput", mcp::field("Q", "q", &escapedInput::Q, mcp::Required, "<&> and \"quotes\" \\ \n"));

TEST(PublishSchema, SharedRecordsExactText) {
  // A record without fields publishes neither "properties" nor "required", instead of empty ones.
  EXPECT_EQ(mcp::publishSchema(emptyRecord.schema()), R"({"type":"object","additionalProperties":false})");
  EXPECT_EQ(mcp::publishSchema(articleIDRecord.schema()),
            R"({"type":"object","properties":{"id":{"type":"integer","description":"article id"}},)"
            R"("required":["id"],"additionalProperties":false})");
}

TEST(PublishSchema, EveryKindInFieldOrder) {
  // Comparing text and not parsed values makes member order count, since JSON object equality
  // ignores it. The nullable kinds list "null" first in "type". "meta" is a plain "object"
  // although its C++ member is an optional. "required" names the first, eighth and tenth fields,
  // in field order.
  const std::string want = R"({"type":"object","properties":{)"
                           R"("count":{"type":"integer","description":"a count"},)"
                           R"("name":{"type":"string","description":"a name"},)"
                           R"("flag":{"type":"boolean","description":"a flag"},)"
                           R"("note":{"type":["null","string"],"description":"a note"},)"
                           R"("limit":{"type":["null","integer"],"description":"a limit"},)"
                           R"("draft":{"type":["null","boolean"],"description":"a draft mark"},)"
                           R"("ids":{"type":["null","array"],"items":{"type":"integer"},"description":"some ids"},)"
                           R"("tags":{"type":["null","array"],"items":{"type":"string"},"description":"some tags"},)"
                           R"("blocks":{"type":["null","array"],"items":{"type":"object","additionalProperties":true},)"
                           R"("description":"some blocks"},)"
                           R"("meta":{"type":"object","description":"free metadata","additionalProperties":true}},)"
                           R"("required":["count","tags","meta"],"additionalProperties":false})";
  EXPECT_EQ(mcp::publishSchema(kindsRecord.schema()), want);
}

TEST(PublishSchema, NoRequiredMemberWhenAllOptional) {
  // With no field required, the "required" member is left out and not written as an empty array.
  EXPECT_EQ(mcp::publishSchema(optionalOnlyRecord.schema()),
            R"({"type":"object","properties":{"site":{"type":"string","description":"site key"}},)"
            R"("additionalProperties":false})");
}

TEST(PublishSchema, DescriptionsAreHtmlSafe) {
  const std::string text = mcp::publishSchema(escapedRecord.schema());
  EXPECT_EQ(text, R"({"type":"object","properties":{"q":{"type":"string",)"
                  R"("description":"\u003c\u0026\u003e and \"quotes\" \\ \n"}},)"
                  R"("required":["q"],"additionalProperties":false})");
  // And it is valid JSON that reads back to the original description.
  auto v = boost::json::parse(text);
  // The parser undoes the escapes, so a client that reads the schema sees the description exactly
  // as the field declared it.
  EXPECT_EQ(v.at("properties").at("q").at("description").as_string(), "<&> and \"quotes\" \\ \n");
}

}  // namespace
