// The shared event loop: descriptors reported to their party, parked ones not
// (and dropped from the set once they have an event), a descriptor number
// reused after close, kept descriptors, deadlines, and tasks posted from
// another thread.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/event_loop.h"

namespace dorivane {
namespace {

using namespace std::chrono_literals;

struct Recorder final : EventLoop::Party {
  std::vector<int> seen;  // descriptors, in the order reported
  int turns = 0;
  std::optional<EventLoop::Clock::time_point> due;
  std::function<void()> onReady;
  void ready(int fd, std::uint32_t) override {
    seen.push_back(fd);
    if (onReady) onReady();
  }
  std::optional<EventLoop::Clock::time_point> deadline() override { return due; }
  void turn() override { ++turns; }
};

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void put() { EXPECT_EQ(::write(w, "x", 1), 1); }
};

// One turn that cannot wait long: a missing event shows as an empty record,
// not as a hang.
void turnBriefly(EventLoop& loop) { loop.runOnce(EventLoop::Clock::now() + 20ms); }

TEST(EventLoop, ReportsWatchedDescriptorsAndNotParkedOnes) {
  EventLoop loop;
  ASSERT_TRUE(loop.ok());
  loop.bind();
  Recorder party;
  loop.join(&party);
  Pipe p;
  ASSERT_TRUE(loop.watch(p.r, EPOLLIN, &party));
  p.put();
  turnBriefly(loop);
  EXPECT_EQ(party.seen, std::vector<int>{p.r});

  // Parked: the pending byte is not reported, and the event takes the
  // descriptor out of the set.
  party.seen.clear();
  loop.unwatch(p.r);
  turnBriefly(loop);
  turnBriefly(loop);
  EXPECT_TRUE(party.seen.empty());

  // Watched again (added anew): reported again, the byte is still there.
  ASSERT_TRUE(loop.watch(p.r, EPOLLIN, &party));
  turnBriefly(loop);
  EXPECT_EQ(party.seen, std::vector<int>{p.r});
  loop.leave(&party);
}

// A parked descriptor that is closed leaves the set without the loop knowing;
// a new descriptor with the same number must still be watched and reported.
TEST(EventLoop, DescriptorNumberReusedAfterClose) {
  EventLoop loop;
  loop.bind();
  Recorder party;
  loop.join(&party);
  auto first = std::make_unique<Pipe>();
  const int number = first->r;
  ASSERT_TRUE(loop.watch(number, EPOLLIN, &party));
  loop.unwatch(number);
  first.reset();
  Pipe second;
  ASSERT_EQ(second.r, number);  // the lowest free numbers come back
  ASSERT_TRUE(loop.watch(second.r, EPOLLIN, &party));
  second.put();
  turnBriefly(loop);
  EXPECT_EQ(party.seen, std::vector<int>{number});
  loop.leave(&party);
}

// A kept descriptor is parked like an unwatched one, but its owner forgets it
// before closing it, so watching it again is taken as it stands (no epoll_ctl):
// forgotten and closed, its number is watched anew for the next descriptor.
TEST(EventLoop, KeptDescriptorsAreTrustedUntilForgotten) {
  EventLoop loop;
  loop.bind();
  Recorder party;
  loop.join(&party);
  auto first = std::make_unique<Pipe>();
  const int number = first->r;
  ASSERT_TRUE(loop.watch(number, EPOLLIN, &party));
  loop.keep(number);
  first->put();
  ASSERT_TRUE(loop.watch(number, EPOLLIN, &party));  // back in use, the byte is reported
  turnBriefly(loop);
  EXPECT_EQ(party.seen, std::vector<int>{number});

  // Kept, then an event: it leaves the set as a parked one does.
  party.seen.clear();
  loop.keep(number);
  turnBriefly(loop);
  EXPECT_TRUE(party.seen.empty());
  ASSERT_TRUE(loop.watch(number, EPOLLIN, &party));
  turnBriefly(loop);
  EXPECT_EQ(party.seen, std::vector<int>{number});

  // Kept, forgotten, closed: the next descriptor with that number is watched.
  party.seen.clear();
  loop.keep(number);
  loop.forget(number);
  first.reset();
  Pipe second;
  ASSERT_EQ(second.r, number);
  ASSERT_TRUE(loop.watch(second.r, EPOLLIN, &party));
  second.put();
  turnBriefly(loop);
  EXPECT_EQ(party.seen, std::vector<int>{number});

  // What the trust means: kept and closed without being forgotten, the entry
  // is taken as it stands, and a new descriptor with the number goes unseen
  // (the reason an owner must forget what it keeps).
  party.seen.clear();
  loop.keep(second.r);
  ::close(second.r);
  second.r = -1;
  Pipe third;
  ASSERT_EQ(third.r, number);
  ASSERT_TRUE(loop.watch(third.r, EPOLLIN, &party));
  third.put();
  turnBriefly(loop);
  EXPECT_TRUE(party.seen.empty());
  loop.forget(third.r);
  loop.leave(&party);
}

TEST(EventLoop, PartyDeadlineEndsTheWait) {
  EventLoop loop;
  loop.bind();
  Recorder party;
  loop.join(&party);
  party.due = EventLoop::Clock::now() + 10ms;
  const auto start = EventLoop::Clock::now();
  loop.runOnce();  // would wait up to a second without the deadline
  EXPECT_LT(EventLoop::Clock::now() - start, 900ms);
  EXPECT_EQ(party.turns, 1);
  loop.leave(&party);
}

TEST(EventLoop, TaskPostedFromAnotherThreadWakesTheLoop) {
  EventLoop loop;
  loop.bind();
  std::atomic<bool> ran{false};
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    loop.post([&] { ran = true; });
  });
  const auto start = EventLoop::Clock::now();
  // The wake-up ends the wait; the task runs at the start of the next turn.
  while (!ran && EventLoop::Clock::now() - start < 5s) loop.runOnce();
  other.join();
  EXPECT_TRUE(ran);
  EXPECT_LT(EventLoop::Clock::now() - start, 900ms);
  EXPECT_FALSE(loop.turning());
}

