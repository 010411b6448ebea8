// Requests side by side, cancellation, and the ways a session ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <set>
#include <string>

#include "mcp/session_writer.h"
#include "mcp_session_harness.h"
#include "support/event_loop.h"

namespace dorivane::mcp::testing_session {
namespace {

using SessionConcurrency = SessionTest;

const std::string kLongWait = R"({"ms":60000})";

TEST_F(SessionConcurrency, SlowCallDoesNotDelayPing) {
  SessionRun s(*server_);
  handshake(s);
  s.sendLine(call(2, "wait", kLongWait));
  s.sendLine(request(3, "ping"));
  EXPECT_EQ(s.readLine(), pingAnswer(3));
  s.closeInput();
  auto a = s.readMessage();
  EXPECT_EQ(a.at("id"), 2);
  EXPECT_EQ(toolText(a), "cancelled");
  EXPECT_TRUE(s.result());
}

TEST_F(SessionConcurrency, CancelledNotificationEndsTheCallEarlyAndItIsStillAnswered) {
  SessionRun s(*server_);
  handshake(s);
  s.sendLine(call(2, "wait", kLongWait));
  s.sendLine(R"({"jsonrpc":"2.0","id":"t","method":"tools/call","params":{"name":"wait","arguments":{"ms":60000}}})");
  // A text requestId names only the text id, a number only the number.
  s.sendLine(notification("notifications/cancelled", R"({"requestId":"2"})"));
  s.sendLine(notification("notifications/cancelled", R"({"requestId":99})"));
  EXPECT_EQ(s.readLine(300ms), std::nullopt);

  s.sendLine(notification("notifications/cancelled", R"({"requestId":2,"reason":"user"})"));
  auto a = s.readMessage();
  EXPECT_EQ(a.at("id"), 2);
  EXPECT_EQ(toolText(a), "cancelled");
  s.sendLine(notification("notifications/cancelled", R"({"requestId":"t"})"));
  a = s.readMessage();
  EXPECT_EQ(a.at("id"), "t");
  EXPECT_EQ(toolText(a), "cancelled");

  // The session goes on.
  s.sendLine(request(3, "ping"));
  EXPECT_EQ(s.readLine(), pingAnswer(3));
  s.closeInput();
  EXPECT_TRUE(s.result());
  EXPECT_EQ(s.restOfOutput(), "");
}

// Ids that no integer type holds exactly are answered as the requests wrote
// them, each request on its own, and cancelled by that same id.
TEST_F(SessionConcurrency, BigIdsAreAnsweredExactlyAndCancelledOneByOne) {
  const std::vector<std::string> ids = {
      "9223372036854775807",  // the largest int64, which all the others used to become
      "9223372036854775808",
      "9223372036854775809",
      "1e308",
      "1.0000000000000001e308",
      "1" + std::string(9999, '0'),
      "1" + std::string(9998, '0') + "1",
      "-1e400",
  };
  SessionRun s(*server_);
  handshake(s);
  auto waitCall = [](const std::string& id) {
    return R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"method":"tools/call","params":{"name":"wait","arguments":{"ms":60000}}})";
  };
  for (const auto& id : ids) s.sendLine(waitCall(id));
  auto answeredId = [](const std::string& line) {
    const std::string head = R"({"jsonrpc":"2.0","id":)";
    EXPECT_EQ(line.substr(0, head.size()), head);
    const auto end = line.find(R"(,"result":)");
    EXPECT_NE(end, std::string::npos) << line.substr(0, 200);
    return line.substr(head.size(), end - head.size());
  };

