// The HTTP mode with the API client on the server's loop, on a loop of its
// own, and with worker loops as the program runs it: exchanges complete on
// other threads, and their answers reach the right connection, the right
// request and the right batch slot, however many run at once.
#include <gtest/gtest.h>

#include <atomic>

#include "http_harness.h"

namespace {

using namespace http_test;
using dorivane::http::Auth;

TEST(ClientLoops, ConcurrentDatedCallsAreEachAnsweredWithTheirOwnResult) {
  for (const ClientLoop loop : kClientLoops) {
    SCOPED_TRACE(name(loop));
    constexpr int kClients = 16, kCalls = 6;
    // A worker per kept-alive connection the client may open.
    Server s(loopbackOptions(Auth::Open), "fixed-key", loop, 2 * kClients);
    echoIds(s, 3, std::chrono::milliseconds(20));
    // The threads count their correct answers, and the one comparison is made after all have been
    // joined: 16 clients with 6 calls each must give 96.
    std::atomic<int> right{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
      clients.emplace_back([&, t] {
        Conn c(s.port());  // one kept-alive connection per client
        for (int i = 0; i < kCalls; ++i) {
          // Gives each call an article of its own, from 1 to 96, so a swapped answer can't pass
          // for the right one: client 2 in its round 3 asks for 2 * 6 + 3 + 1 = 16, under request
          // id 1016.
          const int article = t * kCalls + i + 1;
          c.send(
              post(dated("tools/call", R"({"name":"get_article","arguments":{"id":)" + std::to_string(article) + "}}",
                         1000 + article),
                   datedHeaders()));
          auto a = c.read();
          auto v = a.json();
          // The id shows that the answer belongs to this request, the text that it carries this
          // exchange's result; a mix-up on either side fails. The status and type tests come first
          // because at() throws on a missing member.
          if (a.status == 200 && v.is_object() && v.at("id").as_int64() == 1000 + article &&
              v.at("result").at("content").at(0).at("text").as_string() == R"({"id":)" + std::to_string(article) + "}")
            ++right;
        }
      });
    for (auto& c : clients) c.join();
    EXPECT_EQ(right.load(), kClients * kCalls);
    EXPECT_EQ(s.instance().requests().size(), static_cast<std::size_t>(kClients * kCalls));
  }
}

TEST(ClientLoops, BatchOfToolCallsIsAnsweredInRequestOrder) {
  for (const ClientLoop loop : kClientLoops) {
    SCOPED_TRACE(name(loop));
    Server s(loopbackOptions(Auth::Open), "fixed-key", loop);
    // Article 3 is answered 20 ms late, so later items can complete before it and the order has to
    // come from the batch, not from completion.
    echoIds(s, 3, std::chrono::milliseconds(20));
    auto init = s.ask(post(initialize("2025-03-26")));
    ASSERT_EQ(init.status, 200);
    const std::string withSession = "Mcp-Session-Id: " + init.header("mcp-session-id");
    std::string batch = "[";
    for (int i = 1; i <= 6; ++i) {
      if (i > 1) batch += ',';
      batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
               R"(,"method":"tools/call","params":{"name":"get_article","arguments":{"id":)" + std::to_string(i) +
               "}}}";
    }
    batch += "]";
    auto a = s.ask(post(batch, {withSession}));
    ASSERT_EQ(a.status, 200) << a.body;
    auto v = a.json();
    ASSERT_TRUE(v.is_array()) << a.body;
    ASSERT_EQ(v.as_array().size(), 6u);
    for (int i = 1; i <= 6; ++i) {
      // Slot i - 1 must hold request i: the first element answers id 1, the last id 6.
      EXPECT_EQ(v.at(i - 1).at("id").as_int64(), i);
      EXPECT_EQ(v.at(i - 1).at("result").at("content").at(0).at("text").as_string(),
                R"({"id":)" + std::to_string(i) + "}");
    }
  }
}

TEST(ClientLoops, StopLetsTheRunningCallFinish) {
  for (const ClientLoop loop : kClientLoops) {
    SCOPED_TRACE(name(loop));
    Server s(loopbackOptions(Auth::Open), "fixed-key", loop);
    s.instance().respond([](const testing_support::Recorded&) {
      testing_support::Reply r;
      r.body = R"({"id":5})";
      // Long enough for the stop to begin while the call is still at the instance.
      r.delay = std::chrono::milliseconds(300);
      return r;
    });
    Conn c(s.port());
    c.send(post(dated("tools/call", R"({"name":"get_article","arguments":{"id":5}})"), datedHeaders()));
    ASSERT_TRUE(s.instance().waitForRequests(1));
    // Runs on a thread of its own so that this one can read the answer while the server is
    // stopping.
    std::thread stopper([&] { s.stop(); });
    auto a = c.read();
    stopper.join();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("connection"), "close");
    // The raw string keeps its backslashes: the article's JSON sits inside a JSON string of the
    // answer, with its quotes escaped.
    EXPECT_NE(a.body.find(R"({\"id\":5})"), std::string::npos) << a.body;
    EXPECT_TRUE(s.outcome().has_value());
  }
}

}  // namespace
