// The rate limits of the HTTP mode: the buckets on a clock of the test's own
// (burst, refill, the write limit beside the other, off, the seconds to wait,
// the table's cap and its sweep, takes from many threads), then the server
// in process: 429 with Retry-After and the JSON-RPC error, nothing sent to
// the instance, a batch item refused in its slot, principals apart.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/rate_limit.h"
#include "http_harness.h"

namespace {

using dorivane::http::RateLimiter;
using dorivane::http::RateLimits;
using namespace std::chrono_literals;

const RateLimiter::Clock::time_point t0 = RateLimiter::Clock::time_point{} + 1000h;

RateLimits limits(std::uint32_t perMinute, std::uint32_t writes, std::size_t maxPrincipals = 100000) {
  RateLimits l;
  l.perMinute = perMinute;
  l.writesPerMinute = writes;
  l.maxPrincipals = maxPrincipals;
  return l;
}

// The calls of `principal` that pass out of `n` at `at`.
int passing(RateLimiter& r, std::string_view principal, int n, RateLimiter::Clock::time_point at, bool write = false) {
  int passed = 0;
  for (int i = 0; i < n; ++i) passed += r.take(principal, write, at) ? 0 : 1;
  return passed;
}

TEST(RateLimiter, BurstOfASixthOfTheMinuteThenTheRefillRate) {
  RateLimiter r(limits(600, 0));
  EXPECT_EQ(passing(r, "p", 150, t0), 100);
  auto refused = r.take("p", false, t0);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->writes);
  EXPECT_EQ(refused->perMinute, 600u);
  // One token every 100 ms.
  EXPECT_EQ(passing(r, "p", 5, t0 + 99ms), 0);
  EXPECT_EQ(passing(r, "p", 5, t0 + 100ms), 1);
  EXPECT_EQ(passing(r, "p", 5, t0 + 350ms), 2);
  // Ten seconds fill it again, and no more than that.
  EXPECT_EQ(passing(r, "p", 150, t0 + 60s), 100);

  // A caller faster than the rate gets the burst and then the rate: calls
  // every 10 ms for a minute pass 100 + 600 times (the last token may fall
  // on the minute's last call).
  RateLimiter steady(limits(600, 0));
  int passed = 0;
  for (int i = 0; i < 6000; ++i) passed += steady.take("q", false, t0 + i * 10ms) ? 0 : 1;
  EXPECT_GE(passed, 699);
  EXPECT_LE(passed, 700);
}

TEST(RateLimiter, RetryAfterIsWholeSecondsRoundedUpAtLeastOne) {
  struct Case {
    std::uint32_t perMinute;
    std::chrono::nanoseconds later;  // after the burst was taken at t0
    std::uint32_t retryAfter;
  };
  const Case cases[] = {
      {6, 0s, 10},           // capacity 1, a token every 10 s
      {6, 8200ms, 2},        // 1.8 s left
      {6, 9s, 1},            // exactly 1 s
      {6, 9999999999ns, 1},  // 1 ns left: still a second
      {1, 0s, 60},           // capacity 1, a token a minute
      {600, 0s, 1},          // 100 ms left
      {60000, 0s, 1},        // 1 ms left
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.perMinute) + " per minute, " + std::to_string(c.later.count()) + " ns later");
    RateLimiter r(limits(c.perMinute, 0));
    const int burst = std::max<int>(1, static_cast<int>(c.perMinute / 6));
    ASSERT_EQ(passing(r, "p", burst, t0), burst);
    auto refused = r.take("p", false, t0 + c.later);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->retryAfter, c.retryAfter);
  }
}

TEST(RateLimiter, WritesTakeFromBothBuckets) {
  RateLimiter r(limits(600, 120));
  // The writes' burst is 20; a refused write takes nothing from the other.
  EXPECT_EQ(passing(r, "p", 50, t0, true), 20);
  auto write = r.take("p", true, t0);
  ASSERT_TRUE(write);
  EXPECT_TRUE(write->writes);
  EXPECT_EQ(write->perMinute, 120u);
  EXPECT_EQ(passing(r, "p", 200, t0), 80);
  auto read = r.take("p", false, t0);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->writes);
  EXPECT_EQ(read->perMinute, 600u);
  // With both empty, the write is refused for the longer wait: its own
  // bucket's (500 ms to a token against 100 ms).
  write = r.take("p", true, t0);
  ASSERT_TRUE(write);
  EXPECT_TRUE(write->writes);

  // Reads alone leave the writes' bucket full.
  RateLimiter reads(limits(600, 120));
  EXPECT_EQ(passing(reads, "p", 100, t0), 100);
  EXPECT_EQ(passing(reads, "p", 1, t0 + 100ms, true), 1);
}

TEST(RateLimiter, ZeroTurnsALimitOff) {
  RateLimiter none(limits(0, 0));
  EXPECT_FALSE(none.on());
  EXPECT_EQ(passing(none, "p", 10000, t0, true), 10000);
  EXPECT_EQ(none.size(), 0u);

  RateLimiter writesOnly(limits(0, 120));
  EXPECT_TRUE(writesOnly.on());
  EXPECT_EQ(passing(writesOnly, "p", 10000, t0), 10000);
  EXPECT_EQ(writesOnly.size(), 0u);  // reads made no bucket
  EXPECT_EQ(passing(writesOnly, "p", 100, t0, true), 20);

  RateLimiter readsOnly(limits(600, 0));
  EXPECT_EQ(passing(readsOnly, "p", 150, t0, true), 100);
}