// A task for before the wait runs in the turn it is given in: given before
// the wait (here by a posted task), it runs before it, so what it writes is
// reported in the same turn, and a task it gives runs too; given after the
// wait (by a party's event), it runs before the turn ends.
TEST(EventLoop, BeforeWaitTasksRunInTheTurnTheyAreGivenIn) {
  EventLoop loop;
  loop.bind();
  Recorder party;
  loop.join(&party);
  Pipe p;
  ASSERT_TRUE(loop.watch(p.r, EPOLLIN, &party));
  std::vector<std::string> log;
  EXPECT_EQ(EventLoop::current(), nullptr);
  loop.post([&] {
    log.push_back(EventLoop::current() == &loop ? "task in the turn" : "task outside");
    loop.beforeWaitOnce([&] {
      log.push_back("before the wait");
      p.put();
      loop.beforeWaitOnce([&] { log.push_back("given by it"); });
    });
  });
  turnBriefly(loop);
  EXPECT_EQ(log, (std::vector<std::string>{"task in the turn", "before the wait", "given by it"}));
  EXPECT_EQ(party.seen, std::vector<int>{p.r});  // written before the wait
  log.clear();

  party.onReady = [&] { loop.beforeWaitOnce([&] { log.push_back("after the wait"); }); };
  turnBriefly(loop);  // the byte is still unread
  party.onReady = nullptr;
  EXPECT_EQ(log, std::vector<std::string>{"after the wait"});
  EXPECT_EQ(EventLoop::current(), nullptr);
  loop.unwatch(p.r);
  loop.leave(&party);
}

// Tasks still posted when the loop goes are run, not dropped: they may own
// something that has to be given back.
TEST(EventLoop, PendingTasksRunAtDestruction) {
  bool ran = false;
  {
    EventLoop loop;
    loop.post([&] { ran = true; });
  }
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace dorivane