  // Each cancellation ends its own request only; 1e308 is named in another
  // spelling of the same number.
  const std::vector<std::pair<std::string, std::string>> cancels = {
      {ids[5], ids[5]}, {"10e307", ids[3]}, {ids[2], ids[2]}, {ids[7], ids[7]}};
  std::set<std::string> answered;
  for (const auto& [named, want] : cancels) {
    s.sendLine(notification("notifications/cancelled", R"({"requestId":)" + named + "}"));
    auto line = s.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(answeredId(*line), want);
    EXPECT_EQ(toolText(boost::json::parse(*line)), "cancelled");
    answered.insert(want);
    EXPECT_EQ(s.readLine(100ms), std::nullopt);
  }
  // The rest are still running, each under its own id: ending the input
  // cancels and answers every one of them, once.
  s.closeInput();
  for (std::size_t i = 0; i < ids.size() - cancels.size(); ++i) {
    auto line = s.readLine();
    ASSERT_TRUE(line);
    EXPECT_TRUE(answered.insert(answeredId(*line)).second) << "answered twice";
  }
  EXPECT_EQ(answered, std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_TRUE(s.result());
  EXPECT_EQ(s.restOfOutput(), "");
}

TEST_F(SessionConcurrency, RequestReusingTheIdOfARunningOneIsNeitherRunNorAnswered) {
  SessionRun s(*server_);
  handshake(s);
  s.sendLine(call(7, "wait", kLongWait));
  s.sendLine(request(7, "ping"));
  s.sendLine(call(7, "echo", R"({"text":"second"})"));
  EXPECT_EQ(s.readLine(300ms), std::nullopt);
  s.sendLine(notification("notifications/cancelled", R"({"requestId":7})"));
  auto a = s.readMessage();
  EXPECT_EQ(a.at("id"), 7);
  EXPECT_EQ(toolText(a), "cancelled");
  // Answered, the id is free again.
  s.sendLine(request(7, "ping"));
  EXPECT_EQ(s.readLine(), pingAnswer(7));
  s.closeInput();
  EXPECT_TRUE(s.result());
  EXPECT_EQ(s.restOfOutput(), "");
}

TEST_F(SessionConcurrency, InputEndingCancelsRunningCallsAndStillAnswersThem) {
  SessionRun s(*server_);
  handshake(s);
  s.sendLine(call(2, "wait", kLongWait));
  s.sendLine(call(3, "wait", kLongWait));
  s.sendLine(request(4, "ping"));
  EXPECT_EQ(s.readLine(), pingAnswer(4));  // both calls are running now
  s.closeInput();
  auto r = s.result();
  EXPECT_TRUE(r) << r.error().message;
  std::set<int64_t> ids;
  std::string rest = s.restOfOutput();
  for (std::size_t start = 0; start < rest.size();) {
    auto nl = rest.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    auto a = boost::json::parse(rest.substr(start, nl - start));
    EXPECT_EQ(toolText(a), "cancelled");
    ids.insert(a.at("id").as_int64());
    start = nl + 1;
  }
  EXPECT_EQ(ids, (std::set<int64_t>{2, 3}));
}

TEST_F(SessionConcurrency, BadInputCancelsRunningCallsAnswersThemAndReportsTheError) {
  SessionRun s(*server_);
  handshake(s);
  s.sendLine(call(2, "wait", kLongWait));
  s.sendLine("{oops}");
  auto r = s.result();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("invalid JSON input")) << r.error().message;
  auto a = boost::json::parse(s.restOfOutput());
  EXPECT_EQ(a.at("id"), 2);
  EXPECT_EQ(toolText(a), "cancelled");
}

TEST_F(SessionConcurrency, ClosingRefusesNewRequestsAndLetsRunningOnesFinish) {
  SessionRun s(*server_);
  handshake(s);
  s.sendLine(call(2, "wait", R"({"ms":400})"));
  s.sendLine(request(1, "ping"));
  EXPECT_EQ(s.readLine(), pingAnswer(1));  // the call is running
  s.requestClosing();
  s.sendLine(request(3, "ping"));
  EXPECT_EQ(s.readLine(), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32004,"message":"server is closing"}})");
  s.sendLine("[" + call(4, "echo", R"({"text":"x"})") + "]");
  EXPECT_EQ(s.readLine(), R"([{"jsonrpc":"2.0","id":4,"error":{"code":-32004,"message":"server is closing"}}])");
  auto a = s.readMessage();
  EXPECT_EQ(a.at("id"), 2);
  EXPECT_EQ(toolText(a), "done");  // not cancelled
  // With nothing left running the session ends, although the input is open.
  auto r = s.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context canceled");
  EXPECT_EQ(s.restOfOutput(), "");
}

