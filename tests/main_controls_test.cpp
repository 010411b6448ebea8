// The operator controls DORIVANE_READ_ONLY and DORIVANE_TOOLS through the real
// binary: what the handshake, tools/list and prompts/list show for each
// environment and switch, the fatal starts for the values that are refused,
// and a read-only server that refuses a write as an unknown tool while it
// still serves a read.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "main_support.h"
#include "support/fake_instance.h"

namespace {

namespace json = boost::json;
using testing_support::FakeInstance;
using testing_support::Process;

// A start that succeeds must leave standard error empty, so the server printing this key there
// would fail the table.
constexpr const char* kKey = "key-that-never-shows-c41d";

using Names = std::vector<std::string>;

// The catalogue in registration order, the order of the valid names in the
// fatal messages.
const Names kCatalogue = {
    "list_articles",
    "get_article",
    "create_article",
    "update_article",
    "update_article_body",
    "publish_article",
    "unpublish_article",
    "schedule_article",
    "cancel_article_schedule",
    "retry_article_schedule",
    "schedule_story",
    "check_seo",
    "list_authors",
    "get_site_languages",
    "create_translation",
    "move_story",
    "list_media",
    "upload_media",
    "list_sites",
    "get_sitemap",
    "lookup_public_article",
    "resolve_public_story",
    "list_content_types",
    "get_content_type",
    "create_content_type",
    "update_content_type",
    "list_entries",
    "get_entry",
    "create_entry",
    "update_entry",
};
// The order matters: with -allow-destructive the fatal message lists these names after the whole
// catalogue, exactly as written here.
const Names kDeleting = {"delete_content_type", "delete_entry", "delete_article", "delete_media", "delete_story"};
// Kept in the catalogue's order, because the fatal messages of a read-only server join this list
// unsorted. The table sorts a copy for the tools/list comparison.
const Names kReadOnly = {"list_articles",        "get_article",        "check_seo",
                         "list_authors",         "get_site_languages", "list_media",
                         "list_sites",           "get_sitemap",        "lookup_public_article",
                         "resolve_public_story", "list_content_types", "get_content_type",
                         "list_entries",         "get_entry"};
// Compared without sorting, so this must stay in the order prompts/list gives.
const Names kPrompts = {"migrate_to_localization", "write_and_publish_article"};

// Takes a copy, so the constants keep registration order for the fatal messages, while tools/list
// is expected in alphabetical order. A chosen set of upload_media, get_article and list_sites is
// thus expected as get_article, list_sites, upload_media.
Names sorted(Names n) {
  std::sort(n.begin(), n.end());
  return n;
}
Names plus(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The separator is left out only while the result is still empty, so two names give "get_entry,
// list_sites" with nothing before or after.
std::string joined(const Names& n) {
  std::string s;
  for (const auto& x : n) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// Ends just before the refused value. A row appends it in quotes with its blanks kept, so " 1" is
// told with its leading space.
const std::string kBadReadOnly =
    "DORIVANE_READ_ONLY must be 1 or true (read-only) or 0, false or empty (off), in any case; not ";
const std::string kContradiction =
    "DORIVANE_READ_ONLY and -allow-destructive contradict each other: a read-only server offers no deleting tools";
// A row appends the refused names in the order they were written, each with its reason, and then
// the valid names for that row's mode.
const std::string kBadTools = "DORIVANE_TOOLS names tools this server cannot offer: ";

// Rows fill this by position, so moving a field changes the meaning of the table. A fatal row must
// write empty lists for the tools and prompts to reach the message, and an empty message marks a
// start that must succeed.
struct Case {
  std::optional<std::string> readOnly;  // DORIVANE_READ_ONLY; nullopt: unset
  // Unset and empty differ here: unset offers every tool the mode allows, while empty or blank
  // offers none. For DORIVANE_READ_ONLY both mean off.
  std::optional<std::string> tools;     // DORIVANE_TOOLS; nullopt: unset
  std::vector<std::string> args;
  // For a start that succeeds: the names tools/list and prompts/list give,
  // in their order.
  Names toolNames = {};
  Names promptNames = {};
  // For a fatal start: the message of the fatal line (status 1).
  std::string fatal = {};
};

// Parts stay empty when an answer does not arrive. A lost handshake still fails every successful
// row, since the expected capabilities always hold logging and resources.
struct Listing {
  Names tools, prompts;
  std::vector<std::string> capabilities;
};

// An answer with an error in place of the result throws at the lookup, so it cannot pass for an
// empty list.
Names namesOf(const json::value& answer, const char* member) {
  Names n;
  for (const auto& item : answer.at("result").at(member).as_array())
    n.push_back(json::value_to<std::string>(item.at("name")));
  return n;
}

// Needs a fresh process, as it performs the handshake itself. It leaves the input open, and the
// caller closes it to end the server.
Listing listing(Process& p) {
  Listing l;
  p.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
          R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
          "\n");
  auto init = p.readJSON();
  if (!init) return l;
  // A Boost.JSON object iterates in the order its members were parsed, so this records the order
  // the server sent, which the table compares as well.
  for (const auto& [k, v] : init->at("result").at("capabilities").as_object()) l.capabilities.emplace_back(k);
  p.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
          "\n"
          R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
          "\n"
          R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})"
          "\n");
  // Three messages went out but only two answers come back, as a notification gets none. Matching
  // by id lets the two arrive in either order.
  for (int i = 0; i < 2; ++i) {
    auto answer = p.readJSON();
    if (!answer) break;
    if (answer->at("id") == 1) l.tools = namesOf(*answer, "tools");
    if (answer->at("id") == 2) l.prompts = namesOf(*answer, "prompts");
  }
  return l;
}

