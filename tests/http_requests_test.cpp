// Requests the HTTP mode refuses, each with its exact status, and that the
// server goes on serving after each; and the ways of talking to it that work:
// dated requests, classic sessions (batches where their version allows
// them), event streams, the bearer token as the instance's key.
#include <gtest/gtest.h>

#include "http_harness.h"

namespace {

using namespace http_test;
using dorivane::http::Auth;
namespace bj = boost::json;

// Shared by the PassThrough tests as the client's bearer and by the Auth::Token tests as the token
// the server is configured with. The near-miss tokens in FixedTokenIsComparedAndOtherTokensRefused
// are written out by hand, so a change here must be carried over there.
constexpr const char* kToken = "client-token-5d1e";

// Gives 0 when the body is not an object or has no "error" member, so a successful answer and a
// plain-text refusal both read as 0. An "error" without a "code" makes at() throw instead.
int errorCode(const Answer& a) {
  auto v = a.json();
  if (!v.is_object() || !v.as_object().contains("error")) return 0;
  return static_cast<int>(v.at("error").at("code").as_int64());
}

// Sets the body and leaves the other fields of the reply at their defaults.
testing_support::Reply reply(std::string body) {
  testing_support::Reply r;
  r.body = std::move(body);
  return r;
}

// Opens a classic session; its id.
std::string openSession(Server& s, const char* version, const std::string& auth) {
  // The status is checked with EXPECT because ASSERT needs a function returning void. After a
  // failed initialize the caller therefore still gets whatever the header lookup gave, and has to
  // check the id itself if it matters.
  auto a = s.ask(post(initialize(version), {auth}));
  EXPECT_EQ(a.status, 200) << a.body;
  return a.header("mcp-session-id");
}

TEST(Requests, RefusedWithTheirStatusAndTheServerGoesOn) {
  auto options = loopbackOptions(Auth::PassThrough);
  // Must stay shorter than the 400 ms sleep below, or the "expired session" row would meet a live
  // session.
  options.limits.sessionIdle = std::chrono::milliseconds(300);
  Server s(options);
  ASSERT_NE(s.port(), 0);
  const std::string auth = std::string("Authorization: Bearer ") + kToken;
  // Opened before the sleep and used to check the length of a session id; the rows below use the
  // other two sessions.
  const std::string classic = openSession(s, "2025-06-18", auth);
  ASSERT_EQ(classic.size(), 32u);
  const std::string expiring = openSession(s, "2025-06-18", auth);
  // 400 ms without use passes the 300 ms idle limit, so `expiring` is dead by the time its row
  // runs. `kept` has to be opened after this line, and slow steps added further down could let it
  // expire as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const std::string kept = openSession(s, "2025-06-18", auth);  // after the sleep: live

  struct Case {
    const char* label;
    std::string request;
    int status;
    // A 0 also switches the comparison off. That is why the "GET /mcp" row can pass 0 simply to
    // reach the header field, and why rows that leave the code out check the status alone.
    int code = 0;                  // the JSON-RPC error code of the body, when it has one
    const char* header = nullptr;  // a header the answer must carry ("name: value")
  };
  const std::string ping = dated("ping");
  const std::string list = dated("tools/list");
  // Rows share one server and its sessions. Most are a working request with one thing changed, so
  // the status can be put down to that change. The size rows sit just past their limits: 16777217
  // is 16 * 1024 * 1024 + 1, and 70000 is above 65536. The oversized body sends a single "{", so
  // the 413 has to come from the declared length; a server waiting for the whole body would not
  // answer.
  const std::vector<Case> cases = {
      {"foreign Origin", post(list, datedHeaders({auth, "Origin: http://evil.example"})), 403},
      {"Origin of another port scheme", post(list, datedHeaders({auth, "Origin: https://localhost"})), 403},
      {"foreign Host on loopback",
       "POST /mcp HTTP/1.1\r\nHost: evil.example:8765\r\nContent-Type: application/json\r\n" + auth +
           "\r\nMCP-Protocol-Version: 2026-07-28\r\nContent-Length: " + std::to_string(list.size()) + "\r\n\r\n" + list,
       403},
      {"missing token", post(list, datedHeaders()), 401, -32000, "www-authenticate: Bearer"},
      {"malformed token", post(list, datedHeaders({"Authorization: Basic dXNlcjpwYXNz"})), 401, -32000,
       "www-authenticate: Bearer"},
      {"bearer without token", post(list, datedHeaders({"Authorization: Bearer "})), 401},
      {"unknown session",
       post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
            {auth, "Mcp-Session-Id: 00000000000000000000000000000000"}),
       404, -32001},
      {"expired session",
       post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {auth, "Mcp-Session-Id: " + expiring}), 404, -32001},
      {"foreign session (another token)",
       post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
            {"Authorization: Bearer someone-else", "Mcp-Session-Id: " + kept}),
       404, -32001},
      {"no session, classic request", post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {auth}), 400, -32000},
      {"version header mismatch", post(list, {auth, "MCP-Protocol-Version: 2025-06-18"}), 400, -32020},
      {"version header missing", post(list, {auth}), 400, -32020},
      {"unsupported version",
       post(dated("tools/list", "{}", 1, "2099-01-01"), {auth, "MCP-Protocol-Version: 2099-01-01"}), 400, -32022},
      {"unsupported version in a session",
       post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
            {auth, "Mcp-Session-Id: " + kept, "MCP-Protocol-Version: 2099-01-01"}),
       400, -32022},
      {"Mcp-Method mismatch", post(list, datedHeaders({auth, "Mcp-Method: tools/call"})), 400, -32020},
      {"Mcp-Name mismatch",
       post(dated("tools/call", R"({"name":"get_article","arguments":{"id":1}})"),
            datedHeaders({auth, "Mcp-Name: delete_article"})),
       400, -32020},
      {"method not served (dated)", post(dated("no/such"), datedHeaders({auth})), 404, -32601},
      {"body over 16 MiB",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + auth +
           "\r\nContent-Length: 16777217\r\n\r\n{",
       413},
      {"headers over 64 KiB", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(70000, 'a') + "\r\n\r\n",
       431},
      {"GET /mcp", "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n\r\n", 405, 0, "allow: POST, DELETE"},
      {"JSON array in a 2025-06-18 session",
       post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", {auth, "Mcp-Session-Id: " + kept}), 400, -32600},
      {"JSON array without session (dated)", post("[" + ping + "]", datedHeaders({auth})), 400},
      {"body not JSON", post("{\"jsonrpc\":", datedHeaders({auth})), 400, -32700},
      {"not a JSON-RPC message", post(R"({"id":1})", datedHeaders({auth})), 400},
      {"not application/json", post(list, datedHeaders({auth, "Content-Type: text/plain"}), false), 415},
      {"DELETE without session", "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n\r\n", 400},
      {"another path", "GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
  };
  // Rows run in order against the same server, and serving() is asked after each one, so a refusal
  // that broke the server is reported under its own label and not under a later row's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = s.ask(c.request);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.code != 0) {
      EXPECT_EQ(errorCode(a), c.code) << a.body;
    }
    if (c.header != nullptr) {
      std::string h = c.header;
      // Splits at the first ": ". For "allow: POST, DELETE" the colon is at 5, so the name is
      // "allow" and the value, from 7 on, is "POST, DELETE".
      auto colon = h.find(": ");
      EXPECT_EQ(a.header(h.substr(0, colon)), h.substr(colon + 2));
    }
    // Refusals carry no CORS permission, whatever the reason. The accepted local origin further
    // down shows the opposite case, where the header repeats the origin with its port.
    EXPECT_FALSE(a.headers.contains("access-control-allow-origin"));
    EXPECT_TRUE(s.serving());
  }

  // The refused ones are no reason to refuse the right ones.
  auto noOrigin = s.ask(post(list, datedHeaders({auth})));
  // The same body and token as in the Origin rows, without the header: a missing Origin is
  // accepted, a foreign one is not.
  EXPECT_EQ(noOrigin.status, 200) << noOrigin.body;
  auto local = s.ask(post(list, datedHeaders({auth, "Origin: http://localhost:3000"})));
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.header("access-control-allow-origin"), "http://localhost:3000");
  // A session's request may name any supported version, not only its own.
  auto otherVersion = s.ask(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                                 {auth, "Mcp-Session-Id: " + kept, "MCP-Protocol-Version: 2025-03-26"}));
  EXPECT_EQ(otherVersion.status, 200) << otherVersion.body;
  EXPECT_TRUE(otherVersion.json().at("result").at("tools").is_array()) << otherVersion.body;
  // Sends the "unsupported version" row again, this time to look at the body: the error's data
  // must list the supported versions so that a client can choose one.
  auto unsupported =
      s.ask(post(dated("tools/list", "{}", 1, "2099-01-01"), {auth, "MCP-Protocol-Version: 2099-01-01"}));
  EXPECT_TRUE(unsupported.json().at("error").at("data").at("supported").is_array()) << unsupported.body;
}