TEST_F(SessionConcurrency, ClosingWithNothingRunningEndsAtOnce) {
  SessionRun s(*server_);
  handshake(s);
  s.requestClosing();
  auto r = s.result(2000ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context canceled");
}

TEST_F(SessionConcurrency, ClosingCancelsOpenListenRequests) {
  SessionRun s(*server_);
  handshake(s, "2025-11-25");
  s.sendLine(request(9, "subscriptions/listen", R"({"notifications":{"toolsListChanged":true}})"));
  auto ack = s.readMessage();
  ASSERT_TRUE(ack.is_object());
  EXPECT_EQ(ack.at("method"), "notifications/subscriptions/acknowledged") << boost::json::serialize(ack);
  s.requestClosing();
  auto a = s.readMessage();
  EXPECT_EQ(a.at("id"), 9) << boost::json::serialize(a);
  auto r = s.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context canceled");
}

TEST_F(SessionConcurrency, FailedWriteEndsTheSessionWithItsError) {
  // A program that serves a session with SIGPIPE at its default action (which
  // would end the test process) must see the failed write as EPIPE all the
  // same.
  ::signal(SIGPIPE, SIG_DFL);
  SessionRun s(*server_);
  handshake(s);
  s.sendLine(call(2, "wait", kLongWait));
  s.sendLine(request(1, "ping"));
  EXPECT_EQ(s.readLine(), pingAnswer(1));
  s.closeOutputReader();
  s.sendLine(request(3, "ping"));
  auto r = s.result();  // the waiting call is cancelled, not waited for
  ::signal(SIGPIPE, SIG_IGN);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "write: broken pipe");
}

TEST_F(SessionConcurrency, LargeResultIsWrittenWhole) {
  SessionRun s(*server_);
  handshake(s);
  const std::string chunk(1024, 'z');
  s.sendLine(call(2, "echo", R"({"text":")" + chunk + R"(","repeat":8192})"));
  auto a = s.readMessage();
  const std::string text = toolText(a);
  EXPECT_EQ(text.size(), 8u * 1024 * 1024);
  EXPECT_EQ(text.find_first_not_of('z'), std::string::npos);
  s.closeInput();
  EXPECT_TRUE(s.result());
}

// Reads a pipe to its end on a thread of its own. Before go() it reads no
// more than the first `upTo` bytes (none with 0, all of them by default);
// slow, it waits 1 ms before each read, so that writers find the pipe full.
class PipeReader {
 public:
  explicit PipeReader(int fd, std::size_t upTo = std::string::npos, bool slow = false)
      : thread_([this, fd, upTo, slow] {
          std::vector<char> buf(65536);
          for (;;) {
            std::size_t want = buf.size();
            if (upTo != std::string::npos && !go_.load()) {
              if (out_.size() >= upTo) {
                std::this_thread::sleep_for(1ms);
                continue;
              }
              want = std::min(want, upTo - out_.size());
            }
            if (slow) std::this_thread::sleep_for(1ms);
            const ssize_t n = ::read(fd, buf.data(), want);
            if (n <= 0) return;
            out_.append(buf.data(), static_cast<std::size_t>(n));
          }
        }) {}
  void go() { go_ = true; }
  // After the writing end is closed: all that was read.
  std::string finish() {
    go_ = true;
    thread_.join();
    return std::move(out_);
  }

 private:
  std::atomic<bool> go_{false};
  std::string out_;
  std::thread thread_;
};

// Reads a pipe to its end once `go` is set, slowly enough that writers find
// it full.
struct SlowReader : PipeReader {
  explicit SlowReader(int fd) : PipeReader(fd, 0, true) {}
};

// Checks lines "<poster> <index> <payload>": each whole and once, and each
// poster's in the order posted.
void expectLines(const std::string& out, int posters, int perPoster,
                 const std::function<std::string(int, int)>& payload) {
  std::vector<int> next(static_cast<std::size_t>(posters), 0);
  std::size_t at = 0;
  int lines = 0;
  while (at < out.size()) {
    const std::size_t nl = out.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "a line without its end at byte " << at;
    const std::string line = out.substr(at, nl - at);
    at = nl + 1;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line.substr(0, 40);
    ASSERT_TRUE(t >= 0 && t < posters) << line.substr(0, 40);
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]) << "poster " << t;  // in order, none lost or repeated
    next[static_cast<std::size_t>(t)] = i + 1;
    ASSERT_EQ(line, std::to_string(t) + " " + std::to_string(i) + " " + payload(t, i))
        << "line " << t << " " << i << " is not whole";
    ++lines;
  }
  EXPECT_EQ(lines, posters * perPoster);
}