TEST(Controls, Table) {
  const auto all = sorted(kCatalogue);
  const auto everything = sorted(plus(kCatalogue, kDeleting));
  const auto readOnly = sorted(kReadOnly);
  const Case cases[] = {
      // Unset, off, and the switch alone: as without controls.
      {std::nullopt, std::nullopt, {}, all, kPrompts},
      {std::nullopt, std::nullopt, {"-allow-destructive"}, everything, kPrompts},
      {"", std::nullopt, {}, all, kPrompts},
      {"0", std::nullopt, {}, all, kPrompts},
      {"false", std::nullopt, {"-allow-destructive"}, everything, kPrompts},
      {"FaLsE", std::nullopt, {}, all, kPrompts},
      // Read-only, in any case: the read-only tools and no prompt.
      {"1", std::nullopt, {}, readOnly, {}},
      {"true", std::nullopt, {}, readOnly, {}},
      {"TRUE", std::nullopt, {}, readOnly, {}},
      {"tRuE", std::nullopt, {"-allow-destructive=false"}, readOnly, {}},
      // Values that are refused.
      {"yes", std::nullopt, {}, {}, {}, kBadReadOnly + "\"yes\""},
      {" 1", std::nullopt, {}, {}, {}, kBadReadOnly + "\" 1\""},
      {"2", std::nullopt, {}, {}, {}, kBadReadOnly + "\"2\""},
      {"1", std::nullopt, {"-allow-destructive"}, {}, {}, kContradiction},
      {"true", "get_article", {"--allow-destructive"}, {}, {}, kContradiction},
      // A chosen set, white space around names ignored, in the catalogue's
      // order whatever the order written; duplicates are harmless.
      {std::nullopt, "get_article", {}, {"get_article"}, kPrompts},
      {std::nullopt,
       " upload_media ,\tget_article,list_sites,get_article ",
       {},
       {"get_article", "list_sites", "upload_media"},
       kPrompts},
      {std::nullopt, "delete_story,get_entry", {"-allow-destructive"}, {"delete_story", "get_entry"}, kPrompts},
      {"1", "get_entry,list_sites", {}, {"get_entry", "list_sites"}, {}},
      {"0", "create_article", {}, {"create_article"}, kPrompts},
      // Set but blank: no tools, the prompts stay.
      {std::nullopt, "", {}, {}, kPrompts},
      {std::nullopt, " \t ", {}, {}, kPrompts},
      {"1", "", {}, {}, {}},
      // Names that are refused, each told once with its reason.
      {std::nullopt,
       "get_article,nope",
       {},
       {},
       {},
       kBadTools + "\"nope\" (no such tool); valid names: " + joined(kCatalogue)},
      {std::nullopt,
       "delete_article, nope ,delete_article",
       {},
       {},
       {},
       kBadTools +
           "\"delete_article\" (a deleting tool: needs -allow-destructive), \"nope\" (no such tool); "
           "valid names: " +
           joined(kCatalogue)},
      {std::nullopt,
       "get_article,",
       {"-allow-destructive"},
       {},
       {},
       kBadTools + "\"\" (no such tool); valid names: " + joined(plus(kCatalogue, kDeleting))},
      {"true",
       "get_article,create_article,Get_Article",
       {},
       {},
       {},
       kBadTools +
           "\"create_article\" (not read-only, and DORIVANE_READ_ONLY is on), \"Get_Article\" (no such "
           "tool); valid names: " +
           joined(kReadOnly)},
      {"1",
       "delete_media",
       {},
       {},
       {},
       kBadTools + "\"delete_media\" (a deleting tool: needs -allow-destructive); valid names: " + joined(kReadOnly)},
  };
  // Each row starts its own process, because the controls under test are given through the
  // environment and the arguments at start.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "DORIVANE_READ_ONLY=" << c.readOnly.value_or("(unset)")
                                    << " DORIVANE_TOOLS=" << c.tools.value_or("(unset)") << " args=" << c.args.size());
    // No row calls a tool, so the table needs no instance behind this address.
    main_test::Env env = {{"DORIVANE_URL", "http://127.0.0.1:1"},
                          {"DORIVANE_API_KEY", kKey},
                          {"DORIVANE_READ_ONLY", c.readOnly},
                          {"DORIVANE_TOOLS", c.tools}};
    std::vector<std::string> argv{DORIVANE_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv, env);
    if (!c.fatal.empty()) {
      // Closing the input first means a server that started after all meets the end of its input
      // and exits with status 0, which the check for 1 then reports.
      p.closeInput();
      EXPECT_EQ(p.readRest(), "");
      EXPECT_EQ(p.wait(), 1);
      const std::string err = p.stderrText();
      EXPECT_TRUE(main_test::isFatalLine(err, c.fatal)) << err;
      continue;
    }
    const Listing l = listing(p);
    p.closeInput();
    // The listing has already taken the three answers, so anything left on standard output is a
    // message nobody asked for.
    EXPECT_EQ(p.readRest(), "");
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.stderrText(), "");
    EXPECT_EQ(l.tools, c.toolNames);
    EXPECT_EQ(l.prompts, c.promptNames);
    // The capabilities follow what was registered; the resource always is.
    std::vector<std::string> caps = {"logging"};
    // The expected order is alphabetical. Read-only with a blank DORIVANE_TOOLS leaves just
    // logging and resources; a blank DORIVANE_TOOLS alone adds prompts between them.
    if (!c.promptNames.empty()) caps.emplace_back("prompts");
    caps.emplace_back("resources");
    if (!c.toolNames.empty()) caps.emplace_back("tools");
    EXPECT_EQ(l.capabilities, caps);
  }
}

