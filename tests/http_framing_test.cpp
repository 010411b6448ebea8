// How the HTTP mode reads a request's framing where the parser leaves the
// rules to us: transfer codings, headers that must not repeat, the head's
// size and time limits over several reads, the absolute form of a target,
// and HEAD answers.
#include <gtest/gtest.h>

#include "http/sessions.h"
#include "http_harness.h"

namespace {

using namespace http_test;
using dorivane::http::Auth;

// A request that, were its framing misread, would be served as a second one.
const std::string kHidden = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// One chunk of a chunked body, then the last chunk.
std::string chunked(const std::string& data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + data + "\r\n0\r\n\r\n";
}

std::string head(const std::string& lines) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + lines + "\r\n";
}

// Refused requests get one answer and the connection closes: whatever they
// carry behind the head is never served as a request of its own.
TEST(Framing, RefusedHeadsAreAnsweredOnceAndClose) {
  Server s(loopbackOptions(Auth::Open), "fixed-key");
  ASSERT_NE(s.port(), 0);
  const std::string list = dated("tools/list");
  const std::string chunkedHidden = chunked(kHidden);
  struct Case {
    const char* label;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"chunked, identity", head("Transfer-Encoding: chunked, identity\r\n") + kHidden, 400},
      {"identity", head("Transfer-Encoding: identity\r\n") + kHidden, 400},
      {"gzip", head("Transfer-Encoding: gzip\r\n") + kHidden, 400},
      {"gzip, chunked, identity", head("Transfer-Encoding: gzip, chunked, identity\r\n") + kHidden, 400},
      {"gzip, chunked (a coding not implemented)", head("Transfer-Encoding: gzip, chunked\r\n") + chunkedHidden, 501},
      {"chunked on two lines", head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + chunkedHidden,
       400},
      {"empty coding", head("Transfer-Encoding: ,chunked\r\n") + chunkedHidden, 400},
      {"chunked and Content-Length",
       head("Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(chunkedHidden.size()) + "\r\n") +
           chunkedHidden,
       400},
      {"two Host lines, loopback then foreign",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n"
       "MCP-Protocol-Version: 2026-07-28\r\nContent-Length: " +
           std::to_string(list.size()) + "\r\n\r\n" + list + kHidden,
       400},
      {"two Authorization lines",
       post(list, datedHeaders({"Authorization: Bearer a", "Authorization: Bearer b"})) + kHidden, 400},
      {"two MCP-Protocol-Version lines", post(list, datedHeaders({"MCP-Protocol-Version: 2025-06-18"})) + kHidden, 400},
      {"two Mcp-Session-Id lines", post(list, {"Mcp-Session-Id: a", "mcp-session-id: b"}) + kHidden, 400},
      {"two Mcp-Method lines", post(list, datedHeaders({"Mcp-Method: tools/list", "Mcp-Method: tools/list"})) + kHidden,
       400},
      {"two Mcp-Name lines", post(list, datedHeaders({"Mcp-Name: a", "Mcp-Name: a"})) + kHidden, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Conn conn(s.port());
    ASSERT_TRUE(conn.send(c.request));
    auto a = conn.read();
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.header("connection"), "close");
    EXPECT_TRUE(conn.closedWithin(std::chrono::seconds(5)));
    EXPECT_EQ(conn.rest().find("HTTP/1.1"), std::string::npos) << conn.rest();
    EXPECT_TRUE(s.serving());
  }
  // The one coding that is read: chunked, in any case.
  auto ok = s.ask(head("MCP-Protocol-Version: 2026-07-28\r\nTransfer-Encoding: Chunked\r\n") + chunked(list));
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// The head's limit counts every byte of it, however many reads bring it.
TEST(Framing, HeadLimitHoldsAcrossReads) {
  auto options = loopbackOptions(Auth::Open);
  Server s(options, "fixed-key");
  const std::string half = "X-Pad: " + std::string(40000, 'a') + "\r\n";
  struct Case {
    const char* label;
    std::vector<std::string> writes;
    int status;
  };
  const std::vector<Case> cases = {
      {"two writes of 40 KB", {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + half, half + "\r\n"}, 431},
      {"a long request line, then fields",
       {"GET /healthz?" + std::string(60000, 'q') + " HTTP/1.1\r\n", "Host: 127.0.0.1\r\n" + half + "\r\n"},
       431},
      {"one write within the limit", {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + half + "\r\n"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Conn conn(s.port());
    for (const auto& w : c.writes) {
      ASSERT_TRUE(conn.send(w));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(conn.read().status, c.status);
  }
  EXPECT_TRUE(s.serving());
}

// The first request's head must be complete within the head time from the
// accept, not from its first byte.
TEST(Framing, FirstHeadTimeRunsFromTheAccept) {
  auto options = loopbackOptions(Auth::Open);
  options.limits.headTime = std::chrono::milliseconds(1000);
  Server s(options, "fixed-key");
  Conn c(s.port());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const std::string slow = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool closed = false;
  for (char ch : slow) {
    if (!c.send(std::string(1, ch)) || c.closedWithin(std::chrono::milliseconds(100))) {
      closed = true;
      break;
    }
  }
  if (!closed) closed = c.closedWithin(std::chrono::seconds(3));
  EXPECT_TRUE(closed);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::milliseconds(1600));  // from the first byte it would be 1700
}

TEST(Framing, AbsoluteTargetsAndHead) {
  Server s(loopbackOptions(Auth::Open), "fixed-key");
  const std::string port = std::to_string(s.port());
  const std::string list = dated("tools/list");
  auto absolute = [&](const std::string& authority, const std::string& host) {
    return "POST http://" + authority + "/mcp HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/json\r\nMCP-Protocol-Version: 2026-07-28\r\nContent-Length: " +
           std::to_string(list.size()) + "\r\n\r\n" + list;
  };
  auto served = s.ask(absolute("127.0.0.1:" + port, "127.0.0.1:" + port));
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_TRUE(served.json().at("result").at("tools").is_array());
  // The authority is the host the request names, whatever Host says.
  EXPECT_EQ(s.ask(absolute("localhost:" + port, "evil.example")).status, 200);
  EXPECT_EQ(s.ask(absolute("evil.example", "127.0.0.1")).status, 403);
  EXPECT_EQ(s.ask("GET HTTP://127.0.0.1:" + port + "/healthz?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 200);
  EXPECT_EQ(s.ask("GET http:///healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 400);

  // HEAD is answered with the head alone; the connection's next answer is
  // read where it begins.
  Conn c(s.port());
  c.send("HEAD /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  c.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string both = c.readUntil("\r\n\r\nok");
  EXPECT_EQ(both.find("HTTP/1.1 200 OK\r\n"), 0u) << both;
  const auto second = both.find("HTTP/1.1 200 OK\r\n", 1);
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_EQ(both.substr(second - 4, 4), "\r\n\r\n") << both;  // nothing between the two answers
  EXPECT_NE(both.find("Content-Length: 2\r\n"), std::string::npos) << both;
}

// A HEAD request refused for its framing is answered with the head alone
// too: the connection's framing holds up to its close.
TEST(Framing, RefusedHeadRequestsGetTheHeadAlone) {
  Server s(loopbackOptions(Auth::Open), "fixed-key");
  struct Case {
    const char* label;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"repeated Host", "HEAD /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"a field without a colon", "HEAD /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nNoColon\r\n\r\n", 400},
      {"a body over the limit", "HEAD /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999\r\n\r\n", 413},
      {"an unknown coding", "HEAD /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Conn conn(s.port());
    ASSERT_TRUE(conn.send(c.request));
    EXPECT_TRUE(conn.closedWithin(std::chrono::seconds(5)));
    const std::string& all = conn.rest();
    EXPECT_EQ(all.find("HTTP/1.1 " + std::to_string(c.status) + " "), 0u) << all;
    const auto end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << all;
    EXPECT_EQ(end + 4, all.size()) << "a body after the head: " << all;
  }
  EXPECT_TRUE(s.serving());
}

// A full table makes room for a new session by ending the one idle longest.
TEST(SessionTable, AFullTableEndsTheSessionIdleLongest) {
  using dorivane::http::Sessions;
  Sessions table(2, std::chrono::minutes(30));
  const auto t0 = Sessions::Clock::now();
  const dorivane::http::Digest token{};
  std::vector<std::shared_ptr<dorivane::http::Session>> made;
  for (int i = 0; i < 4; ++i) {
    made.push_back(*Sessions::make(token));
    table.add(made.back(), t0 + std::chrono::seconds(i));
  }
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.find(made[0]->id, token, t0 + std::chrono::seconds(5)), nullptr);
  EXPECT_EQ(table.find(made[1]->id, token, t0 + std::chrono::seconds(5)), nullptr);
  EXPECT_NE(table.find(made[3]->id, token, t0 + std::chrono::seconds(5)), nullptr);
}

// The sweep of idle sessions stays due while sessions are left, even when
// every one of them has a request running.
TEST(SessionTable, SweepStaysDueWhileOnlyBusySessionsRemain) {
  using dorivane::http::Sessions;
  const auto idle = std::chrono::minutes(30);
  Sessions table(10, idle);
  const auto t0 = Sessions::Clock::now();
  const dorivane::http::Digest token{};
  auto busy = *Sessions::make(token);
  auto quiet = *Sessions::make(token);
  table.add(busy, t0);
  table.add(quiet, t0);
  const auto stop = table.begin(*busy, "1", "tools/call");
  ASSERT_TRUE(stop.has_value());
  EXPECT_FALSE(table.begin(*busy, "1", "tools/call").has_value()) << "an id that runs is not begun again";

  // The idle one goes; the busy one stays, and the sweep is due again.
  auto next = table.expire(t0 + idle);
  EXPECT_EQ(table.size(), 1u);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, t0 + 2 * idle);

  // Its request ends: a full idle time later the sweep ends it too.
  table.finish(*busy, "1", t0 + idle + std::chrono::minutes(1));
  next = table.expire(*next);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, t0 + 2 * idle + std::chrono::minutes(1));
  EXPECT_FALSE(table.expire(*next).has_value());
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(stop->stop_requested());
}

}  // namespace
