// What the HTTP mode tells its operator about each request: the request id
// (taken or made, and passed on to the instance), the JSON access lines, and
// the client address behind trusted proxies.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <set>

#include "http/proxies.h"
#include "http/routes.h"
#include "http/sha256.h"
#include "http_harness.h"

namespace {

using namespace http_test;
using dorivane::http::Auth;
using dorivane::http::LogFormat;
using dorivane::http::TrustedProxies;
namespace bj = boost::json;

// Runs a table of lists through parse. Commas and spaces both separate entries, IPv6 may stand in
// brackets, and a prefix length may not exceed the address width: 32 bits for IPv4, so /33 fails,
// and 128 for IPv6, so /129 fails. Host names and ports are refused.
TEST(TrustedProxies, ListsAreReadAndBadEntriesNamed) {
  struct Case {
    const char* list;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"10.0.0.0/8, 192.168.1.0/24 ::1", true},
      {"fd00::/8,[::1]", true},
      {"0.0.0.0/0", true},
      {"", true},
      {"10.0.0.0/33", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/x", false},
      {"proxy.example", false},
      {"10.0.0.1:80", false},
      {"fd00::/129", false},
      {" , ", false},
  };
  for (const auto& c : cases) {
    auto r = TrustedProxies::parse(c.list);
    EXPECT_EQ(r.has_value(), c.ok) << c.list;
    // The error exists just for a refused list. Its message has to name the setting, so that an
    // operator knows which variable to correct.
    if (!r) {
      EXPECT_NE(r.error().message.find("DORIVANE_TRUSTED_PROXIES"), std::string::npos) << r.error().message;
    }
  }
}

TEST(TrustedProxies, TheClientIsTheNearestUntrustedHop) {
  auto proxies = TrustedProxies::parse("10.0.0.0/8, 192.168.7.7, fd00::/8");
  ASSERT_TRUE(proxies.has_value());
  struct Case {
    const char* label;
    const char* peer;
    // One element per header line, and one element may itself hold several hops separated by
    // commas.
    std::vector<std::string_view> chain;
    const char* client;
  };
  const Case cases[] = {
      {"no header", "10.1.2.3", {}, "10.1.2.3"},
      {"one hop from a trusted proxy", "10.1.2.3", {"203.0.113.9"}, "203.0.113.9"},
      {"an untrusted peer's header is ignored", "198.51.100.1", {"203.0.113.9"}, "198.51.100.1"},
      {"a forged start of the chain stays behind", "10.1.2.3", {"1.1.1.1, 203.0.113.9"}, "203.0.113.9"},
      {"trusted hops are skipped", "10.1.2.3", {"203.0.113.9, 10.9.9.9, 192.168.7.7"}, "203.0.113.9"},
      {"headers in order, the last one nearest", "10.1.2.3", {"1.1.1.1", "203.0.113.9, 10.2.2.2"}, "203.0.113.9"},
      {"all trusted: the farthest", "10.1.2.3", {"10.5.5.5, 10.6.6.6"}, "10.5.5.5"},
      {"garbage stops the walk", "10.1.2.3", {"203.0.113.9, unknown"}, "10.1.2.3"},
      {"garbage after a believed hop", "10.1.2.3", {"evil, 203.0.113.9"}, "203.0.113.9"},
      {"IPv6 through an IPv6 proxy", "fd00::1", {"2001:db8::5"}, "2001:db8::5"},
      {"a mapped IPv4 peer is its IPv4 address", "::ffff:10.1.2.3", {"203.0.113.9"}, "203.0.113.9"},
      {"a /8 does not take in its neighbour", "11.0.0.1", {"203.0.113.9"}, "11.0.0.1"},
      {"a host entry is exact", "192.168.7.8", {"203.0.113.9"}, "192.168.7.8"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxies->client(c.peer, c.chain), c.client) << c.label;
  // A default-constructed list trusts nobody, so the peer is the client whatever the header
  // claims.
  EXPECT_EQ(TrustedProxies().client("10.1.2.3", {"203.0.113.9"}), "10.1.2.3");
}

TEST(TokenDigests, AreSha256AndComparedWhole) {
  using dorivane::http::sha256;
  // Writes the high four bits of a byte before the low four, the usual order of printed digests:
  // 0xba becomes "ba".
  const auto hex = [](const dorivane::http::Digest& d) {
    std::string out;
    for (const auto b : d) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  };
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(dorivane::http::sameDigest(sha256("token"), sha256("token")));
  auto other = sha256("token");
  // Flips the lowest bit of the last byte, so a comparison that stopped before the end would
  // wrongly find the two equal.
  other.back() ^= 1;
  EXPECT_FALSE(dorivane::http::sameDigest(sha256("token"), other));
}

testing_support::Reply reply(std::string body) {
  testing_support::Reply r;
  r.body = std::move(body);
  return r;
}

std::string call(int id) { return dated("tools/call", R"({"name":"get_article","arguments":{"id":7}})", id); }

// Sends one tool call per row and reads the id back from the request the instance recorded, not
// from the answer to the client.
TEST(RequestIds, TakenWhenUsableMadeOtherwiseAndSentToTheInstance) {
  Server s(loopbackOptions(Auth::Open), "fixed-key");
  s.instance().respond([](const testing_support::Recorded&) { return reply(R"({"id":7})"); });
  // One character over the router's limit, the shortest id that must be replaced for its length.
  const std::string tooLong(dorivane::http::detail::Router::kMaxRequestId + 1, 'a');
  struct Case {
    const char* label;
    std::vector<std::string> headers;
    std::string kept;  // empty: a new id is made
  };
  const Case cases[] = {
      {"given", {"X-Request-Id: req-4711.a/b+c=d"}, "req-4711.a/b+c=d"},
      {"none", {}, ""},
      {"with a space", {"X-Request-Id: two words"}, ""},
      {"with a quote", {"X-Request-Id: a\"b"}, ""},
      {"too long", {"X-Request-Id: " + tooLong}, ""},
  };
  // regex_match has to cover the whole string, so a made id is exactly 16 lowercase hex digits.
  const std::regex made("[0-9a-f]{16}");
  // Holds the ids of all rows, taken and made, so that a made id that repeats an earlier one fails
  // the insert below.
  std::set<std::string> seen;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto a = s.ask(post(call(static_cast<int>(i) + 1), datedHeaders(c.headers)));
    ASSERT_EQ(a.status, 200) << c.label << ": " << a.body;
    auto reqs = s.instance().requests();
    // Each call must reach the instance exactly once. The check is fatal because back() below
    // needs a non-empty list.
    ASSERT_EQ(reqs.size(), i + 1) << c.label;
    // A missing header becomes the empty string, which matches neither a kept id nor the pattern
    // of a made one.
    const std::string sent = reqs.back().header("X-Request-Id").value_or("");
    if (!c.kept.empty())
      EXPECT_EQ(sent, c.kept) << c.label;
    else
      EXPECT_TRUE(std::regex_match(sent, made)) << c.label << ": " << sent;
    EXPECT_TRUE(seen.insert(sent).second) << c.label << ": reused " << sent;
  }
}

// The JSON access lines, parsed, in order.
std::vector<bj::object> jsonLines(Server& s) {
  std::vector<bj::object> out;
  for (const auto& line : s.log()) {
    boost::system::error_code ec;
    auto v = bj::parse(line, ec);
    // A line that does not parse fails the test without ending it, and the remaining lines are
    // still collected.
    EXPECT_FALSE(ec) << line;
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

TEST(JsonAccessLog, EveryLineIsAnObjectWithTheRequestsFacts) {
  auto options = loopbackOptions(Auth::PassThrough);
  options.logFormat = LogFormat::Json;
  Server s(options);
  ASSERT_NE(s.port(), 0);
  s.instance().respond([](const testing_support::Recorded&) { return reply(R"({"id":7})"); });
  // The key goes through to the instance in this mode, so it passes through the server and could
  // leak into a log line.
  const std::string secret = "Bearer key-that-must-not-show-9f3";
  auto a = s.ask(post(
      call(1), datedHeaders({"Authorization: " + secret, "X-Request-Id: rid-1", "User-Agent: agent \"quoted\"\tx"})));
  ASSERT_EQ(a.status, 200) << a.body;
  auto b = s.ask("GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(b.status, 404);
  // Stopping first puts the closing "stopped" line, checked below, into the log before it is read.
  s.stop();

  // Searches the raw text before any parsing, so the key is found in whichever field it might turn
  // up.
  for (const auto& line : s.log()) EXPECT_EQ(line.find("key-that-must-not-show"), std::string::npos) << line;
  auto lines = jsonLines(s);
  // The start line, two access lines and the stop line make four. The check is fatal because
  // front() and back() follow.
  ASSERT_GE(lines.size(), 4u);
  // The server's own lines are objects too.
  EXPECT_EQ(lines.front().at("msg").as_string().subview().substr(0, 15), "serving MCP on ");
  EXPECT_EQ(lines.back().at("msg").as_string(), "stopped");
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(std::string(l.at("time").as_string()), time)) << l;

  // These point into lines, which must not be changed while they are in use.
  const bj::object* callLine = nullptr;
  const bj::object* missing = nullptr;
  for (const auto& l : lines) {
    if (l.contains("tool")) callLine = &l;
    if (l.contains("path") && l.at("path") == "/nowhere") missing = &l;
  }
  ASSERT_NE(callLine, nullptr);
  EXPECT_EQ(callLine->at("method"), "POST");
  EXPECT_EQ(callLine->at("path"), "/mcp");
  EXPECT_EQ(callLine->at("mcpMethod"), "tools/call");
  EXPECT_EQ(callLine->at("tool"), "get_article");
  EXPECT_EQ(callLine->at("status"), 200);
  EXPECT_EQ(callLine->at("requestId"), "rid-1");
  // The quotes survive the trip through JSON, while the tab, a control character, is logged as a
  // question mark.
  EXPECT_EQ(callLine->at("userAgent"), "agent \"quoted\"?x");
  EXPECT_EQ(callLine->at("bytes").as_int64(), static_cast<std::int64_t>(a.body.size()));
  EXPECT_TRUE(callLine->at("durationMs").is_number());
  // The client's port differs from run to run, so the address is compared up to the colon.
  EXPECT_TRUE(std::string(callLine->at("remote").as_string()).starts_with("127.0.0.1:"));
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->at("status"), 404);
  // Fields that do not apply to a request are left out of its object, not written empty.
  EXPECT_FALSE(missing->contains("mcpMethod"));
  EXPECT_FALSE(missing->contains("sessionId"));
}

// Opens a session with initialize, then sends tools/list under the session id it was given. The
// access line of that second request must carry the same id.
TEST(JsonAccessLog, ClassicSessionsAreNamed) {
  auto options = loopbackOptions(Auth::Open);
  options.logFormat = LogFormat::Json;
  Server s(options, "fixed-key");
  auto init = s.ask(post(initialize("2025-06-18")));
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string sid = init.header("mcp-session-id");
  ASSERT_FALSE(sid.empty());
  auto list = s.ask(post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
                         {"Mcp-Session-Id: " + sid, "MCP-Protocol-Version: 2025-06-18"}));
  ASSERT_EQ(list.status, 200) << list.body;
  s.stop();  // the access lines are written once the loop waits: all of them by now
  int named = 0;
  for (const auto& l : jsonLines(s))
    if (l.contains("mcpMethod") && l.at("mcpMethod") == "tools/list") {
      EXPECT_EQ(l.at("sessionId").as_string(), sid);
      ++named;
    }
  // Without this count the test would pass if no tools/list line had been logged at all.
  EXPECT_EQ(named, 1);
}

TEST(ForwardedFor, BelievedFromTrustedProxiesOnly) {
  struct Case {
    const char* label;
    const char* trusted;  // null: none
    std::string remote;   // how the access line names the client (a prefix)
  };
  // The character after the address matters: a client taken from the header has no port and is
  // followed by a space, the direct peer is followed by a colon and its port.
  const Case cases[] = {
      {"loopback trusted", "127.0.0.0/8", "203.0.113.9 "},
      {"another block trusted", "10.0.0.0/8", "127.0.0.1:"},
      {"none trusted", nullptr, "127.0.0.1:"},
  };
  for (const auto& c : cases) {
    auto options = loopbackOptions(Auth::Open);
    if (c.trusted != nullptr) options.proxies = *TrustedProxies::parse(c.trusted);
    Server s(options, "fixed-key");
    s.instance().respond([](const testing_support::Recorded&) { return reply(R"({"id":7})"); });
    auto a = s.ask(post(call(1), datedHeaders({"X-Forwarded-For: 198.51.100.4, 203.0.113.9"})));
    ASSERT_EQ(a.status, 200) << c.label << ": " << a.body;
    s.stop();
    int found = 0;
    for (const auto& line : s.log()) {
      const auto at = line.find(" POST /mcp tools/call");
      if (at == std::string::npos) continue;
      ++found;
      // "<date> <time> <remote> POST ..."
      const std::string rest = line.substr(20);
      // The date takes 10 characters, the time 8, and a space follows each, so the client starts
      // at offset 20.
      EXPECT_TRUE(rest.starts_with(c.remote)) << c.label << ": " << line;
    }
    EXPECT_EQ(found, 1) << c.label;
  }
}

}  // namespace