// A dated request refused before it reaches the method layer, or by the
// method layer for its _meta, is a bad request (400) answered with its own id.
TEST(Requests, DatedRefusalsAreBadRequestsWithTheRequestsId) {
  Server s(loopbackOptions(Auth::PassThrough));
  const std::string auth = std::string("Authorization: Bearer ") + kToken;
  struct Case {
    const char* label;
    std::string body;
    std::vector<std::string> headers;
    int code;
  };
  // The bodies carry the ids 41 to 44 in row order, and the loop counts along with them. A new row
  // needs the next id at the end of the table. The first row fails on a header that disagrees with
  // the body (-32020), the others on what their _meta lacks (-32602).
  const std::vector<Case> cases = {
      {"Mcp-Method mismatch", dated("tools/list", "{}", 41), datedHeaders({auth, "Mcp-Method: prompts/list"}), -32020},
      {"version header without _meta", R"({"jsonrpc":"2.0","id":42,"method":"server/discover","params":{}})",
       datedHeaders({auth}), -32602},
      {"_meta without its version",
       R"({"jsonrpc":"2.0","id":43,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/clientCapabilities":{}}}})",
       datedHeaders({auth}), -32602},
      {"_meta without client capabilities",
       R"({"jsonrpc":"2.0","id":44,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       datedHeaders({auth}), -32602},
  };
  int id = 41;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = s.ask(post(c.body, c.headers));
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(errorCode(a), c.code) << a.body;
    auto v = a.json();
    ASSERT_TRUE(v.is_object()) << a.body;
    // The id is compared as a JSON value, so a null id or the string "41" would fail too. The
    // counter moves on here, once per row.
    EXPECT_EQ(v.at("id"), bj::value(id++)) << a.body;
  }
}