TEST(RateLimiter, PrincipalsHaveBucketsOfTheirOwn) {
  RateLimiter r(limits(6, 6));
  EXPECT_EQ(passing(r, "key:0123456789abcdef", 5, t0, true), 1);
  EXPECT_EQ(passing(r, "key:fedcba9876543210", 5, t0, true), 1);
  EXPECT_EQ(passing(r, "addr:127.0.0.1", 5, t0), 1);
  EXPECT_EQ(r.size(), 3u);
}

TEST(RateLimiter, TheTableIsCappedAndFullBucketsAreSwept) {
  // One shard of three: a fourth principal drops the full buckets at the
  // end of the list, else the one seen longest ago.
  RateLimiter r(limits(600, 0, 3), 1);
  EXPECT_EQ(passing(r, "a", 100, t0), 100);       // full again at t0 + 10 s
  EXPECT_EQ(passing(r, "b", 100, t0 + 1s), 100);  // at t0 + 11 s
  EXPECT_EQ(passing(r, "c", 1, t0 + 2s), 1);      // at t0 + 2.1 s
  // None full at the end of the list (a): a, the one seen longest ago, goes.
  EXPECT_EQ(passing(r, "d", 1, t0 + 3s), 1);
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(passing(r, "b", 150, t0 + 3s), 20);  // held: two seconds' refill, not a fresh 100
  // c, full again and now at the end, goes before b or d would.
  EXPECT_EQ(passing(r, "a", 150, t0 + 3s), 100);  // a was dropped: a fresh bucket
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(passing(r, "b", 1, t0 + 3s), 0);  // b still held, still empty

  // The sweep stops at the first bucket not yet full from the end.
  RateLimiter s(limits(600, 0), 1);
  EXPECT_EQ(passing(s, "a", 100, t0), 100);   // full again at t0 + 10 s
  EXPECT_EQ(passing(s, "b", 1, t0 + 5s), 1);  // at t0 + 5.1 s
  s.sweep(t0 + 6s);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(passing(s, "a", 150, t0 + 6s), 60);  // a kept its state: six seconds' refill
  s.sweep(t0 + 20s);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(passing(s, "a", 150, t0 + 20s), 100);
}