std::string numberedLine(int t, int i, const std::string& payload) {
  return std::to_string(t) + " " + std::to_string(i) + " " + payload + "\n";
}

// Lines written into a pipe that its reader does not empty: one that fits
// goes at once, one that fits only in part is finished by the writer's
// thread, and those after it wait their turn; all come out whole and in order.
TEST(LineWriterPipe, LineThatFitsOnlyInPartIsFinishedInOrder) {
  // Against a pipe of 64 KiB (16 pages), the default.
  const std::size_t sizes[] = {60000, 9000, 100, 4000, 30000, 1};
  auto payload = [&](int, int i) { return std::string(sizes[static_cast<std::size_t>(i)], 'p'); };
  Pipe p;
  SlowReader reader(p.r);
  std::atomic<int> failures{0};
  {
    LineWriter w(p.w, [&](const Error&) { ++failures; });
    for (int i = 0; i < static_cast<int>(std::size(sizes)); ++i)
      w.post([line = numberedLine(0, i, payload(0, i))](std::vector<std::string>& pieces) { pieces.push_back(line); });
    std::this_thread::sleep_for(20ms);
    reader.go();
    w.finish();
  }
  p.closeWrite();
  const std::string out = reader.finish();
  EXPECT_EQ(failures.load(), 0);
  expectLines(out, 1, static_cast<int>(std::size(sizes)), payload);
}

LineWriter::Job lineJob(std::string line) {
  return [line = std::move(line)](std::vector<std::string>& pieces) { pieces.push_back(line); };
}

// The payload of thread t's line i: the sizes in turn, starting at the
// thread's own, in the thread's own letter.
template <std::size_t N>
std::string cyclingPayload(const std::size_t (&sizes)[N], int t, int i) {
  return std::string(sizes[static_cast<std::size_t>(t + i) % N], static_cast<char>('a' + t));
}

// Lines posted from several threads at once while the reader falls behind:
// each comes out whole and once, and each thread's in the order it posted
// them. The sizes cross the pipe's atomic-write size, its capacity and the
// size from which a line queued behind another has its pages spliced.
TEST(LineWriterPipe, FullPipeKeepsLinesWholeOnceAndInOrder) {
  constexpr int kThreads = 4, kLines = 200;
  const std::size_t sizes[] = {1, 100, 4095, 4097, 9000, 40000, 70000, 300000};
  auto payload = [&](int t, int i) { return cyclingPayload(sizes, t, i); };
  Pipe p;
  SlowReader reader(p.r);
  reader.go();
  std::atomic<int> failures{0};
  {
    LineWriter w(p.w, [&](const Error&) { ++failures; });
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
      posters.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          w.post(lineJob(numberedLine(t, i, payload(t, i))));
          std::this_thread::sleep_for(100us);
        }
      });
    for (auto& th : posters) th.join();
    w.finish();
  }
  p.closeWrite();
  const std::string out = reader.finish();
  EXPECT_EQ(failures.load(), 0);
  expectLines(out, kThreads, kLines, payload);
}

int bytesIn(int fd) {
  int n = -1;
  EXPECT_EQ(::ioctl(fd, FIONREAD, &n), 0);
  return n;
}

// A thread in a turn of its EventLoop (as a worker loop of the client is when
// it completes calls) holds its lines until the loop waits, then writes them
// in one write, in posting order. The pipe is in packet mode: each read
// returns what one write wrote.
TEST(LineWriterLoop, LinesOfOneTurnGoOutTogetherInOneWriteAtItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_DIRECT), 0);
  Pipe p;
  p.closeRead();
  p.closeWrite();
  p.r = fds[0];
  p.w = fds[1];
  std::atomic<int> failures{0};
  LineWriter w(p.w, [&](const Error&) { ++failures; });
  EventLoop loop;
  loop.bind();
  const std::vector<std::string> first = {"1 answer\n", "2 notification\n", "3 answer\n"};
  int during = -1;
  loop.post([&] {
    for (const auto& line : first) w.post(lineJob(line));
    during = bytesIn(p.r);
  });
  loop.runOnce(EventLoop::Clock::now() + 20ms);
  EXPECT_EQ(during, 0);  // held while the turn runs
  const std::string all = first[0] + first[1] + first[2];
  std::string out(65536, '\0');
  ASSERT_EQ(bytesIn(p.r), static_cast<int>(all.size()));  // written by the turn's end, on this thread
  ssize_t n = ::read(p.r, out.data(), out.size());
  ASSERT_GT(n, 0);
  EXPECT_EQ(out.substr(0, static_cast<std::size_t>(n)), all);

  // The next turn's lines are a write of their own.
  loop.post([&] { w.post(lineJob("4 answer\n")); });
  loop.runOnce(EventLoop::Clock::now() + 20ms);
  n = ::read(p.r, out.data(), out.size());
  ASSERT_GT(n, 0);
  EXPECT_EQ(out.substr(0, static_cast<std::size_t>(n)), "4 answer\n");
  w.finish();
  EXPECT_EQ(failures.load(), 0);
}

