// Cancellation over HTTP: a client that closes its connection abandons its
// request's exchange with the instance at once, and notifications/cancelled
// in a classic session does what it does over stdio.
#include <gtest/gtest.h>

#include <atomic>

#include "http_harness.h"

namespace {

using namespace http_test;
using dorivane::http::Auth;
using Clock = std::chrono::steady_clock;

// An instance that takes a request and never answers; it notes when the
// server closes the connection.
class SilentInstance {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back for
  // url(). The thread starts last, in the constructor's body, when the lock, the condition and the
  // flags declared after thread_ are already initialised; an initialiser list would start it too
  // early.
  SilentInstance() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The thread still polls and accepts on fd_, so it is joined before the descriptor is closed;
  // otherwise another socket could be given the same number while the thread uses it. Setting
  // stop_ first bounds the join, since the two polls time out after 50 ms and 20 ms.
  ~SilentInstance() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // True once a whole request head has arrived, whether or not its body has. The flag is never
  // reset, so a request that came before the call is not missed, but a second request can't be
  // told from the first.
  bool waitForRequest(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return gotRequest_; });
  }
  // Gives the time noted by the instance's thread when it saw the close, so the caller's own
  // wake-up delay stays out of a measurement; nullopt if the timeout passes first.
  std::optional<Clock::time_point> waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return closedAt_.has_value(); });
    return closedAt_;
  }

 private:
  // Serves one connection at a time: another waits in the backlog until the peer closes the first.
  // The short poll timeouts let both loops notice stop_ when no traffic comes.
  void run() {
    pollfd lp{fd_, POLLIN, 0};
    while (!stop_ && ::poll(&lp, 1, 50) >= 0) {
      if ((lp.revents & POLLIN) == 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      while (!stop_) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // An orderly close gives 0 and a reset gives -1; both count as the server having let go of
        // the exchange.
        if (n <= 0) {
          std::lock_guard lock(mu_);
          closedAt_ = Clock::now();
          cv_.notify_all();
          break;
        }
        // A head may come in several reads, so the bytes are gathered before the blank line is
        // looked for. After that the loop reads on just to see the close.
        got.append(buf, static_cast<std::size_t>(n));
        if (got.find("\r\n\r\n") != std::string::npos) {
          std::lock_guard lock(mu_);
          gotRequest_ = true;
          cv_.notify_all();
        }
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool gotRequest_ = false;
  std::optional<Clock::time_point> closedAt_;
};

void closingTheConnectionAbandonsTheExchange(ClientLoop loop) {
  SilentInstance inst;
  Server s(loopbackOptions(Auth::Open), "fixed-key", inst.url(), loop);
  Conn c(s.port());
  c.send(post(dated("tools/call", R"({"name":"get_article","arguments":{"id":1}})"), datedHeaders()));
  ASSERT_TRUE(inst.waitForRequest());
  // Taken before close(), so the 50 ms cover the closing itself, the server noticing it and its
  // connection to the instance going down.
  const auto closed = Clock::now();
  c.close();
  auto seen = inst.waitForClose();
  ASSERT_TRUE(seen.has_value());
  EXPECT_LT(*seen - closed, std::chrono::milliseconds(50));
  EXPECT_TRUE(s.serving());
  // No client is left to read a status, so the test looks for the 499 in the server's log.
  bool logged = false;
  for (const auto& line : s.log())
    if (line.find(" POST /mcp tools/call get_article 499 ") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

// A running request of a classic session is cancelled from another
// connection (which the server may serve on another loop): by
// notifications/cancelled, or by ending the session.
void cancelledFromAnotherConnection(ClientLoop loop, bool byDelete) {
  SilentInstance inst;
  Server s(loopbackOptions(Auth::Open), "fixed-key", inst.url(), loop);
  auto init = s.ask(post(initialize("2025-06-18")));
  const std::string sid = "Mcp-Session-Id: " + init.header("mcp-session-id");
  Conn c(s.port());
  c.send(post(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_article","arguments":{"id":1}}})",
              {sid}));
  // The call must be running at the instance first; a cancellation sent sooner could arrive before
  // there is an exchange to abandon.
  ASSERT_TRUE(inst.waitForRequest());
  if (byDelete) {
    EXPECT_EQ(s.ask("DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + sid + "\r\n\r\n").status, 200);
  } else {
    auto n = s.ask(post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})", {sid}));
    EXPECT_EQ(n.status, 202);
  }
  // The cancelled call is still answered on its own connection, with HTTP 200 and the cancellation
  // in the body. The close at the instance is checked as well, since an answer alone would not
  // show that the exchange was dropped.
  auto a = c.read();
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("context canceled"), std::string::npos) << a.body;
  EXPECT_TRUE(inst.waitForClose().has_value());
}

// The JSON-RPC id and the article id are separate so that a test can reuse one and tell the
// requests apart by the other: call(5, 6) asks for article 6 under id 5.
std::string call(int id, int article) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"get_article","arguments":{"id":)" + std::to_string(article) +
         "}}}";
}

// Finds an item by its id, so callers rely on no order within the batch. The result points into
// the batch, which must outlive it; null means no such item, or an answer that is not an array.
const boost::json::value* itemWithId(const boost::json::value& batch, std::int64_t id) {
  if (!batch.is_array()) return nullptr;
  for (const auto& v : batch.as_array())
    if (v.is_object() && v.as_object().contains("id") && v.at("id").is_int64() && v.at("id").as_int64() == id)
      return &v;
  return nullptr;
}

// Each request of a batch has a stop of its own: cancelling one leaves the
// others running.
TEST(Cancel, OneItemOfABatchIsCancelledAlone) {
  for (const ClientLoop loop : {ClientLoop::Shared, ClientLoop::Siblings}) {
    SCOPED_TRACE(name(loop));
    Server s(loopbackOptions(Auth::Open), "fixed-key", loop);
    echoIds(s, 1, std::chrono::milliseconds(1500));
    // Batches belong to the 2025-03-26 revision of the protocol; 2025-06-18 removed them.
    auto init = s.ask(post(initialize("2025-03-26")));
    const std::string sid = "Mcp-Session-Id: " + init.header("mcp-session-id");
    Conn c(s.port());
    const auto start = Clock::now();
    c.send(post("[" + call(1, 1) + "," + call(2, 2) + "]", {sid}));
    ASSERT_TRUE(s.instance().waitForRequests(2));
    EXPECT_EQ(
        s.ask(post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", {sid})).status,
        202);
    auto a = c.read();
    ASSERT_EQ(a.status, 200) << a.body;
    const auto v = a.json();
    const auto* first = itemWithId(v, 1);
    const auto* second = itemWithId(v, 2);
    ASSERT_NE(first, nullptr) << a.body;
    ASSERT_NE(second, nullptr) << a.body;
    EXPECT_NE(boost::json::serialize(*first).find("context canceled"), std::string::npos) << a.body;
    EXPECT_EQ(second->at("result").at("content").at(0).at("text").as_string(), R"({"id":2})") << a.body;
    // The lower bound sits just under the 1500 ms delay given to echoIds: an earlier answer would
    // mean that cancelling item 1 had cut item 2 short or sent the batch off without waiting for
    // it.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1400));
  }
}

// One request of an id at a time in a session, whatever the connection: a
// second one is refused and not run, and cancellation reaches the first.
TEST(Cancel, ReusedIdsAreRefusedAndCancellationReachesTheRunningOne) {
  for (const ClientLoop loop : {ClientLoop::Shared, ClientLoop::Siblings}) {
    SCOPED_TRACE(name(loop));
    Server s(loopbackOptions(Auth::Open), "fixed-key", loop);
    echoIds(s, 5, std::chrono::seconds(20));  // article 5 is slow, the others answer at once
    auto init = s.ask(post(initialize("2025-03-26")));
    const std::string sid = "Mcp-Session-Id: " + init.header("mcp-session-id");
    Conn first(s.port());
    const auto start = Clock::now();
    first.send(post(call(5, 5), {sid}));
    ASSERT_TRUE(s.instance().waitForRequests(1));

    auto again = s.ask(post(call(5, 6), {sid}));
    EXPECT_EQ(again.status, 400) << again.body;
    // -32600 is JSON-RPC's code for an invalid request.
    EXPECT_EQ(again.json().at("error").at("code").as_int64(), -32600) << again.body;
    EXPECT_NE(again.body.find("duplicate message ID"), std::string::npos) << again.body;
    // In a batch: repeated ids refuse the whole batch; an item reusing the
    // running id is not run, the others are.
    auto repeated = s.ask(post("[" + call(7, 7) + "," + call(7, 8) + "]", {sid}));
    EXPECT_EQ(repeated.status, 400) << repeated.body;
    EXPECT_NE(repeated.body.find("duplicate message ID"), std::string::npos) << repeated.body;
    auto mixed = s.ask(post("[" + call(5, 9) + "," + call(8, 8) + "]", {sid}));
    ASSERT_EQ(mixed.status, 200) << mixed.body;
    EXPECT_EQ(itemWithId(mixed.json(), 5), nullptr) << mixed.body;
    EXPECT_NE(itemWithId(mixed.json(), 8), nullptr) << mixed.body;
    // The two are article 5, still running, and article 8 from the mixed batch. Articles 6 and 9
    // used the running id, and the batch with 7 and 8 under one id was refused whole.
    EXPECT_EQ(s.instance().requests().size(), 2u) << "a request with a running id reached the instance";

    EXPECT_EQ(
        s.ask(post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})", {sid})).status,
        202);
    auto a = first.read();
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("context canceled"), std::string::npos) << a.body;
    // The instance holds article 5 back for 20 seconds, so an answer within 10 can't be its
    // ordinary result.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  }
}

TEST(Cancel, ClosingTheConnectionAbandonsTheExchange) {
  for (const ClientLoop loop : kClientLoops) {
    SCOPED_TRACE(name(loop));
    closingTheConnectionAbandonsTheExchange(loop);
  }
}

TEST(Cancel, CancelledNotificationInAClassicSession) {
  for (const ClientLoop loop : kClientLoops) {
    SCOPED_TRACE(name(loop));
    cancelledFromAnotherConnection(loop, false);
  }
}

TEST(Cancel, EndingTheSessionCancelsItsRunningRequest) {
  for (const ClientLoop loop : kClientLoops) {
    SCOPED_TRACE(name(loop));
    cancelledFromAnotherConnection(loop, true);
  }
}

}  // namespace
