// The four lists: exact answers for the synthetic catalogue, byte order of the
// keys, paging by 1000 with opaque cursors, and refused cursors.
#include <algorithm>
#include <set>

#include "mcp_methods_harness.h"

namespace dorivane::mcp::testing {
namespace {

// Expected input schema text for both tools that take an id, delete_media and get_article. It is
// compared byte for byte, so the order type, properties, required, additionalProperties matters as
// much as the content.
constexpr const char* kIdSchema =
    R"({"type":"object","properties":{"id":{"type":"integer","description":"article id"}},"required":["id"],"additionalProperties":false})";

TEST(MethodsLists, ToolsInByteOrderWithAnnotations) {
  Harness h;
  h.initialize();
  // The schema of broken_tool is rendered here from its own record, so this test pins where that
  // text sits in the answer but not what it says. The other schemas are spelled out.
  const std::string tags = publishSchema(tagsRecord.schema());
  // The hints differ in how an unset one shows. get_article has no destructiveHint at all, while
  // list_authors writes it as false, and idempotentHint and readOnlyHint appear even when false.
  // delete_media goes without the annotations member. The description "List authors <all> & more."
  // keeps its markup characters plain, unlike the text of a tool result.
  const std::string want =
      std::string(R"({"ttlMs":0,"cacheScope":"public","tools":[)") +
      R"({"annotations":{"destructiveHint":true,"idempotentHint":false,"readOnlyHint":false},"description":"Always fails locally.","inputSchema":)" +
      tags + R"(,"name":"broken_tool"},)" + R"({"description":"Delete media.","inputSchema":)" + kIdSchema +
      R"(,"name":"delete_media"},)" +
      R"({"annotations":{"idempotentHint":false,"readOnlyHint":true},"description":"Get one article.","inputSchema":)" +
      kIdSchema + R"(,"name":"get_article"},)" +
      R"({"annotations":{"destructiveHint":false,"idempotentHint":true,"readOnlyHint":false},"description":"List authors <all> & more.","inputSchema":{"type":"object","additionalProperties":false},"name":"list_authors"}]})";
  EXPECT_EQ(h.call(req("tools/list")), want);
  // An empty cursor and null params are the first page too.
  EXPECT_EQ(h.call(req("tools/list", R"({"cursor":""})")), want);
  EXPECT_EQ(h.call(req("tools/list", "null")), want);
}

// Only openWorldHint and title are set. The answer still carries idempotentHint and readOnlyHint
// as false and leaves destructiveHint out. The empty description given to addTool yields no
// description member.
TEST(MethodsLists, AnnotationMembersWhenSet) {
  Harness h(false);
  auto a = std::make_shared<ToolAnnotations>();
  a->openWorldHint = false;
  a->title = "T <1>";
  h.server().addTool("t", "", a, emptyRecord, [](const CallContext&, const EmptyInput&, ToolReply r) {
    r(ToolResult{"", false});
  });
  h.initialize();
  EXPECT_EQ(
      h.call(req("tools/list")),
      R"({"ttlMs":0,"cacheScope":"public","tools":[{"annotations":{"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false,"title":"T <1>"},"inputSchema":{"type":"object","additionalProperties":false},"name":"t"}]})");
}

