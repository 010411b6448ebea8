// A body that cannot be held for want of memory fails its exchange alone:
// the allocation fails inside libcurl's body callback, where nothing may
// unwind, and the loop goes on serving the next exchange.
#include <gtest/gtest.h>

#include <optional>

#include "client/client.h"
#include "support/event_loop.h"
#include "support/failing_allocations.h"
#include "support/fake_instance.h"

namespace {

using namespace dorivane;

// Runs one exchange on a loop of this thread (so that the failing
// allocations, which are this thread's, reach the body callback).
Result<client::Response> exchange(EventLoop& loop, const client::Client& c) {
  std::optional<Result<client::Response>> got;
  c.Do({}, "GET", "/v1/article/1", nullptr, {}, {}, [&](Result<client::Response> r) { got = std::move(r); });
  const auto until = EventLoop::Clock::now() + std::chrono::seconds(20);
  while (!got && EventLoop::Clock::now() < until) loop.runOnce(EventLoop::Clock::now() + std::chrono::milliseconds(10));
  return got.value_or(std::unexpected(Error("no answer in time")));
}

TEST(ClientMemory, ABodyThatCannotBeHeldFailsItsExchangeAlone) {
  testing_support::FakeInstance inst;
  inst.respond([](const testing_support::Recorded&) {
    testing_support::Reply r;
    r.contentType = "text/plain";
    r.body.assign(std::size_t{4} << 20, 'a');  // held whole: one allocation of 4 MiB
    return r;
  });
  EventLoop loop;
  loop.bind();
  client::Options o;
  o.loop = &loop;
  auto c = client::NewClient(inst.url(), "key-of-the-test", o);
  {
    testing_support::FailAllocationsAbove small(std::size_t{1} << 20);
    auto r = exchange(loop, *c);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("out of memory for the answer"), std::string::npos) << r.error().message;
  }
  auto again = exchange(loop, *c);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->Status, 200);
  EXPECT_EQ(again->Body.size(), std::size_t{4} << 20);
}

}  // namespace