TEST(RateLimiter, TakesFromManyThreadsLoseNoCall) {
  RateLimiter r(limits(600, 120));
  std::atomic<int> shared{0}, own{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const std::string mine = "own:" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        if (!r.take("shared", i % 4 == 0, t0)) shared.fetch_add(1);
        if (!r.take(mine, false, t0)) own.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  // Exactly the bursts: 100 calls of which at most 20 writes for the shared
  // principal, 100 for each thread's own.
  EXPECT_EQ(shared.load(), 100);
  EXPECT_EQ(own.load(), 800);
}

TEST(RateLimiter, SettingsAreWholeNumbersInRange) {
  using dorivane::http::rateLimitSetting;
  EXPECT_EQ(rateLimitSetting("V", std::nullopt, 600).value(), 600u);
  EXPECT_EQ(rateLimitSetting("V", "0", 600).value(), 0u);
  EXPECT_EQ(rateLimitSetting("V", "1000000000", 600).value(), 1000000000u);
  for (const char* bad : {"", "-1", "1000000001", "9999999999", "12x", " 5", "1e3", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    auto r = rateLimitSetting("DORIVANE_RATE_LIMIT", bad, 600);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("DORIVANE_RATE_LIMIT must be a whole number"), std::string::npos)
        << r.error().message;
  }
}

// The server in process.

using dorivane::http::Auth;
using http_test::Answer;
using http_test::dated;
using http_test::datedHeaders;
using http_test::post;
using http_test::Server;

const char* kAuthA = "Authorization: Bearer key-a-5d1e9c";
const char* kAuthB = "Authorization: Bearer key-b-07aa31";

dorivane::http::Options limitedOptions(std::uint32_t perMinute, std::uint32_t writes, Auth auth = Auth::PassThrough) {
  auto o = http_test::loopbackOptions(auth);
  o.rateLimits.perMinute = perMinute;
  o.rateLimits.writesPerMinute = writes;
  return o;
}

std::string call(const std::string& tool, int id) {
  return dated("tools/call", R"({"name":")" + tool + R"(","arguments":{"id":7}})", id);
}

// A 429 with its Retry-After and the JSON-RPC error that names the limit.
void expectLimited(const Answer& a, int id, const std::string& limit, int retryAtMost) {
  EXPECT_EQ(a.status, 429) << a.body;
  const int retry = std::atoi(a.header("retry-after").c_str());
  EXPECT_GE(retry, 1) << a.header("retry-after");
  EXPECT_LE(retry, retryAtMost);
  auto v = a.json();
  ASSERT_TRUE(v.is_object()) << a.body;
  EXPECT_EQ(v.at("id").as_int64(), id);
  EXPECT_EQ(v.at("error").at("code").as_int64(), dorivane::codes::kRateLimited);
  EXPECT_EQ(std::string(v.at("error").at("message").as_string()),
            "rate limit exceeded: " + limit + " per minute; retry after " + std::to_string(retry) + " s");
  EXPECT_EQ(v.at("error").at("data").at("retryAfter").as_int64(), retry);
}

TEST(RateLimitedRequests, BeyondTheLimitA429ThatNeverReachesTheInstance) {
  Server s(limitedOptions(6, 0));  // one call, then one every 10 s
  // Neither other methods nor unknown tools count.
  EXPECT_EQ(s.ask(post(dated("tools/list"), datedHeaders({kAuthA}))).status, 200);
  auto unknown = s.ask(post(call("no_such_tool", 1), datedHeaders({kAuthA})));
  EXPECT_EQ(unknown.status, 200) << unknown.body;
  EXPECT_EQ(s.ask(post(call("get_article", 2), datedHeaders({kAuthA}))).status, 200);
  ASSERT_EQ(s.instance().requests().size(), 1u);

  auto limited = s.ask(post(call("get_article", 3), datedHeaders({kAuthA})));
  expectLimited(limited, 3, "6 tool calls", 10);
  EXPECT_EQ(limited.json().at("error").at("data").at("limit").as_string(), "tools");
  EXPECT_EQ(s.instance().requests().size(), 1u);
  // Another key is another principal.
  EXPECT_EQ(s.ask(post(call("get_article", 4), datedHeaders({kAuthB}))).status, 200);
  EXPECT_EQ(s.instance().requests().size(), 2u);
  expectLimited(s.ask(post(call("get_article", 5), datedHeaders({kAuthB}))), 5, "6 tool calls", 10);
  EXPECT_EQ(s.ask(post(dated("tools/list", "{}", 6), datedHeaders({kAuthA}))).status, 200);

  int refused = 0;
  for (const auto& line : s.log()) {
    EXPECT_EQ(line.find("key-a-5d1e9c"), std::string::npos) << line;
    if (line.find(" POST /mcp tools/call get_article 429 ") != std::string::npos) ++refused;
  }
  EXPECT_EQ(refused, 2);
}

TEST(RateLimitedRequests, WritesHaveTheirOwnLowerLimit) {
  Server s(limitedOptions(600, 6));
  EXPECT_EQ(s.ask(post(call("publish_article", 1), datedHeaders({kAuthA}))).status, 200);
  auto limited = s.ask(post(call("publish_article", 2), datedHeaders({kAuthA})));
  expectLimited(limited, 2, "6 write tool calls", 10);
  EXPECT_EQ(limited.json().at("error").at("data").at("limit").as_string(), "writes");
  // Reads go on, and the other principal writes.
  for (int id = 3; id < 8; ++id) EXPECT_EQ(s.ask(post(call("get_article", id), datedHeaders({kAuthA}))).status, 200);
  EXPECT_EQ(s.ask(post(call("publish_article", 9), datedHeaders({kAuthB}))).status, 200);
  std::size_t writes = 0;
  for (const auto& r : s.instance().requests()) writes += r.method == "GET" ? 0 : 1;
  EXPECT_EQ(writes, 2u);
}

TEST(RateLimitedRequests, ABatchItemBeyondTheLimitIsRefusedInItsSlot) {
  Server s(limitedOptions(6, 0, Auth::Open), "fixed-key");
  auto init = s.ask(post(http_test::initialize("2025-03-26")));
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string withSession = "Mcp-Session-Id: " + init.header("mcp-session-id");
  const std::string item =
      R"({"jsonrpc":"2.0","id":%,"method":"tools/call","params":{"name":"get_article","arguments":{"id":7}}})";
  auto with = [&](int id) {
    std::string t = item;
    t.replace(t.find('%'), 1, std::to_string(id));
    return t;
  };
  auto a = s.ask(post("[" + with(1) + "," + with(2) + R"(,{"jsonrpc":"2.0","id":3,"method":"ping"}])", {withSession}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.header("retry-after").empty());
  auto v = a.json();
  ASSERT_TRUE(v.is_array()) << a.body;
  ASSERT_EQ(v.as_array().size(), 3u);
  EXPECT_EQ(v.at(0).at("id").as_int64(), 1);
  EXPECT_TRUE(v.at(0).as_object().contains("result")) << a.body;
  EXPECT_EQ(v.at(1).at("id").as_int64(), 2);
  EXPECT_EQ(v.at(1).at("error").at("code").as_int64(), dorivane::codes::kRateLimited) << a.body;
  EXPECT_EQ(v.at(2).at("id").as_int64(), 3);
  EXPECT_TRUE(v.at(2).as_object().contains("result")) << a.body;
  EXPECT_EQ(s.instance().requests().size(), 1u);
  // The refused item's id is not left held by the session: it can be sent again.
  auto again = s.ask(post(with(2), {withSession}));
  expectLimited(again, 2, "6 tool calls", 10);
}

}  // namespace