// A read-only server answers a write as a tool it does not have, sending
// nothing to the instance, and still serves a read against it.
TEST(Controls, ReadOnlyRefusesWritesAndServesReads) {
  // Declared before the process, which needs its address at start, and so destroyed after it.
  FakeInstance inst;
  // Every request gets this same body, so the answer alone does not prove which article was asked
  // for; the recorded method and target are checked below.
  inst.respond([](const testing_support::Recorded&) {
    testing_support::Reply r;
    r.body = R"({"id":7,"title":"Hello"})";
    return r;
  });
  Process p({DORIVANE_BINARY}, {{"DORIVANE_URL", inst.url()},
                                {"DORIVANE_API_KEY", kKey},
                                {"DORIVANE_READ_ONLY", "true"},
                                {"DORIVANE_TOOLS", std::nullopt}});
  ASSERT_TRUE(p.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                      "\n"));
  // Takes the handshake's answer off the stream, so that the next one read belongs to the tool
  // call.
  ASSERT_TRUE(p.readJSON().has_value());
  ASSERT_TRUE(p.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                      "\n"
                      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_article",)"
                      R"("arguments":{"title":"t","body":"b"}}})"
                      "\n"));
  auto refused = p.readJSON();
  ASSERT_TRUE(refused.has_value());
  // The refusal is a JSON-RPC error, not a tool result marked as failed. Comparing the serialized
  // text also fixes the order of the members.
  EXPECT_EQ(json::serialize(*refused),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown tool \"create_article\""}})");
  // Must be checked before the read below, which adds a request of its own.
  EXPECT_TRUE(inst.requests().empty());

  ASSERT_TRUE(p.write(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_article",)"
                      R"("arguments":{"id":7}}})"
                      "\n"));
  auto served = p.readJSON();
  ASSERT_TRUE(served.has_value());
  // The instance's JSON is passed on as a text string, hence the escaped quotes within it.
  EXPECT_EQ(
      json::serialize(*served),
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"id\":7,\"title\":\"Hello\"}"}]}})");
  // Stops the test on a wrong count, since the next lines index the first request. Exactly one
  // also shows that the read was sent once and the refused write not at all.
  ASSERT_EQ(inst.requests().size(), 1u);
  EXPECT_EQ(inst.requests()[0].method, "GET");
  EXPECT_EQ(inst.requests()[0].target, "/v1/article/7");
  p.closeInput();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.stderrText(), "");
}

}  // namespace
