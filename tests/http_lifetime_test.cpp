// What a connection's answers hold and how long: answers waiting for a
// client that does not read are charged to the memory budget the client
// shares (so large bodies wait instead of piling up), a client that never
// reads is let go, and a connection whose peer resets is never used after
// it is dropped (run under AddressSanitizer).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "http_harness.h"

namespace {

using namespace http_test;
using dorivane::http::Auth;

constexpr std::size_t kBody = std::size_t{2} << 20;  // 12 MiB once escaped
constexpr std::size_t kEscaped = 6 * kBody;
// The clients' receive buffers: more of an answer than this (and the
// server's send buffer) waits in the server.
constexpr int kSmallWindow = 16 * 1024;

// The instance answers every read with kBody bytes of "<", the worst case
// for escaping.
void answerLarge(Server& s) {
  s.instance().respond([](const testing_support::Recorded&) {
    testing_support::Reply r;
    r.contentType = "text/plain";
    r.body.assign(kBody, '<');
    return r;
  });
}

std::string getArticle(int id) {
  return post(dated("tools/call", R"({"name":"get_article","arguments":{"id":)" + std::to_string(id) + "}}", id),
              datedHeaders());
}

// Waits until the budget's use has not changed for a while (after it first
// rose, when `rise`: a slow build may take its time to get there).
std::size_t settled(const dorivane::MemoryBudget& budget, bool rise = false) {
  for (int rounds = 0; rise && budget.used() == 0 && rounds < 600; ++rounds)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::size_t last = budget.used();
  for (int quiet = 0, rounds = 0; quiet < 10 && rounds < 400; ++rounds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t now = budget.used();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  return last;
}

void resetConnection(Conn& c) {
  linger l{1, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  c.close();
}

TEST(Lifetime, UnreadAnswersAreChargedUntilWrittenAndNoneIsLost) {
  // Room for more than the most text one answer can make (8 MiB escaped),
  // which a body of unknown size reserves: the fake instance compresses.
  dorivane::MemoryBudget budget(64 * 1024 * 1024);
  for (const ClientLoop where : {ClientLoop::Shared, ClientLoop::Siblings}) {
    SCOPED_TRACE(name(where));
    auto options = loopbackOptions(Auth::Open);
    options.budget = &budget;
    Server s(options, "fixed-key", where);
    answerLarge(s);
    constexpr int kConns = 12;
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 1; i <= kConns; ++i) {
      conns.push_back(std::make_unique<Conn>(s.port(), kSmallWindow));
      ASSERT_TRUE(conns.back()->send(getArticle(i)));
    }
    // Nobody reads: the answers wait, charged, and the bodies beyond the
    // budget wait in the client.
    const std::size_t held = settled(budget, true);
    EXPECT_GE(held, kEscaped) << "the unwritten answers are not charged";
    EXPECT_LE(held, budget.limit());
    // Beyond the limit: at most one answer while it passes from the client
    // to its connection, and the first small piece of each body.
    EXPECT_LE(budget.peak(), budget.limit() + kEscaped + kConns * 6 * dorivane::client::kSmallBody + 64 * 1024);

    // Read at once (which answers wait for room is the client's choice),
    // each gets its whole answer.
    std::vector<Answer> answers(kConns);
    {
      std::vector<std::jthread> readers;
      for (int i = 0; i < kConns; ++i)
        readers.emplace_back([&, i] { answers[i] = conns[i]->read(std::chrono::seconds(60)); });
    }
    for (int i = 0; i < kConns; ++i) {
      SCOPED_TRACE(i + 1);
      const Answer& a = answers[i];
      ASSERT_EQ(a.status, 200);
      auto text = a.json().at("result").at("content").at(0).at("text").as_string();
      EXPECT_EQ(text.size(), kBody);
      EXPECT_EQ(a.json().at("id").as_int64(), i + 1);
    }
    EXPECT_EQ(settled(budget), 0u);
  }
}

TEST(Lifetime, AClientThatNeverReadsIsLetGo) {
  dorivane::MemoryBudget budget(64 * 1024 * 1024);
  auto options = loopbackOptions(Auth::Open);
  options.budget = &budget;
  options.limits.sendTime = std::chrono::milliseconds(300);
  Server s(options, "fixed-key");
  answerLarge(s);
  Conn stuck(s.port(), kSmallWindow);
  ASSERT_TRUE(stuck.send(getArticle(1)));
  ASSERT_TRUE(s.instance().waitForRequests(1));
  // The answer is dropped with its connection once its writing has stalled
  // for the send time.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(settled(budget), 0u);
  auto a = stuck.read(std::chrono::seconds(5));
  EXPECT_EQ(a.status, 0) << "a whole answer was read after the connection was let go";
  EXPECT_TRUE(s.serving());
}

// A peer that resets while its stream is open, or while its answer is
// written, leaves nothing that refers to the closed connection.
TEST(Lifetime, PeerResetDuringStreamsAndAnswers) {
  auto options = loopbackOptions(Auth::Open);
  options.limits.comment = std::chrono::milliseconds(1);
  Server s(options, "fixed-key", ClientLoop::Siblings);
  const std::string listen =
      post(dated("subscriptions/listen", R"({"notifications":{"toolsListChanged":true}})", 9), datedHeaders());
  for (int round = 0; round < 40; ++round) {
    Conn c(s.port());
    ASSERT_TRUE(c.send(listen));
    c.readUntil("acknowledged");
    // Comments go out every millisecond: the reset meets one being written.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    resetConnection(c);
    // And one resets right after asking, before the stream's head.
    Conn early(s.port());
    ASSERT_TRUE(early.send(listen));
    resetConnection(early);
  }
  answerLarge(s);
  for (int round = 0; round < 8; ++round) {
    Conn c(s.port());
    ASSERT_TRUE(c.send(getArticle(round + 1)));
    c.readUntil("\\u003c");
    resetConnection(c);
  }
  EXPECT_TRUE(s.serving());
}

}  // namespace