// The probes a service manager or a load balancer asks, without a token.
TEST(Requests, HealthReadinessAndVersion) {
  // Token mode would refuse an MCP request without a token with 401, so the 200s below show that
  // the probes are answered ahead of that check.
  auto options = loopbackOptions(Auth::Token, kToken);
  options.version = "v9.8.7-test";
  Server s(options, "fixed-key");
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  // Bodies are compared whole: "ok" has no newline, while the version and the 405 text end with
  // one. The POST row shows that the path is known but the method is refused, hence 405 and not
  // 404.
  const std::vector<Case> cases = {
      {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "ok"},
      {"GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "ok"},
      {"GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "v9.8.7-test\n"},
      {"POST /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto a = s.ask(c.request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST(Requests, FixedTokenIsComparedAndOtherTokensRefused) {
  Server s(loopbackOptions(Auth::Token, kToken), "fixed-key");
  const std::string list = dated("tools/list");
  EXPECT_EQ(s.ask(post(list, datedHeaders())).status, 401);
  // Same length as the real token with a different last character; the next line sends the real
  // token one character short. A comparison of length alone or of a common prefix would let one of
  // them through.
  EXPECT_EQ(s.ask(post(list, datedHeaders({"Authorization: Bearer client-token-5d1f"}))).status, 401);
  EXPECT_EQ(s.ask(post(list, datedHeaders({"Authorization: Bearer client-token-5d1"}))).status, 401);
  // The scheme name is matched without regard to case, so "bearer" works as well as "Bearer".
  EXPECT_EQ(s.ask(post(list, datedHeaders({std::string("Authorization: bearer ") + kToken}))).status, 200);
}

TEST(Requests, SlowHeadIsCutOff) {
  auto options = loopbackOptions(Auth::Open);
  options.limits.headTime = std::chrono::milliseconds(300);
  Server s(options, "fixed-key");
  Conn c(s.port());
  // Lacks the empty line that ends a head, so the server never has a complete request, even if
  // every byte arrives.
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  // One byte about every 100 ms keeps the connection active. The 37 bytes would take some 3.7 s,
  // so a limit that started afresh with each byte would miss the 1500 ms bound below; the 300 ms
  // must cover the head as a whole.
  for (char ch : head) {
    if (!c.send(std::string(1, ch))) break;
    if (c.closedWithin(std::chrono::milliseconds(100))) {
      closed = true;
      break;
    }
  }
  // Also reached when a send failed and left the loop with `closed` still false; the close is then
  // confirmed here.
  if (!closed) closed = c.closedWithin(std::chrono::seconds(2));
  EXPECT_TRUE(closed);
  const auto took = std::chrono::steady_clock::now() - start;
  // The clock starts after the connection is made, so the server's 300 ms may already be running.
  // The 50 ms of slack allows for that.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_TRUE(s.serving());

  // An idle kept-alive connection is closed after its limit too.
  options.limits.keepAlive = std::chrono::milliseconds(200);
  // A second server is needed because the first was built before keepAlive was set. The full
  // request and answer come first, so that the wait measured is the one between requests.
  Server idle(options, "fixed-key");
  Conn k(idle.port());
  k.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(k.read().status, 200);
  EXPECT_TRUE(k.closedWithin(std::chrono::seconds(2)));
}

TEST(Requests, ConnectionsBeyondTheLimitGet503) {
  auto options = loopbackOptions(Auth::Open);
  options.limits.maxConnections = 2;
  Server s(options, "fixed-key");
  Conn a(s.port()), b(s.port());
  a.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  b.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Reading both answers proves that the server has taken both connections before the third
  // arrives. Without this, `c` could be counted ahead of one of them and the test would depend on
  // timing.
  ASSERT_EQ(a.read().status, 200);
  ASSERT_EQ(b.read().status, 200);
  Conn c(s.port());
  c.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(c.read().status, 503);
  a.close();
  // Gives the server time to notice that `a` has closed and its place is free.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(s.serving());
}

TEST(Requests, DatedToolCallCarriesTheBearerTokenAsTheKey) {
  Server s(loopbackOptions(Auth::PassThrough));
  s.instance().respond([](const testing_support::Recorded&) { return reply(R"({"id":7})"); });
  Conn c(s.port());
  // Mcp-Name is sent in its encoded form. A name that disagrees with the body gets 400, as the
  // table of refusals shows, so the 200 below means the server understood this form.
  c.send(post(dated("tools/call", R"({"name":"get_article","arguments":{"id":7}})"),
              datedHeaders({std::string("Authorization: Bearer ") + kToken, "Mcp-Method: tools/call",
                            "Mcp-Name: =?base64?Z2V0X2FydGljbGU=?="})));
  auto a = c.read();
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = a.json();
  ASSERT_TRUE(v.is_object()) << a.body;
  EXPECT_EQ(v.at("id").as_int64(), 1);
  EXPECT_EQ(v.at("result").at("content").at(0).at("text").as_string(), R"({"id":7})");
  EXPECT_FALSE(v.at("result").as_object().contains("isError"));
  EXPECT_FALSE(a.headers.contains("mcp-session-id"));
  auto reqs = s.instance().requests();
  // Exactly one call reached the instance: the argument id 7 became the last part of the path, and
  // the client's own token went along as the key.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/article/7");
  EXPECT_EQ(reqs[0].header("Authorization").value_or(""), std::string("Bearer ") + kToken);

  // The same connection serves the next request; a public read sends no key.
  c.send(post(
      dated("tools/call", R"({"name":"lookup_public_article","arguments":{"site":"s","lang":"en","slug":"x"}})", 2),
      datedHeaders({std::string("Authorization: Bearer ") + kToken})));
  auto b = c.read();
  ASSERT_EQ(b.status, 200) << b.body;
  // The recorded requests accumulate, so the list is fetched again and the second call is at index
  // 1.
  reqs = s.instance().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[1].header("Authorization").has_value());

  // The request's key is kept out of its answer, as the program's own key is.
  s.instance().respond(
      [](const testing_support::Recorded&) { return reply(std::string(R"({"echo":")") + kToken + "\"}"); });
  c.send(post(dated("tools/call", R"({"name":"get_article","arguments":{"id":8}})", 3),
              datedHeaders({std::string("Authorization: Bearer ") + kToken})));
  auto echoed = c.read();
  ASSERT_EQ(echoed.status, 200) << echoed.body;
  // Searches the raw body, not just the text field, so a token leaking anywhere in the answer is
  // caught. The check for "[redacted]" shows that the echo did arrive and was masked, not dropped.
  EXPECT_EQ(echoed.body.find(kToken), std::string::npos) << echoed.body;
  EXPECT_NE(echoed.body.find("[redacted]"), std::string::npos) << echoed.body;

  // A notification is accepted without a body.
  c.send(post(
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1,)"
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})",
      datedHeaders({std::string("Authorization: Bearer ") + kToken})));
  auto n = c.read();
  EXPECT_EQ(n.status, 202);
  EXPECT_EQ(n.body, "");

  // One access line per request, without the token.
  auto log = s.log();
  int calls = 0;
  for (const auto& line : log) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    // Three tool calls were made, but the one to lookup_public_article does not match, which
    // leaves the get_article calls with ids 7 and 8. The surrounding spaces make the method, path,
    // tool and status match as whole fields.
    if (line.find(" POST /mcp tools/call get_article 200 ") != std::string::npos) ++calls;
  }
  EXPECT_EQ(calls, 2);
}

