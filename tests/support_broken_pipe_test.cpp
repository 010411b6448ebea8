// SIGPIPE turned into EPIPE, whatever the program had set before.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "support/broken_pipe.h"

namespace dorivane {
namespace {

std::atomic<int> handled{0};
void countSignal(int) { handled.fetch_add(1); }

// What a write to a pipe whose reader is closed gives, on this thread and on
// another one (the process would end instead of reporting either).
struct Outcome {
  int errnoHere = 0;
  int errnoElsewhere = 0;
};

int writeToClosedPipe() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  ::close(fds[0]);
  const ssize_t n = ::write(fds[1], "x", 1);
  const int e = n < 0 ? errno : 0;
  ::close(fds[1]);
  return e;
}

Outcome writeBothWays() {
  Outcome o;
  o.errnoHere = writeToClosedPipe();
  std::thread t([&] { o.errnoElsewhere = writeToClosedPipe(); });
  t.join();
  return o;
}

// Puts SIGPIPE's action back as it was when the test began.
class BrokenPipe : public ::testing::Test {
 protected:
  BrokenPipe() { ::sigaction(SIGPIPE, nullptr, &saved_); }
  ~BrokenPipe() override { ::sigaction(SIGPIPE, &saved_, nullptr); }
  static void setAction(void (*handler)(int)) {
    struct sigaction a = {};
    a.sa_handler = handler;
    sigemptyset(&a.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &a, nullptr), 0);
  }
  static void (*currentAction())(int) {
    struct sigaction a = {};
    ::sigaction(SIGPIPE, nullptr, &a);
    return a.sa_handler;
  }

 private:
  struct sigaction saved_ = {};
};

TEST_F(BrokenPipe, WritesFailWithEpipeAndAHandlerIsKept) {
  struct Case {
    const char* name;
    void (*before)(int);
    void (*after)(int);
    int signalsHandled;  // by countSignal, one per write
  };
  const Case cases[] = {
      {"default action", SIG_DFL, SIG_IGN, 0},
      {"ignored already", SIG_IGN, SIG_IGN, 0},
      {"the program's handler", countSignal, countSignal, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setAction(c.before);
    handled.store(0);
    ignoreBrokenPipes();
    EXPECT_EQ(currentAction(), c.after);
    const Outcome o = writeBothWays();
    EXPECT_EQ(o.errnoHere, EPIPE);
    EXPECT_EQ(o.errnoElsewhere, EPIPE);
    EXPECT_EQ(handled.load(), c.signalsHandled);
  }
}

}  // namespace
}  // namespace dorivane
