// The handshake and the steps every request passes: version negotiation,
// derived capabilities, the refusal before initialize, method lookup, kind
// check, params rules, and the methods that only answer {} or refuse.
#include "mcp_methods_harness.h"

namespace dorivane::mcp::testing {
namespace {

// Each test builds a Harness, sends it raw JSON-RPC texts and compares the rendered answer, mostly
// as a whole string, so key order, escaping and wording are all pinned. The table-driven tests
// build a new Harness for each row, because the session state lives in the Harness and an
// initialize in one row would change the next. Rows that need an open session call h.initialize()
// first; the others probe what happens without one. Tests that look at the stored session lock
// h.state.mu after their calls have returned.
constexpr const char* kCaps =
    R"({"logging":{},"prompts":{"listChanged":true},"resources":{"listChanged":true},"tools":{"listChanged":true}})";

// Builds the full answer expected from a Harness with the catalogue; only the version varies. The
// instructions and server info repeat what the Harness constructor passes to its Server, so a
// change there must be made here too. The characters <, > and & are expected unescaped.
std::string initAnswer(std::string_view version) {
  return std::string(R"({"capabilities":)") + kCaps + R"(,"instructions":"Use <tools> & read the docs.",)" +
         R"("protocolVersion":")" + std::string(version) +
         R"(","serverInfo":{"name":"dorivane","version":"v3.10.4-beta"}})";
}

// A listed version is echoed back, while an unlisted, absent or null one falls back to 2025-11-25
// instead of failing. For example, asking for 2025-01-01 still opens the session, with 2025-11-25
// stored.
TEST(MethodsHandshake, NegotiatesVersion) {
  struct Case {
    const char* params;
    const char* want;
  } cases[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2026-07-28"})", "2025-11-25"},  // the dated version is not negotiated
      {R"({"protocolVersion":"2025-01-01"})", "2025-11-25"},  // not in the list
      {R"({})", "2025-11-25"},                                // none asked
      {R"({"protocolVersion":null})", "2025-11-25"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto o = h.send(req("initialize", c.params));
    EXPECT_EQ(o.mode, Mode::Ordered) << c.params;
    ASSERT_TRUE(o.answered()) << c.params;
    EXPECT_EQ(o.text(), initAnswer(c.want)) << c.params;
    // Declared after h, so the lock is released before the Harness and its mutex are destroyed at
    // the end of the row.
    std::lock_guard lock(h.state.mu);
    EXPECT_TRUE(h.state.initialized);
    EXPECT_EQ(h.state.negotiatedVersion, c.want);
  }
}

TEST(MethodsHandshake, CapabilitiesFollowWhatIsRegistered) {
  // Passing false skips the catalogue, which leaves logging as the one capability that does not
  // depend on a registration.
  Harness empty(false);
  EXPECT_EQ(empty.call(req("initialize", "{}")),
            R"({"capabilities":{"logging":{}},"instructions":"Use <tools> & read the docs.",)"
            R"("protocolVersion":"2025-11-25","serverInfo":{"name":"dorivane","version":"v3.10.4-beta"}})");

  Harness toolsOnly(false);
  // The tool must be added before the first call, because that call builds the Methods from the
  // server.
  toolsOnly.server().addTool("only", "x", nullptr, emptyRecord, [](const CallContext&, const EmptyInput&, ToolReply r) {
    r(ToolResult{"", false});
  });
  // The match has tools directly after logging and closes the object right behind it. A prompts or
  // resources key would sort between the two and make the search fail.
  EXPECT_NE(
      toolsOnly.call(req("initialize", "{}")).find(R"({"capabilities":{"logging":{},"tools":{"listChanged":true}})"),
      std::string::npos);
}

TEST(MethodsHandshake, StoresClientParamsAndRefusesSecondInitialize) {
  Harness h;
  h.call(
      req("initialize",
          R"({"protocolVersion":"2025-03-26","capabilities":{"roots":{}},"clientInfo":{"name":"c","version":"2"}})"));
  // The second request asks for a version that would be accepted in a new session, so finding
  // 2025-03-26 afterwards shows that the refusal happened without overwriting the stored version.
  EXPECT_EQ(h.call(req("initialize", R"({"protocolVersion":"2025-06-18"})", "2")),
            R"(error {"code":0,"message":"duplicate \"initialize\" received"})");
  // Taken only after both calls, since a std::mutex must not be locked again by the thread that
  // holds it and the calls work on this same state.
  std::lock_guard lock(h.state.mu);
  EXPECT_EQ(h.state.negotiatedVersion, "2025-03-26");  // unchanged by the refused one
  EXPECT_EQ(boost::json::serialize(h.state.clientInfo), R"({"name":"c","version":"2"})");
  EXPECT_EQ(boost::json::serialize(h.state.clientCapabilities), R"({"roots":{}})");
}

