// The HTTP mode on several loops: connections spread over the loops, and what
// the loops share stays one thing: the connection limit counts every loop's
// connections, a classic session serves requests from connections on any
// loop, and a stop ends every loop's streams and lets every loop's running
// requests finish.
#include <gtest/gtest.h>

#include <atomic>

#include "http_harness.h"

namespace {

using namespace http_test;
using dorivane::http::Auth;

const std::string kHealth = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

dorivane::http::Options withLoops(std::size_t loops) {
  auto o = loopbackOptions(Auth::Open);
  o.loops = loops;
  o.rateLimits.perMinute = 0;  // more calls at once than a principal's burst
  return o;
}

TEST(Loops, ConnectionLimitCountsTheConnectionsOfEveryLoop) {
  struct Case {
    std::size_t loops;
    std::size_t limit;
  };
  // Limits below, at and above the number of loops: a count per loop would
  // let more through wherever the limit is not a multiple of one loop's share.
  const Case cases[] = {{1, 2}, {4, 1}, {4, 3}, {4, 4}, {4, 6}, {3, 7}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.loops) + " loops, limit " + std::to_string(k.limit));
    auto options = withLoops(k.loops);
    options.limits.maxConnections = k.limit;
    Server s(options, "fixed-key");
    std::vector<std::unique_ptr<Conn>> held;
    for (std::size_t i = 0; i < k.limit; ++i) {
      held.push_back(std::make_unique<Conn>(s.port()));
      held.back()->send(kHealth);
      ASSERT_EQ(held.back()->read().status, 200) << "connection " << i;
    }
    for (int i = 0; i < 3; ++i) {
      Conn over(s.port());
      over.send(kHealth);
      EXPECT_EQ(over.read().status, 503) << "connection over the limit " << i;
    }
    // A connection closed on whichever loop makes room for one more.
    held.front()->close();
    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
      Conn next(s.port());
      next.send(kHealth);
      served = next.read().status == 200;
      if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(served);
  }
}

// The client's exchanges run on worker loops or, as the program runs them, on
// the loop of the connection that asked.
constexpr ClientLoop kSpread[] = {ClientLoop::Workers, ClientLoop::Siblings};

TEST(Loops, ClassicSessionServesConnectionsOnEveryLoopAtOnce) {
  for (const std::size_t loops : {std::size_t{1}, std::size_t{4}})
    for (const ClientLoop clientLoop : kSpread) {
      SCOPED_TRACE(std::to_string(loops) + " loops, " + name(clientLoop));
      Server s(withLoops(loops), "fixed-key", clientLoop, 8);
      echoIds(s, 4, std::chrono::milliseconds(5));
      auto init = s.ask(post(initialize("2025-11-25")));
      ASSERT_EQ(init.status, 200) << init.body;
      const std::string sid = "Mcp-Session-Id: " + init.header("mcp-session-id");
      ASSERT_EQ(s.ask(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {sid})).status, 202);

      // Clients on connections of their own (so on every loop) call in the one
      // session at the same time, each answer with its own id and article.
      constexpr int kClients = 8, kCalls = 15;
      std::atomic<int> right{0};
      std::vector<std::string> wrong(kClients);
      std::vector<std::thread> clients;
      for (int t = 0; t < kClients; ++t)
        clients.emplace_back([&, t] {
          Conn c(s.port());
          for (int i = 0; i < kCalls; ++i) {
            const int n = t * 100 + i + 1;
            c.send(post(R"({"jsonrpc":"2.0","id":)" + std::to_string(n) +
                            R"(,"method":"tools/call","params":{"name":"get_article","arguments":{"id":)" +
                            std::to_string(n) + "}}}",
                        {sid, "MCP-Protocol-Version: 2025-11-25"}));
            auto a = c.read();
            auto v = a.json();
            const bool ok =
                a.status == 200 && v.is_object() && v.as_object().contains("result") && v.at("id").as_int64() == n &&
                v.at("result").at("content").at(0).at("text").as_string() == R"({"id":)" + std::to_string(n) + "}";
            if (ok)
              ++right;
            else if (wrong[t].empty())
              wrong[t] = std::to_string(a.status) + " " + a.body;
          }
        });
      for (auto& c : clients) c.join();
      EXPECT_EQ(right.load(), kClients * kCalls);
      for (const auto& w : wrong) EXPECT_EQ(w, "");

      // Ended from one connection, it is gone for all of them.
      EXPECT_EQ(s.ask("DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + sid + "\r\n\r\n").status, 200);
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(s.ask(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {sid})).status, 404);
    }
}

TEST(Loops, StopEndsTheStreamsAndFinishesTheCallsOfEveryLoop) {
  for (const std::size_t loops : {std::size_t{1}, std::size_t{2}, std::size_t{4}})
    for (const ClientLoop clientLoop : kSpread) {
      SCOPED_TRACE(std::to_string(loops) + " loops, " + name(clientLoop));
      auto s = std::make_unique<Server>(withLoops(loops), "fixed-key", clientLoop, 8);
      s->instance().respond([](const testing_support::Recorded&) {
        testing_support::Reply r;
        r.body = R"({"id":5})";
        r.delay = std::chrono::milliseconds(300);
        return r;
      });
      // More streams and calls than loops: some of each on every loop.
      constexpr int kEach = 5;
      std::vector<std::unique_ptr<Conn>> streams, calls;
      for (int i = 0; i < kEach; ++i) {
        streams.push_back(std::make_unique<Conn>(s->port()));
        streams.back()->send(post(
            dated("subscriptions/listen", R"({"notifications":{"toolsListChanged":true}})", 10 + i), datedHeaders()));
        ASSERT_NE(streams.back()->readUntil("acknowledged").find("acknowledged"), std::string::npos);
        calls.push_back(std::make_unique<Conn>(s->port()));
        calls.back()->send(
            post(dated("tools/call", R"({"name":"get_article","arguments":{"id":5}})", 20 + i), datedHeaders()));
      }
      ASSERT_TRUE(s->instance().waitForRequests(kEach));
      std::thread stopper([&] { s->stop(); });
      for (int i = 0; i < kEach; ++i) {
        const std::string all = streams[i]->readUntil("\r\n0\r\n\r\n");
        EXPECT_NE(all.find(R"("id":)" + std::to_string(10 + i) + R"(,"result":)"), std::string::npos) << all;
        EXPECT_NE(all.find("\r\n0\r\n\r\n"), std::string::npos) << all;
        auto a = calls[i]->read();
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("connection"), "close");
        EXPECT_NE(a.body.find(R"({\"id\":5})"), std::string::npos) << a.body;
      }
      stopper.join();
      EXPECT_TRUE(s->outcome().has_value());
      // Once stopped, nothing listens any more.
      Conn after(s->port());
      EXPECT_FALSE(after.ok());
    }
}

}  // namespace
