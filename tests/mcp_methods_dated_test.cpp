// Requests of the dated protocol: recognition and its checks, refused
// methods, the session they initialize, the members their results get (and
// where read/get differ from lists), server/discover, and
// subscriptions/listen held open until cancelled.
#include <thread>

#include "mcp_methods_harness.h"

namespace dorivane::mcp::testing {
namespace {

// A bare member without enclosing braces, for dated() to splice in. MetaChecks shows that the
// version and the capabilities are required with it, while the client information may be left out.
constexpr const char* kDatedMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"c","version":"1"}})";
// The tail of a result object: its last brace closes the result itself, so it has to come at the
// very end of an expected text.
constexpr const char* kServerMeta =
    R"("resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"dorivane","version":"v3.10.4-beta"}}})";
constexpr const char* kCaps =
    R"({"logging":{},"prompts":{"listChanged":true},"resources":{"listChanged":true},"tools":{"listChanged":true}})";

// Params holding the dated _meta and the given members ("" for none).
std::string dated(std::string_view members = "") {
  // The comma is written only after given members, as JSON allows none before the first: "uri":"x"
  // gives {"uri":"x","_meta":{...}}, and no members give {"_meta":{...}}.
  std::string p = "{";
  if (!members.empty()) {
    p += members;
    p += ',';
  }
  p += kDatedMeta;
  p += '}';
  return p;
}

// A classic result text with the dated members added at its end.
std::string decorated(std::string_view classic) {
  // Cuts the closing brace, which kServerMeta brings back: {"a":1} becomes
  // {"a":1,"resultType":"complete","_meta":{...}}. The classic text must be an object with at
  // least one member, or the added comma would follow the opening brace.
  std::string out(classic.substr(0, classic.size() - 1));
  out += ',';
  out += kServerMeta;
  return out;
}

TEST(MethodsDated, ServedWithoutHandshake) {
  Harness h;
  // A second, classically initialized harness supplies the reference text, so the test need not
  // spell out the resource list.
  Harness classic;
  classic.initialize();
  const std::string classicList = classic.call(req("resources/list"));

  // The first message this harness gets; no initialize came before it.
  auto o = h.send(req("resources/list", dated()));
  EXPECT_EQ(o.mode, Mode::Concurrent);
  ASSERT_TRUE(o.answered());
  EXPECT_EQ(o.text(), decorated(classicList));
  std::lock_guard lock(h.state.mu);
  // The request itself initialized the session: version, client information and capabilities all
  // come from its _meta.
  EXPECT_TRUE(h.state.initialized);
  EXPECT_EQ(h.state.negotiatedVersion, "2026-07-28");
  EXPECT_EQ(boost::json::serialize(h.state.clientInfo), R"({"name":"c","version":"1"})");
  EXPECT_EQ(boost::json::serialize(h.state.clientCapabilities), "{}");
}

TEST(MethodsDated, MetaChecks) {
  const std::string caps = R"("io.modelcontextprotocol/clientCapabilities":{})";
  // Closes both _meta and the params, so the cases pass bare members.
  auto meta = [](std::string_view members) { return std::string(R"({"_meta":{)") + std::string(members) + "}}"; };
  // In want, a text starting with "error" is compared whole, and "served" stands for any
  // successful list. The version decides first: 2027-01-01 is refused with the supported list,
  // while 2025-11-25 makes the request classic, which then fails for lack of a handshake.
  struct Case {
    std::string params;
    std::string want;
  } cases[] = {
      {meta(R"("io.modelcontextprotocol/protocolVersion":"2026-07-28")"),
       R"(error {"code":-32602,"message":"missing or invalid _meta field \"io.modelcontextprotocol/clientCapabilities\""})"},
      {meta(
           R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":[])"),
       R"(error {"code":-32602,"message":"missing or invalid _meta field \"io.modelcontextprotocol/clientCapabilities\""})"},
      {meta(R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)" + caps +
            R"(,"io.modelcontextprotocol/clientInfo":"me")"),
       R"(error {"code":-32602,"message":"invalid _meta field \"io.modelcontextprotocol/clientInfo\""})"},
      {meta(R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)" + caps +
            R"(,"io.modelcontextprotocol/clientInfo":{"name":"c"})"),
       R"(error {"code":-32602,"message":"invalid _meta field \"io.modelcontextprotocol/clientInfo\""})"},
      {meta(R"("io.modelcontextprotocol/protocolVersion":"2027-01-01",)" + caps),
       R"(error {"code":-32022,"message":"unsupported protocol version","data":{"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"requested":"2027-01-01"}})"},
      // Versions before the dated one, or not texts, leave the request classic.
      {meta(R"("io.modelcontextprotocol/protocolVersion":"2025-11-25")"),
       R"(error {"code":0,"message":"method \"tools/list\" is invalid during session initialization"})"},
      {meta(R"("io.modelcontextprotocol/protocolVersion":20260728)"),
       R"(error {"code":0,"message":"method \"tools/list\" is invalid during session initialization"})"},
      // Only the client information is optional; the log level is not checked.
      {meta(R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)" + caps +
            R"(,"io.modelcontextprotocol/logLevel":5)"),
       "served"},
  };
  for (const auto& c : cases) {
    // A new harness for each case, because a served dated request would initialize the session and
    // change what the next case sees.
    Harness h;
    auto text = h.call(req("tools/list", c.params));
    if (c.want.rfind("error", 0) == 0) {
      EXPECT_EQ(text, c.want) << c.params;
      std::lock_guard lock(h.state.mu);
      // A refused request must leave no trace: had it initialized the session, a later classic
      // request would be let through.
      EXPECT_FALSE(h.state.initialized) << c.params;
    } else {
      // rfind with position 0 tests for a prefix. The tools themselves are not compared here.
      EXPECT_EQ(text.rfind(R"({"ttlMs":0,"cacheScope":"public","tools":[)", 0), 0u) << text;
    }
  }
}