// An unknown method gets the same initialization refusal as a known one, so this check comes
// before method lookup, and before the kind check for notification names sent with an id. The
// exceptions are ping and logging/setLevel, which are served, and the two resource subscription
// methods, which report method not found. Notifications get no answer even when the method would
// be refused as a request.
TEST(MethodsHandshake, BeforeInitialize) {
  struct Case {
    // Owned as a string because req and note return temporaries; a pointer into one would dangle
    // once the table is built.
    std::string msg;
    const char* want;
  } cases[] = {
      {req("tools/list"),
       R"(error {"code":0,"message":"method \"tools/list\" is invalid during session initialization"})"},
      {req("tools/call", R"({"name":"get_article"})"),
       R"(error {"code":0,"message":"method \"tools/call\" is invalid during session initialization"})"},
      {req("no/such"), R"(error {"code":0,"message":"method \"no/such\" is invalid during session initialization"})"},
      {req("server/discover"),
       R"(error {"code":0,"message":"method \"server/discover\" is invalid during session initialization"})"},
      {req("notifications/initialized"),
       R"(error {"code":0,"message":"method \"notifications/initialized\" is invalid during session initialization"})"},
      {req("notifications/cancelled", R"({"requestId":1})"),
       R"(error {"code":0,"message":"method \"notifications/cancelled\" is invalid during session initialization"})"},
      {req("resources/list"),
       R"(error {"code":0,"message":"method \"resources/list\" is invalid during session initialization"})"},
      {req("resources/templates/list"),
       R"(error {"code":0,"message":"method \"resources/templates/list\" is invalid during session initialization"})"},
      {req("resources/read", R"({"uri":"x"})"),
       R"(error {"code":0,"message":"method \"resources/read\" is invalid during session initialization"})"},
      {req("prompts/list"),
       R"(error {"code":0,"message":"method \"prompts/list\" is invalid during session initialization"})"},
      {req("prompts/get", R"({"name":"x"})"),
       R"(error {"code":0,"message":"method \"prompts/get\" is invalid during session initialization"})"},
      {req("completion/complete", R"({"ref":{}})"),
       R"(error {"code":0,"message":"method \"completion/complete\" is invalid during session initialization"})"},
      {req("subscriptions/listen", R"({"notifications":{}})"),
       R"(error {"code":0,"message":"method \"subscriptions/listen\" is invalid during session initialization"})"},
      {req("ping"), "{}"},
      {req("logging/setLevel", R"({"level":"debug"})"), "{}"},
      {req("resources/subscribe", R"({"uri":"x"})"),
       R"(error {"code":-32601,"message":"method not found: \"resources/subscribe\""})"},
      {req("resources/unsubscribe", R"({"uri":"x"})"),
       R"(error {"code":-32601,"message":"method not found: \"resources/unsubscribe\""})"},
      {note("notifications/initialized"), "<none>"},
      {note("tools/list"), "<none>"},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.call(c.msg), c.want) << c.msg;
    std::lock_guard lock(h.state.mu);
    // Even the messages that are served here, such as ping, must leave the session uninitialized.
    EXPECT_FALSE(h.state.initialized) << c.msg;
  }
}

TEST(MethodsHandshake, ListsServedRightAfterInitialize) {
  Harness h;
  h.initialize();
  // No notifications/initialized needed; a second one or one before changes nothing.
  EXPECT_NE(h.call(req("tools/list")).find(R"("tools":[)"), std::string::npos);
  // The notification is accepted without an answer both times, so sending it twice is no error.
  EXPECT_EQ(h.call(note("notifications/initialized")), "<none>");
  EXPECT_EQ(h.call(note("notifications/initialized")), "<none>");
}