// Several loops' threads post at once, turn after turn, lines small and
// large, while the reader falls behind: each line comes out whole and once,
// and each thread's in the order it posted them.
TEST(LineWriterLoop, SeveralLoopsPostingAtOnceLoseAndReorderNothing) {
  constexpr int kThreads = 4, kTurns = 40, kPerTurn = 5;
  const std::size_t sizes[] = {1, 100, 4095, 4097, 9000, 40000, 70000, 10};
  auto payload = [&](int t, int i) { return cyclingPayload(sizes, t, i); };
  Pipe p;
  SlowReader reader(p.r);
  reader.go();
  std::atomic<int> failures{0};
  {
    LineWriter w(p.w, [&](const Error&) { ++failures; });
    std::vector<std::thread> loops;
    for (int t = 0; t < kThreads; ++t)
      loops.emplace_back([&, t] {
        EventLoop loop;
        loop.bind();
        for (int turn = 0; turn < kTurns; ++turn) {
          loop.post([&, turn] {
            for (int j = 0; j < kPerTurn; ++j) {
              const int i = turn * kPerTurn + j;
              w.post(lineJob(numberedLine(t, i, payload(t, i))));
            }
          });
          loop.runOnce();
        }
      });
    for (auto& th : loops) th.join();
    w.finish();
  }
  p.closeWrite();
  const std::string out = reader.finish();
  EXPECT_EQ(failures.load(), 0);
  expectLines(out, kThreads, kTurns * kPerTurn, payload);
}

// finish() (the session ending as its last answer is posted on a worker)
// waits for the lines a loop's thread still holds: they are written, not
// dropped.
TEST(LineWriterLoop, FinishWaitsForLinesALoopHolds) {
  Pipe p;
  SlowReader reader(p.r);
  reader.go();
  std::atomic<int> failures{0};
  {
    LineWriter w(p.w, [&](const Error&) { ++failures; });
    std::atomic<bool> held{false};
    std::thread worker([&] {
      EventLoop loop;
      loop.bind();
      loop.post([&] {
        w.post(lineJob(numberedLine(0, 0, "last")));
        held = true;
        std::this_thread::sleep_for(30ms);  // the turn goes on while finish() is called
      });
      loop.runOnce();
    });
    while (!held) std::this_thread::sleep_for(1ms);
    w.finish();
    worker.join();
  }
  p.closeWrite();
  EXPECT_EQ(reader.finish(), numberedLine(0, 0, "last"));
  EXPECT_EQ(failures.load(), 0);
}

// Bytes that tell their place: a page read out of order, or twice, shows.
std::string patterned(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('!' + (i / 7 + seed) % 90);
  return s;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes against " << want.size() << ", first difference at "
                                       << at;
}

// Into a pipe, small pieces are copied and a large one's whole pages handed
// over; either way the reader gets the pieces' bytes in order.
TEST(SpliceAll, ThePipeGetsThePiecesInOrder) {
  constexpr std::size_t kKiB = 1024;
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"small pieces", {1, 100, 70000}},
      {"one below the size that is spliced", {256 * kKiB - 1}},
      {"one at the size that is spliced", {256 * kKiB}},
      {"a large one between small ones", {35, 3 * kKiB * kKiB + 123, 2}},
      {"two large ones side by side", {kKiB * kKiB, 5, kKiB * kKiB + 4095, 300 * kKiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) pieces.push_back(patterned(c.sizes[i], static_cast<unsigned>(i)));
    const std::string want = joined(pieces);
    Pipe p;
    PipeReader reader(p.r);
    EXPECT_TRUE(spliceAll(p.w, pieces));
    p.closeWrite();
    EXPECT_TRUE(sameBytes(reader.finish(), want));
  }
}