// An argument that is not required has no "required" member, as target_lang shows. The template
// list is an empty array even though this harness has tools, resources and prompts.
TEST(MethodsLists, ResourcesTemplatesAndPrompts) {
  Harness h;
  h.initialize();
  EXPECT_EQ(
      h.call(req("resources/list")),
      R"({"ttlMs":0,"cacheScope":"public","resources":[{"description":"The full Dorivane documentation served by the instance.","mimeType":"text/plain","name":"llms-full.txt","uri":"dorivane://docs/llms-full.txt"}]})");
  EXPECT_EQ(h.call(req("resources/templates/list")), R"({"ttlMs":0,"cacheScope":"public","resourceTemplates":[]})");
  EXPECT_EQ(
      h.call(req("prompts/list")),
      R"({"ttlMs":0,"cacheScope":"public","prompts":[)"
      R"({"arguments":[{"name":"site","description":"site key","required":true},{"name":"target_lang","description":"language tag"}],"description":"Translate the stories.","name":"migrate_to_localization"},)"
      R"({"arguments":[{"name":"topic","description":"what the article is about","required":true}],"description":"Draft an article.","name":"write_and_publish_article"}]})");
}

// With nothing registered each of these lists is written as [], not as null and not left out.
TEST(MethodsLists, EmptyCatalogueListsNothing) {
  Harness h(false);
  h.initialize();
  EXPECT_EQ(h.call(req("tools/list")), R"({"ttlMs":0,"cacheScope":"public","tools":[]})");
  EXPECT_EQ(h.call(req("prompts/list")), R"({"ttlMs":0,"cacheScope":"public","prompts":[]})");
  EXPECT_EQ(h.call(req("resources/list")), R"({"ttlMs":0,"cacheScope":"public","resources":[]})");
}

// Reads the names and the cursor out of a tools/list page.
struct Page {
  std::vector<std::string> names;
  std::optional<std::string> cursor;
};
// Reads successful pages only: an error answer starts with the word "error", which is not JSON, so
// the parse would throw. An absent nextCursor leaves cursor empty, which is how callers recognise
// the last page.
Page parsePage(const std::string& text) {
  Page p;
  auto v = boost::json::parse(text).as_object();
  EXPECT_EQ(boost::json::serialize(v.at("ttlMs")), "0");
  if (auto* c = v.if_contains("nextCursor")) p.cursor = std::string(c->as_string());
  for (const auto& t : v.at("tools").as_array()) p.names.emplace_back(t.at("name").as_string());
  return p;
}

TEST(MethodsLists, PagesOfAThousand) {
  Harness h(false);
  // Registered in an order unlike the byte order, with names that sort
  // differently as bytes and as numbers.
  std::vector<std::string> names;
  // Counts down so that registration order is nearly the reverse of numeric order. Byte order is
  // different again: "tool_10" comes before "tool_9". With the two names below there are 2502
  // tools.
  for (int i = 2499; i >= 0; --i) names.push_back("tool_" + std::to_string(i));
  names.push_back("Zeta");           // upper case sorts before lower case
  names.push_back("tool_\xc3\xa9");  // a byte above 0x7f sorts last
  for (const auto& n : names)
    h.server().addTool(n, "d", nullptr, emptyRecord, [](const CallContext&, const EmptyInput&, ToolReply r) {
      r(ToolResult{"", false});
    });
  h.initialize();

  std::vector<std::string> seen;
  std::vector<std::size_t> sizes;
  std::string params;
  // Three requests are enough for 2502 names. The bound of ten makes a cursor that never runs out
  // fail on the sizes below instead of looping forever.
  for (int guard = 0; guard < 10; ++guard) {
    auto text = h.call(req("tools/list", params));
    // Stops the test on a refused request, because parsePage would throw on that text.
    ASSERT_EQ(text.rfind("error", 0), std::string::npos) << text;
    auto page = parsePage(text);
    sizes.push_back(page.names.size());
    seen.insert(seen.end(), page.names.begin(), page.names.end());
    if (!page.cursor) break;
    // nextCursor comes between cacheScope and the items.
    EXPECT_NE(text.find(R"("cacheScope":"public","nextCursor":")"), std::string::npos);
    // The cursor is pasted between quotes without escaping. That works because base64 characters
    // need no escape in JSON.
    params = R"({"cursor":")" + *page.cursor + R"("})";
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 502}));
  auto sorted = names;
  // std::string compares its characters as unsigned bytes, so 0xc3 ranks above the ASCII digits
  // whether or not char is signed. That makes this sort a fair model of the wanted order.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(seen, sorted);
  EXPECT_EQ(seen.front(), "Zeta");
  EXPECT_EQ(seen.back(), "tool_\xc3\xa9");
}

TEST(MethodsLists, CursorNamesTheLastItem) {
  Harness h(false);
  // One more tool than a page holds. The zero padding makes byte order equal numeric order, so
  // t0000 to t0999 fill the first page and t1000 is left over.
  for (int i = 0; i < 1001; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "t%04d", i);
    h.server().addTool(name, "d", nullptr, emptyRecord, [](const CallContext&, const EmptyInput&, ToolReply r) {
      r(ToolResult{"", false});
    });
  }
  h.initialize();
  auto first = parsePage(h.call(req("tools/list")));
  ASSERT_TRUE(first.cursor);
  EXPECT_EQ(first.names.back(), "t0999");
  EXPECT_EQ(*first.cursor, "dDA5OTk=");  // base64 of "t0999"
  // The next page starts strictly after the key in the cursor, so t0999 is not repeated.
  auto rest = parsePage(h.call(req("tools/list", R"({"cursor":"dDA5OTk="})")));
  EXPECT_EQ(rest.names, std::vector<std::string>{"t1000"});
  EXPECT_FALSE(rest.cursor);
  // A cursor naming a key that is not registered continues after it.
  auto after = parsePage(h.call(req("tools/list", R"({"cursor":"dDA5OTlh"})")));  // "t0999a"
  EXPECT_EQ(after.names, std::vector<std::string>{"t1000"});
}

TEST(MethodsLists, BadCursorsAreRefused) {
  Harness h;
  h.initialize();
  // The template list is empty and still refuses these cursors, so the check does not depend on
  // there being anything to page through.
  for (const char* list : {"tools/list", "resources/list", "prompts/list", "resources/templates/list"}) {
    // In order: characters outside the base64 alphabet, missing padding, too much padding, and
    // padding in the middle. The last two are raw strings, so \n and \r reach the JSON as escapes
    // and become real line breaks inside an otherwise valid cursor for "t0999". A decoder that
    // skips line breaks would wrongly accept them.
    for (const char* cursor : {"!!!", "abc", "a===", "ab=c", R"(dDA5\nOTk=)", R"(dDA5OTk=\r\n)"}) {
      EXPECT_EQ(h.call(req(list, std::string(R"({"cursor":")") + cursor + R"("})")),
                R"(error {"code":-32602,"message":"invalid params"})")
          << list << " " << cursor;
    }
  }
  // A cursor of the wrong JSON type fails earlier, while the params are decoded. It therefore gets
  // the long message with method, params type and field, not the bare "invalid params" of an
  // undecodable cursor.
  EXPECT_EQ(
      h.call(req("tools/list", R"({"cursor":5})")),
      R"(error {"code":-32602,"message":"handling 'tools/list': invalid params: unmarshaling {\"cursor\":5} into ListToolsParams: field \"cursor\": cannot unmarshal number into a string"})");
}

}  // namespace
}  // namespace dorivane::mcp::testing