// The mode depends on the message and on the session. After initialize, ordinary requests are
// Concurrent, even one for an unknown method, while initialize itself and the progress
// notification are Ordered.
TEST(MethodsHandshake, ModeOfEachKindOfMessage) {
  Harness h;
  EXPECT_EQ(h.send(req("initialize", "{}")).mode, Mode::Ordered);
  EXPECT_EQ(h.send(req("initialize", "{}", "2")).mode, Mode::Ordered);  // refused, still ordered
  EXPECT_EQ(h.send(req("ping")).mode, Mode::Concurrent);
  EXPECT_EQ(h.send(req("tools/list")).mode, Mode::Concurrent);
  EXPECT_EQ(h.send(req("no/such")).mode, Mode::Concurrent);
  EXPECT_EQ(h.send(note("notifications/progress", R"({"progressToken":1,"progress":2})")).mode, Mode::Ordered);
  // A second Harness is needed because h is already initialized: the same tools/list that was
  // Concurrent there is Ordered here.
  Harness fresh;
  EXPECT_EQ(fresh.send(req("tools/list")).mode, Mode::Ordered);  // refused before release
}

// Steps 5 to 7 after the session is initialized.
TEST(MethodsHandshake, LookupKindAndParamsRules) {
  // Absent and null params fail differently: tools/call without params gives the bare message,
  // while null adds the "handling 'tools/call': " prefix, and for initialize null also changes the
  // code from -32600 to 0. The odd method name is escaped twice in the answer: it decodes to a
  // name with a quote and a newline, is quoted with backslashes for the message, and is then
  // escaped again as JSON.
  struct Case {
    std::string msg;
    const char* want;
  } cases[] = {
      // Method lookup.
      {req("no/such"), R"(error {"code":-32601,"message":"method not found: \"no/such\""})"},
      {req("weird\\\"name\\n"), R"(error {"code":-32601,"message":"method not found: \"weird\\\"name\\n\""})"},
      {note("no/such"), "<none>"},
      {req("server/discover"), R"(error {"code":-32601,"message":"method not found: \"server/discover\""})"},
      // Kind check.
      {req("notifications/initialized"),
       R"(error {"code":-32600,"message":"invalid request: unexpected id for \"notifications/initialized\""})"},
      {req("notifications/cancelled", R"({"requestId":3})"),
       R"(error {"code":-32600,"message":"invalid request: unexpected id for \"notifications/cancelled\""})"},
      {note("ping"), "<none>"},
      {note("tools/call", R"({"name":"get_article","arguments":{"id":1}})"), "<none>"},
      // Params presence.
      {req("tools/call"), R"(error {"code":-32600,"message":"invalid request: missing required \"params\""})"},
      {req("resources/read"), R"(error {"code":-32600,"message":"invalid request: missing required \"params\""})"},
      {req("prompts/get"), R"(error {"code":-32600,"message":"invalid request: missing required \"params\""})"},
      {req("completion/complete"), R"(error {"code":-32600,"message":"invalid request: missing required \"params\""})"},
      {req("logging/setLevel"), R"(error {"code":-32600,"message":"invalid request: missing required \"params\""})"},
      {req("subscriptions/listen"),
       R"(error {"code":-32600,"message":"invalid request: missing required \"params\""})"},
      {req("resources/subscribe"), R"(error {"code":-32600,"message":"invalid request: missing required \"params\""})"},
      {req("initialize", "", "9"), R"(error {"code":-32600,"message":"invalid request: missing required \"params\""})"},
      {req("tools/call", "null"),
       R"(error {"code":-32600,"message":"handling 'tools/call': invalid request: missing required \"params\""})"},
      {req("prompts/get", "null"),
       R"(error {"code":-32600,"message":"handling 'prompts/get': invalid request: missing required \"params\""})"},
      {req("initialize", "null", "9"),
       R"(error {"code":0,"message":"handling 'initialize': missing required \"params\""})"},
      {note("notifications/progress"), "<none>"},
      // Params that are optional may be absent or null.
      {req("ping", "null"), "{}"},
      {req("ping"), "{}"},
      {req("ping", R"({"_meta":{"progressToken":1}})"), "{}"},
      // Params that do not decode.
      {req("ping", "[1]"),
       R"(error {"code":-32602,"message":"handling 'ping': invalid params: unmarshaling [1] into PingParams: cannot unmarshal array into an object"})"},
      {req("logging/setLevel", R"({"level":3})"),
       R"(error {"code":-32602,"message":"handling 'logging/setLevel': invalid params: unmarshaling {\"level\":3} into SetLoggingLevelParams: field \"level\": cannot unmarshal number into a string"})"},
      {req("tools/list", R"({"_meta":[]})"),
       R"(error {"code":-32602,"message":"handling 'tools/list': invalid params: unmarshaling {\"_meta\":[]} into ListToolsParams: field \"_meta\": cannot unmarshal array into an object"})"},
      {req("initialize", R"({"clientInfo":{"name":false}})", "9"),
       R"(error {"code":-32602,"message":"handling 'initialize': invalid params: unmarshaling {\"clientInfo\":{\"name\":false}} into InitializeParams: field \"clientInfo.name\": cannot unmarshal boolean into a string"})"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.initialize();
    // The session is already open, yet the initialize rows expect params errors and not the
    // duplicate refusal, so params are checked before the duplicate check.
    EXPECT_EQ(h.call(c.msg), c.want) << c.msg;
  }
}