// The pipe holds spliced pages until they are read: the pieces' memory
// written over as soon as spliceAll returns, with half a megabyte still
// unread, changes nothing the reader gets.
TEST(SpliceAll, MemoryReusedAtOnceLeavesWhatIsStillInThePipeAlone) {
  Pipe p;
  ASSERT_GE(::fcntl(p.w, F_SETPIPE_SZ, 1 << 20), 1 << 20);
  std::vector<std::string> pieces{"{\"head\":", patterned((std::size_t{4} << 20) + 1000, 3), "}\n"};
  const std::string want = joined(pieces);
  PipeReader reader(p.r, want.size() - std::size_t{512} * 1024);
  ASSERT_TRUE(spliceAll(p.w, pieces));
  for (auto& piece : pieces) std::fill(piece.begin(), piece.end(), '#');
  reader.go();
  p.closeWrite();
  EXPECT_TRUE(sameBytes(reader.finish(), want));
}

// Where the output is no pipe the kernel will not splice, and the bytes are
// copied.
TEST(SpliceAll, OutputThatIsNoPipeGetsTheBytesCopied) {
  const int fd = ::memfd_create("out", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<std::string> pieces{"a", patterned(std::size_t{1} << 20, 1), "b\n"};
  const std::string want = joined(pieces);
  EXPECT_TRUE(spliceAll(fd, pieces));
  std::string got(want.size() + 1, '\0');
  EXPECT_EQ(::pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(want.size()));
  got.resize(want.size());
  EXPECT_TRUE(sameBytes(got, want));
  ::close(fd);
}

TEST(SpliceAll, GoneReaderIsAFailedWrite) {
  Pipe p;
  p.closeRead();
  std::vector<std::string> pieces{patterned(std::size_t{1} << 20, 0)};
  auto r = spliceAll(p.w, pieces);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "write: broken pipe");
}

TEST_F(SessionConcurrency, ManyCallsAtOnce) {
  SessionRun s(*server_);
  handshake(s);
  std::string burst;
  for (int id = 100; id < 356; ++id) burst += call(id, "wait", kLongWait) + "\n";
  s.send(burst);
  s.sendLine(request(1, "ping"));
  EXPECT_EQ(s.readLine(), pingAnswer(1));
  s.closeInput();
  std::set<int64_t> ids;
  for (int i = 0; i < 256; ++i) {
    auto a = s.readMessage();
    if (!a.is_object()) break;
    EXPECT_EQ(toolText(a), "cancelled");
    ids.insert(a.at("id").as_int64());
  }
  EXPECT_EQ(ids.size(), 256u);
  EXPECT_TRUE(s.result());
  EXPECT_EQ(s.restOfOutput(), "");
}

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Requests do not get threads of their own: the session adds its reading
// thread (here the test's) and a small fixed number of its own.
TEST_F(SessionConcurrency, ThreadsDoNotGrowWithRequests) {
  const std::size_t before = threadCount();
  SessionRun s(*server_);
  handshake(s);
  std::string burst;
  for (int id = 100; id < 200; ++id) burst += call(id, "wait", kLongWait) + "\n";
  s.send(burst);
  s.sendLine(request(1, "ping"));
  EXPECT_EQ(s.readLine(), pingAnswer(1));
  EXPECT_LE(threadCount(), before + 1 + 2);
  s.closeInput();
  for (int i = 0; i < 100; ++i) s.readLine();
  EXPECT_TRUE(s.result());
}

// A handler that loses its reply must not keep the session from ending.
TEST_F(SessionConcurrency, LostReplyIsAnsweredWithAnError) {
  SessionRun s(*server_);
  handshake(s);
  s.sendLine(call(4, "drop", "{}"));
  auto a = s.readMessage();
  ASSERT_TRUE(a.is_object());
  EXPECT_EQ(a.at("id"), 4);
  EXPECT_EQ(
      boost::json::serialize(a),
      R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"internal error: the request ended without an answer"}})");
  s.closeInput();
  EXPECT_TRUE(s.result());
}

}  // namespace
}  // namespace dorivane::mcp::testing_session