// These belong to the classic protocol. They carry a valid dated _meta, so the refusal is due to
// the method and not to a failed _meta check.
TEST(MethodsDated, RefusedMethods) {
  struct Case {
    const char* method;
    const char* members;
  } cases[] = {
      {"ping", ""},
      {"initialize", R"("protocolVersion":"2025-06-18")"},
      {"logging/setLevel", R"("level":"info")"},
      {"resources/subscribe", R"("uri":"x")"},
      {"resources/unsubscribe", R"("uri":"x")"},
      {"notifications/initialized", ""},
      {"notifications/roots/list_changed", ""},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.call(req(c.method, dated(c.members))),
              std::string(R"(error {"code":-32601,"message":"method not found: \")") + c.method + R"(\""})")
        << c.method;
    std::lock_guard lock(h.state.mu);
    // A valid _meta is not enough to initialize the session; the method has to be one that the
    // dated protocol serves.
    EXPECT_FALSE(h.state.initialized) << c.method;
  }
}

TEST(MethodsDated, Discover) {
  Harness h;
  // The supported versions run from newest to oldest, the same list that MetaChecks expects in the
  // unsupported version error. kServerMeta supplies the final brace.
  EXPECT_EQ(
      h.call(req("server/discover", dated())),
      std::string(
          R"({"ttlMs":0,"cacheScope":"public","supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"capabilities":)") +
          kCaps + R"(,"instructions":"Use <tools> & read the docs.",)" + kServerMeta);
  // In the classic protocol it is not served, even in a dated session.
  EXPECT_EQ(h.call(req("server/discover")),
            R"(error {"code":-32601,"message":"method not found: \"server/discover\""})");
}

TEST(MethodsDated, ToolCallCarriesTheVersion) {
  Harness h;
  EXPECT_EQ(h.call(req("tools/call", dated(R"("name":"get_article","arguments":{"id":4})"))),
            decorated(R"({"content":[{"type":"text","text":"article 4"}]})"));
  // Arguments that fail validation still give a result, marked isError, so the dated members are
  // added to it as to a success. An unknown tool gives a protocol error, which gets none.
  EXPECT_EQ(
      h.call(req("tools/call", dated(R"("name":"get_article","arguments":{})"))),
      decorated(
          R"({"content":[{"type":"text","text":"validating \"arguments\": validating root: required: missing properties: [\"id\"]"}],"isError":true})"));
  // Errors stay errors.
  EXPECT_EQ(h.call(req("tools/call", dated(R"("name":"nope")"))),
            R"(error {"code":-32602,"message":"unknown tool \"nope\""})");
  std::lock_guard lock(h.seen->mu);
  // No initialize named a version in this test, so the value can only stem from the _meta of the
  // calls.
  EXPECT_EQ(h.seen->protocolVersion, "2026-07-28");
}

