// The memory budget for answer text: past their first kSmallBody bytes,
// bodies are received only while the budget has room; transfers that would
// grow it wait (paused, not failed) until text is given back, and small
// answers go through meanwhile.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "client/client.h"
#include "support/raw_instance.h"

namespace dorivane::client {
namespace {

using testing_support::RawInstance;
using testing_support::RawReply;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// Describe's text of an answer with each "<" written as "\\u003c", as the
// tool result's escaping writes it: six bytes of text for one of body.
class EscapingText final : public DescribedBody {
 public:
  std::string take() { return std::move(text_); }
  std::size_t held() const override { return text_.size(); }
  std::size_t textBound(std::size_t bodyBytes) const override { return 64 + 6 * bodyBytes; }

 private:
  void startText(std::size_t) override { text_.clear(); }
  void text(std::string_view piece) override {
    for (char c : piece)
      if (c == '<')
        text_ += "\\u003c";
      else
        text_ += c;
  }
  void endText() override {}
  std::string text_;
};

// What the completions leave: each answer's escaped text, still charged to
// the budget the way the session charges an answer it has not yet written.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::vector<MemoryBudget::Charge> charges;
  int failures = 0;

  void add(Result<Response> r, std::string text, MemoryBudget& budget) {
    std::lock_guard lock(mu);
    if (!r || r->Status != 200) ++failures;
    charges.emplace_back(&budget, text.size());
    texts.push_back(std::move(text));
    cv.notify_all();
  }
  // The count once it has not changed for `quiet`.
  std::size_t settled(std::chrono::milliseconds quiet) {
    std::unique_lock lock(mu);
    for (;;) {
      const std::size_t n = texts.size();
      if (!cv.wait_for(lock, quiet, [&] { return texts.size() != n; })) return n;
    }
  }
  bool waitFor(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return texts.size() >= n; });
  }
  void giveBackOne() {
    std::lock_guard lock(mu);
    for (auto& c : charges)
      if (c.bytes() > 0) {
        c = MemoryBudget::Charge();
        return;
      }
  }
};

TEST(ClientBudget, LargeBodiesWaitForRoomSmallOnesDoNot) {
  constexpr int kLarge = 16;
  constexpr std::size_t kBody = 256 * 1024;  // of "<": 1.5 MiB once escaped
  const std::size_t escaped = 6 * kBody;
  const std::string body(kBody, '<');
  RawInstance inst([&](const std::string& path) {
    return path == "/small" ? RawReply::ok("{\"small\":true}") : RawReply::ok(body);
  });
  MemoryBudget budget(4 * kMiB);
  Options options;
  options.budget = &budget;
  Answers answers;  // before the client, whose completions it takes
  auto client = NewClient(inst.url(), "k", options);
  for (int i = 0; i < kLarge; ++i) {
    auto text = std::make_shared<EscapingText>();
    client->Do(
        {}, "GET", "/large/" + std::to_string(i), nullptr, {}, {},
        [&, text](Result<Response> r) { answers.add(std::move(r), text->take(), budget); }, text);
  }
  // The answers held fill the budget: the rest wait, without failing.
  ASSERT_TRUE(answers.waitFor(1, 10s));
  const std::size_t first = answers.settled(500ms);
  EXPECT_LT(first, static_cast<std::size_t>(kLarge));
  EXPECT_GT(budget.used() + escaped, budget.limit());
  EXPECT_EQ(answers.failures, 0);

  // A small answer is not held back.
  auto small = client->DoSync({}, "GET", "/small");
  ASSERT_TRUE(small.has_value()) << small.error().message;
  EXPECT_EQ(small->Body, "{\"small\":true}");

  // Answers given back one by one let the others through, none failed.
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       answers.settled(100ms) < static_cast<std::size_t>(kLarge) && std::chrono::steady_clock::now() < until;)
    answers.giveBackOne();
  ASSERT_TRUE(answers.waitFor(kLarge, 20s));
  EXPECT_EQ(answers.failures, 0);
  const std::string want = [&] {
    std::string s;
    for (std::size_t i = 0; i < kBody; ++i) s += "\\u003c";
    return s;
  }();
  for (const auto& t : answers.texts) EXPECT_TRUE(t == want) << t.size();
  // The limit, plus the piece a transfer took as the budget ran out and an
  // answer counted twice while it is handed on.
  EXPECT_LE(budget.peak(), budget.limit() + 6 * 128 * 1024 + escaped);
}

// Bodies gathered into Response::Body count too, and every answer arrives
// once the text is given back, however small the budget.
TEST(ClientBudget, GatheredBodiesWaitAsWell) {
  const std::string body(3 * kMiB, 'x');
  RawInstance inst([&](const std::string&) { return RawReply::ok(body); });
  MemoryBudget budget(1 * kMiB);
  Options options;
  options.budget = &budget;
  Answers answers;
  auto client = NewClient(inst.url(), "k", options);
  for (int i = 0; i < 4; ++i)
    client->Do({}, "GET", "/b", nullptr, {}, {}, [&](Result<Response> r) {
      std::string text = r ? r->Body : std::string();
      answers.add(std::move(r), std::move(text), budget);
    });
  ASSERT_TRUE(answers.waitFor(1, 10s));
  EXPECT_EQ(answers.settled(500ms), 1u);  // the first fills the budget on its own
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       answers.settled(100ms) < 4 && std::chrono::steady_clock::now() < until;)
    answers.giveBackOne();
  ASSERT_TRUE(answers.waitFor(4, 20s));
  EXPECT_EQ(answers.failures, 0);
  for (const auto& t : answers.texts) EXPECT_TRUE(t == body) << t.size();
}

// Waiting for the budget is not the instance's delay: an exchange that waits
// longer than its time limit still completes once room is made.
TEST(ClientBudget, WaitingForRoomDoesNotCountAgainstTheTimeLimit) {
  const std::string body(2 * kMiB, 'y');
  RawInstance inst([&](const std::string&) { return RawReply::ok(body); });
  MemoryBudget budget(2 * kMiB);
  Options options;
  options.timeout = 400ms;
  options.budget = &budget;
  Answers answers;
  auto client = NewClient(inst.url(), "k", options);
  for (int i = 0; i < 2; ++i)
    client->Do({}, "GET", "/b", nullptr, {}, {}, [&](Result<Response> r) {
      std::string text = r ? r->Body : std::string();
      answers.add(std::move(r), std::move(text), budget);
    });
  ASSERT_TRUE(answers.waitFor(1, 10s));
  EXPECT_EQ(answers.settled(1200ms), 1u);  // three time limits long
  answers.giveBackOne();
  ASSERT_TRUE(answers.waitFor(2, 10s));
  EXPECT_EQ(answers.failures, 0);
}

}  // namespace
}  // namespace dorivane::client