TEST(Requests, ClassicSessionFromInitializeToDelete) {
  Server s(loopbackOptions(Auth::Open), "fixed-key");
  s.instance().respond([](const testing_support::Recorded&) { return reply(R"({"id":3})"); });
  auto init = s.ask(post(initialize("2025-11-25")));
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(init.json().at("result").at("protocolVersion").as_string(), "2025-11-25");
  const std::string sid = init.header("mcp-session-id");
  ASSERT_EQ(sid.size(), 32u);
  const std::string withSession = "Mcp-Session-Id: " + sid;
  EXPECT_EQ(s.ask(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {withSession})).status, 202);
  auto call = s.ask(
      post(R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"get_article","arguments":{"id":3}}})",
           {withSession, "MCP-Protocol-Version: 2025-11-25"}));
  ASSERT_EQ(call.status, 200) << call.body;
  EXPECT_EQ(call.json().at("id").as_string(), "a");
  EXPECT_EQ(call.json().at("result").at("content").at(0).at("text").as_string(), R"({"id":3})");
  // Index 0 is the tool call, so neither initialize nor the notification sent a request to the
  // instance. The client gave no token, and the server used its own key.
  EXPECT_EQ(s.instance().requests().at(0).header("Authorization").value_or(""), "Bearer fixed-key");
  // A method the server does not serve is a JSON-RPC error, as over stdio.
  auto unknown = s.ask(post(R"({"jsonrpc":"2.0","id":2,"method":"no/such"})", {withSession}));
  // The dated form of this request gets 404 with the same error code; in a session the HTTP status
  // stays 200.
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(errorCode(unknown), -32601);

  // A second initialize opens a session of its own.
  auto other = s.ask(post(initialize("2025-06-18")));
  EXPECT_NE(other.header("mcp-session-id"), sid);

  // Deletes the first session after the second was opened, so the 200 also shows that the second
  // initialize did not replace it. From then on the id is unknown, for requests and for another
  // DELETE alike.
  auto del = s.ask("DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + withSession + "\r\n\r\n");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(s.ask(post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", {withSession})).status, 404);
  EXPECT_EQ(s.ask("DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + withSession + "\r\n\r\n").status, 404);
}

TEST(Requests, BatchesOnlyWhereTheVersionAllowsThem) {
  Server s(loopbackOptions(Auth::Open), "fixed-key");
  auto init = s.ask(post(initialize("2025-03-26")));
  // Stops here if the server settled on another version, since a 2025-06-18 session refuses arrays
  // with 400 and the rest would fail for the wrong reason.
  ASSERT_EQ(init.json().at("result").at("protocolVersion").as_string(), "2025-03-26");
  const std::string withSession = "Mcp-Session-Id: " + init.header("mcp-session-id");
  auto a =
      s.ask(post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},)"
                 R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"}])",
                 {withSession}));
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = a.json();
  ASSERT_TRUE(v.is_array()) << a.body;
  // Three messages went in and two answers come out, because the notification in the middle gets
  // none. The answers are expected in the order of their requests.
  ASSERT_EQ(v.as_array().size(), 2u);
  EXPECT_EQ(v.at(0).at("id").as_int64(), 1);
  EXPECT_EQ(v.at(1).at("id").as_int64(), 2);
  EXPECT_TRUE(v.at(1).at("result").at("prompts").is_array());
  // Only notifications: accepted, no body.
  EXPECT_EQ(s.ask(post(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", {withSession})).status, 202);
}

TEST(Requests, ListenIsAnEventStreamThatEndsWithItsResultOnStop) {
  auto s = std::make_unique<Server>(loopbackOptions(Auth::Open), "fixed-key");
  Conn c(s->port());
  c.send(post(dated("subscriptions/listen", R"({"notifications":{"toolsListChanged":true}})", 9), datedHeaders()));
  // Waiting for the acknowledgement makes sure the stream is open before stop() is called;
  // otherwise the stop could overtake the request.
  const std::string head = c.readUntil("acknowledged");
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  // Tells a proxy such as nginx not to buffer the answer, which would hold events back.
  EXPECT_NE(head.find("X-Accel-Buffering: no\r\n"), std::string::npos);
  EXPECT_NE(head.find("notifications/subscriptions/acknowledged"), std::string::npos);
  // stop() runs on its own thread so that this one can read the end of the stream meanwhile. The
  // thread has to be joined before the test returns, as destroying a joinable std::thread ends the
  // program.
  std::thread stopper([&] { s->stop(); });
  // The zero-length chunk that ends a chunked body: its arrival means the stream was finished
  // properly and not just cut off.
  const std::string all = c.readUntil("\r\n0\r\n\r\n");
  stopper.join();
  EXPECT_NE(all.find(R"("id":9,"result":)"), std::string::npos) << all;
  EXPECT_NE(all.find("\r\n0\r\n\r\n"), std::string::npos);
}

}  // namespace