// Read and get results carry the dated members when the session or the
// request is dated; list results only when the request is.
TEST(MethodsDated, WhereResultTypeGoes) {
  // Built once and sent unchanged to both sessions, so that a difference between the answers comes
  // from the session and not from the request.
  const std::string read = req("resources/read", R"({"uri":"dorivane://docs/llms-full.txt"})");
  const std::string get = req("prompts/get", R"({"name":"write_and_publish_article"})");
  const std::string list = req("prompts/list");

  Harness classic;
  // The newest version before the dated one, so the baseline texts come from a fully classic
  // session.
  classic.initialize("2025-11-25");
  const std::string plainRead = classic.call(read), plainGet = classic.call(get), plainList = classic.call(list);
  // Guards the baseline: if classic results already held the member, the comparisons below would
  // prove nothing about when it is added.
  ASSERT_EQ(plainRead.find("resultType"), std::string::npos);

  // A session that a dated request initialized.
  Harness datedSession;
  datedSession.call(req("ping", "", "0"));  // classic ping before init: answered, initializes nothing
  // This dated request is what makes the session dated; the three that follow are classic requests
  // inside it.
  datedSession.call(req("tools/list", dated()));
  EXPECT_EQ(datedSession.call(read), decorated(plainRead));
  EXPECT_EQ(datedSession.call(get), decorated(plainGet));
  // A list result does not follow the session: the request was classic, so the text stays plain.
  EXPECT_EQ(datedSession.call(list), plainList);

  // A classic session with one dated request.
  EXPECT_EQ(classic.call(req("resources/read", dated(R"("uri":"dorivane://docs/llms-full.txt")"))),
            decorated(plainRead));
  EXPECT_EQ(classic.call(req("prompts/list", dated())), decorated(plainList));
  // The dated requests just sent have not turned the classic session into a dated one.
  EXPECT_EQ(classic.call(list), plainList);
}

// ---- subscriptions/listen ----

std::string ack(std::string_view granted, std::string_view id) {
  // Both arguments are raw JSON, so a text id must bring its own quotes: 7 is passed as "7", but
  // the id s as "\"s\"". The three closing braces end _meta, params and the message.
  return std::string(
             R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"notifications":)") +
         std::string(granted) + R"(,"_meta":{"io.modelcontextprotocol/subscriptionId":)" + std::string(id) + "}}}";
}

TEST(MethodsListen, StaysOpenUntilCancelled) {
  Harness h;
  h.initialize();
  // Stands in for the client's cancellation: the token goes in with the request, and
  // request_stop() on the source cancels it.
  std::stop_source cancel;
  auto o = h.send(
      req("subscriptions/listen",
          R"({"notifications":{"toolsListChanged":true,"promptsListChanged":false,"resourceSubscriptions":["dorivane://docs/llms-full.txt"]}})",
          "7"),
      cancel.get_token());
  EXPECT_EQ(o.mode, Mode::Concurrent);
  // The acknowledgement is there as soon as send returns, before any answer. It names just what
  // was granted: the flag sent as false and the resource subscription are both absent.
  EXPECT_EQ(h.notes(), std::vector<std::string>{ack(R"({"toolsListChanged":true})", "7")});
  EXPECT_FALSE(o.answered());
  // request_stop() runs the registered stop callbacks on its own thread before it returns, so once
  // the join is done the answer must be there without further waiting.
  std::thread canceller([&] { cancel.request_stop(); });
  canceller.join();
  ASSERT_TRUE(o.answered());
  // The result slot must be filled once, even though the cancellation came from another thread.
  EXPECT_EQ(o.slot->calls, 1);
  EXPECT_EQ(o.text(), R"({"_meta":{"io.modelcontextprotocol/subscriptionId":7}})");
}

TEST(MethodsListen, AnswersAtOnce) {
  // With nothing granted there is nothing to wait for, so the request is acknowledged with {} and
  // answered at once. The cancelled case asks for resources before prompts and is acknowledged
  // with prompts first: the order is the server's, not the client's.
  struct Case {
    const char* name;
    std::string params;
    bool cancelledBefore;
    std::string note;  // "" when none
    std::string want;
  } cases[] = {
      {"nothing asked", R"({"notifications":{}})", false, ack("{}", "7"),
       R"({"_meta":{"io.modelcontextprotocol/subscriptionId":7}})"},
      {"resource subscriptions are never granted", R"({"notifications":{"resourceSubscriptions":["x"]}})", false,
       ack("{}", "7"), R"({"_meta":{"io.modelcontextprotocol/subscriptionId":7}})"},
      {"already cancelled", R"({"notifications":{"resourcesListChanged":true,"promptsListChanged":true}})", true,
       ack(R"({"promptsListChanged":true,"resourcesListChanged":true})", "7"),
       R"({"_meta":{"io.modelcontextprotocol/subscriptionId":7}})"},
      {"missing notifications", "{}", false, "",
       R"(error {"code":-32602,"message":"invalid params: missing required 'notifications' field"})"},
      {"null notifications", R"({"notifications":null})", false, "",
       R"(error {"code":-32602,"message":"invalid params: missing required 'notifications' field"})"},
      {"flag of the wrong type", R"({"notifications":{"toolsListChanged":"yes"}})", false, "",
       R"(error {"code":-32602,"message":"handling 'subscriptions/listen': invalid params: unmarshaling {\"notifications\":{\"toolsListChanged\":\"yes\"}} into ListenParams: field \"notifications.toolsListChanged\": cannot unmarshal string into a boolean"})"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.initialize();
    std::stop_source cancel;
    // The token is already stopped when the request comes in. The acknowledgement is still
    // expected, followed directly by the answer.
    if (c.cancelledBefore) cancel.request_stop();
    auto o = h.send(req("subscriptions/listen", c.params, "7"), cancel.get_token());
    ASSERT_TRUE(o.answered()) << c.name;
    EXPECT_EQ(o.text(), c.want) << c.name;
    // For the error cases this demands an empty list: params that fail their checks must not be
    // acknowledged first.
    EXPECT_EQ(h.notes(), c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note}) << c.name;
  }
}

TEST(MethodsListen, GrantsOnlyWhatIsRegistered) {
  Harness h(false);
  // The one registration in this test. The tool is not called; its presence is what lets
  // toolsListChanged be granted while the prompt and resource flags, though asked for, are
  // dropped.
  h.server().addTool("t", "", nullptr, emptyRecord, [](const CallContext&, const EmptyInput&, ToolReply r) {
    r(ToolResult{"", false});
  });
  h.initialize();
  std::stop_source cancel;
  auto o =
      h.send(req("subscriptions/listen",
                 R"({"notifications":{"toolsListChanged":true,"promptsListChanged":true,"resourcesListChanged":true}})",
                 R"("s")"),
             cancel.get_token());
  EXPECT_EQ(h.notes(), std::vector<std::string>{ack(R"({"toolsListChanged":true})", R"("s")")});
  EXPECT_FALSE(o.answered());
  cancel.request_stop();
  // The id was sent as a JSON string and must come back as one, quotes included.
  EXPECT_EQ(o.text(), R"({"_meta":{"io.modelcontextprotocol/subscriptionId":"s"}})");
}

TEST(MethodsListen, DatedAnswerKeepsTheSubscriptionId) {
  Harness h;
  std::stop_source cancel;
  // No initialize comes first: a dated listen can open the session on its own and still stay open.
  auto o = h.send(req("subscriptions/listen", dated(R"("notifications":{"toolsListChanged":true})"), R"("sub-1")"),
                  cancel.get_token());
  EXPECT_EQ(h.notes(), std::vector<std::string>{ack(R"({"toolsListChanged":true})", R"("sub-1")")});
  EXPECT_FALSE(o.answered());
  cancel.request_stop();
  // Spelled out instead of using decorated(), which would append a second _meta. Here the
  // subscription id and the server information share one object, the id first.
  EXPECT_EQ(
      o.text(),
      R"({"resultType":"complete","_meta":{"io.modelcontextprotocol/subscriptionId":"sub-1","io.modelcontextprotocol/serverInfo":{"name":"dorivane","version":"v3.10.4-beta"}}})");
}

// Counterpart of the test above: the same method without the dated _meta needs a handshake, and
// the refusal comes in place of an answer to the empty request.
TEST(MethodsListen, ClassicBeforeInitializeIsRefused) {
  Harness h;
  EXPECT_EQ(h.call(req("subscriptions/listen", R"({"notifications":{}})")),
            R"(error {"code":0,"message":"method \"subscriptions/listen\" is invalid during session initialization"})");
}

TEST(MethodsListen, ManyListenersCancelledFromOtherThreads) {
  Harness h;
  h.initialize();
  // Sized up front and not grown afterwards, so the references that the threads capture below stay
  // valid.
  std::vector<std::stop_source> cancels(20);
  std::vector<Outcome> outcomes;
  // Listeners get the ids 10 to 29, and each has its own stop source, so cancelling one must not
  // end another.
  for (std::size_t i = 0; i < cancels.size(); ++i)
    outcomes.push_back(
        h.send(req("subscriptions/listen", R"({"notifications":{"toolsListChanged":true}})", std::to_string(i + 10)),
               cancels[i].get_token()));
  std::vector<std::thread> threads;
  // All requests to stop may run at the same time, so the answers compete for whatever state the
  // server shares between listeners. Joining before the checks makes sure that every stop has been
  // handled.
  for (auto& c : cancels) threads.emplace_back([&c] { c.request_stop(); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // Exactly one answer for each listener, carrying its own id: a lost, doubled or swapped answer
    // would show here.
    EXPECT_EQ(outcomes[i].slot->calls, 1);
    EXPECT_EQ(outcomes[i].text(),
              R"({"_meta":{"io.modelcontextprotocol/subscriptionId":)" + std::to_string(i + 10) + "}}");
  }
}

}  // namespace
}  // namespace dorivane::mcp::testing
