// One failed exchange stays one failure: after each kind of fault an instance
// can make (a refused or reset connection, a cut or malformed answer, a
// timeout, a name that does not resolve, a bad redirect), the next exchange
// on the same client goes out and succeeds.
#include <gtest/gtest.h>

#include "client/client.h"
#include "support/fake_instance.h"
#include "support/instance_faults.h"

namespace dorivane::client {
namespace {

using testing_support::Fault;
using testing_support::faultyAnswer;
using testing_support::kFaults;
using testing_support::RawInstance;
using testing_support::RawReply;
using namespace std::chrono_literals;

TEST(ClientFault, EachFaultIsFollowedByAWorkingExchange) {
  const testing_support::RefusingPort refusing;
  const std::string dead = refusing.url();
  RawInstance inst([&](const std::string& path) { return faultyAnswer(path, dead); });
  auto client = NewClient(inst.url(), "k", Options{500ms});
  // Twice round, so that every kind of fault also follows every other.
  for (int round = 0; round < 2; ++round) {
    for (const Fault& f : kFaults) {
      SCOPED_TRACE(std::string(f.label) + ", round " + std::to_string(round));
      auto bad = client->DoSync({}, "GET", f.path);
      ASSERT_FALSE(bad.has_value()) << bad->Status << " " << bad->Body;
      EXPECT_NE(bad.error().message.find(f.error), std::string::npos) << bad.error().message;
      EXPECT_EQ(bad.error().message.find("cannot set up the request"), std::string::npos) << bad.error().message;
      for (int i = 0; i < 2; ++i) {
        auto good = client->DoSync({}, "POST", "/v1/article/", nullptr, "{}", "application/json");
        ASSERT_TRUE(good.has_value()) << good.error().message;
        EXPECT_EQ(good->Status, 200);
        EXPECT_EQ(good->Body, "ok");
      }
    }
  }
}

// An instance that never resolves fails the same way every time, with its own
// cause, however often it is tried.
TEST(ClientFault, AnUnresolvableInstanceFailsAlikeEveryTime) {
  auto client = NewClient("http://no-such-host.invalid", "k", Options{5000ms});
  auto first = client->DoSync({}, "GET", "/v1/site/");
  ASSERT_FALSE(first.has_value());
  for (int i = 0; i < 3; ++i) {
    auto again = client->DoSync({}, "GET", "/v1/site/");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, first.error().message);
  }
}

// Faults while other exchanges run: none of them takes the others down, and
// the handles of the failed ones are not handed to later exchanges.
TEST(ClientFault, FaultsAmidWorkingExchanges) {
  const testing_support::RefusingPort refusing;
  const std::string dead = refusing.url();
  RawInstance inst([&](const std::string& path) { return faultyAnswer(path, dead); });
  auto client = NewClient(inst.url(), "k", Options{500ms});
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0, good = 0, failedGood = 0;
  auto track = [&](bool expectOk) {
    return [&, expectOk](Result<Response> r) {
      std::lock_guard lock(mu);
      if (expectOk) (r && r->Body == "ok" ? good : failedGood)++;
      --pending;
      cv.notify_all();
    };
  };
  for (int round = 0; round < 3; ++round) {
    for (const Fault& f : kFaults) {
      {
        std::lock_guard lock(mu);
        pending += 2;
      }
      client->Do({}, "GET", f.path, nullptr, {}, {}, track(false));
      client->Do({}, "GET", "/v1/site/", nullptr, {}, {}, track(true));
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return pending == 0; }));
  }
  EXPECT_EQ(failedGood, 0);
  EXPECT_EQ(good, 3 * static_cast<int>(std::size(kFaults)));
}

}  // namespace
}  // namespace dorivane::client