TEST(MethodsHandshake, DecoderTextShowsLongParamsCut) {
  Harness h;
  h.initialize();
  // Long enough that the params, a little over 1000 characters, cannot be echoed whole within the
  // 500-character limit checked below.
  std::string longLevel(1000, 'x');
  auto text = h.call(req("logging/setLevel", R"({"level":7,"z":")" + longLevel + R"("})"));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(
      text.rfind(
          R"(error {"code":-32602,"message":"handling 'logging/setLevel': invalid params: unmarshaling {\"level\":7,\"z\":\"xxx)",
          0),
      0u)
      << text;
  EXPECT_NE(text.find(R"(xxx... into SetLoggingLevelParams: field \"level\": cannot unmarshal number into a string"})"),
            std::string::npos)
      << text;
  // Bounds the whole answer without fixing the exact cut length, which may change as long as the
  // text stays under 500.
  EXPECT_LT(text.size(), 500u);
}

TEST(MethodsHandshake, SetLevelStoresTheLevel) {
  Harness h;
  // Sent without initialize on purpose, as setting the level is allowed before the session is
  // open.
  EXPECT_EQ(h.call(req("logging/setLevel", R"({"level":"warning"})")), "{}");
  std::lock_guard lock(h.state.mu);
  EXPECT_EQ(h.state.logLevel, "warning");
}

// The rows pin the order of the checks: decoding first, then ref, then argument.name, and a
// request that passes them all is still refused as method not found. With {} both fields are
// missing and ref is the one reported; a null ref counts as missing, but a string ref already
// fails in decoding.
TEST(MethodsHandshake, CompletionChecksThenRefuses) {
  struct Case {
    const char* params;
    const char* want;
  } cases[] = {
      {R"({})", R"(error {"code":-32602,"message":"invalid params: missing required 'ref' field"})"},
      {R"({"ref":null,"argument":{"name":"a"}})",
       R"(error {"code":-32602,"message":"invalid params: missing required 'ref' field"})"},
      {R"({"ref":{"type":"ref/prompt","name":"p"}})",
       R"(error {"code":-32602,"message":"invalid params: missing required 'argument.name' field"})"},
      {R"({"ref":{"type":"ref/prompt","name":"p"},"argument":{"value":"x"}})",
       R"(error {"code":-32602,"message":"invalid params: missing required 'argument.name' field"})"},
      {R"({"ref":{"type":"ref/prompt","name":"p"},"argument":{"name":"topic","value":"x"}})",
       R"(error {"code":-32601,"message":"method not found: \"completion/complete\""})"},
      {R"({"ref":"p"})",
       R"(error {"code":-32602,"message":"handling 'completion/complete': invalid params: unmarshaling {\"ref\":\"p\"} into CompleteParams: field \"ref\": cannot unmarshal string into an object"})"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.initialize();
    EXPECT_EQ(h.call(req("completion/complete", c.params)), c.want) << c.params;
  }
}

TEST(MethodsHandshake, NotificationsHaveNoEffect) {
  Harness h;
  // The list includes an unknown method and params of the wrong type, because errors in a
  // notification must be swallowed and not answered.
  for (const auto& n : {note("notifications/initialized"), note("notifications/cancelled", R"({"requestId":1})"),
                        note("notifications/progress", R"({"progressToken":"t","progress":1})"),
                        note("notifications/roots/list_changed"), note("notifications/unknown"),
                        note("notifications/progress", "[1,2]")}) {
    auto o = h.send(n);
    EXPECT_FALSE(o.answered()) << n;
  }
  std::lock_guard lock(h.state.mu);
  // The session was never initialized, and notifications/initialized in the list above must not
  // open it.
  EXPECT_FALSE(h.state.initialized);
}

TEST(MethodsHandshake, StringIdsAreServedAlike) {
  Harness h;
  h.initialize();
  // The inner quotes belong to the id, since req inserts it as raw JSON; without them the message
  // would not parse.
  EXPECT_EQ(h.call(req("ping", "", R"("abc")")), "{}");
}

}  // namespace
}  // namespace dorivane::mcp::testing
