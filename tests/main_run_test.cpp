// How a run of the real binary ends: input closed, stop signals (with later
// signals absorbed), a broken stream; and that -allow-destructive reaches the
// catalogue.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <set>
#include <thread>

#include "main_support.h"
#include "support/fake_instance.h"

namespace {

namespace json = boost::json;
using testing_support::FakeInstance;
using testing_support::Process;

// Given to the child as DORIVANE_API_KEY. It is distinctive so that BrokenInputIsFatal can search
// standard error for it without a chance match.
constexpr const char* kKey = "key-that-never-shows-7f3a";

main_test::Env config(const std::string& url) { return {{"DORIVANE_URL", url}, {"DORIVANE_API_KEY", kKey}}; }

// Starts the binary and completes the handshake, so that the session (and the
// signal watch set up before it) is known to be running.
void handshake(Process& p) {
  // A failed ASSERT returns from this helper, not from the test that called it: the failure is
  // recorded and the caller goes on.
  ASSERT_TRUE(p.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                      "\n"));
  // Taking the answer off the stream here is what lets callers later demand that readRest() is
  // empty.
  auto init = p.readJSON();
  ASSERT_TRUE(init.has_value());
  ASSERT_TRUE(init->as_object().contains("result")) << json::serialize(*init);
  ASSERT_TRUE(p.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                      "\n"));
}

TEST(Run, InputClosedAtStartExitsCleanly) {
  Process p({DORIVANE_BINARY}, config("http://127.0.0.1:1"));
  p.closeInput();
  EXPECT_EQ(p.readRest(), "");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.stderrText(), "");
}

TEST(Run, InputClosedAfterHandshakeExitsCleanly) {
  Process p({DORIVANE_BINARY}, config("http://127.0.0.1:1"));
  handshake(p);
  p.closeInput();
  EXPECT_EQ(p.readRest(), "");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.stderrText(), "");
}

TEST(Run, StopSignalWhileIdleIsFatal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Process p({DORIVANE_BINARY}, config("http://127.0.0.1:1"));
    handshake(p);
    // Input stays open, so the signal alone has to end the process. The default action would print
    // nothing; the fatal line shows that the program handled the signal itself.
    p.signal(sig);
    EXPECT_EQ(p.wait(), 1);
    std::string err = p.stderrText();
    EXPECT_TRUE(main_test::isFatalLine(err, "context canceled")) << err;
    EXPECT_EQ(p.readRest(), "");
  }
}

// The first signal closes the session: the running call still finishes and is
// answered, a request that arrives meanwhile is refused, and the signals that
// follow neither end the process early nor start a second shutdown.
TEST(Run, LaterSignalsAreAbsorbed) {
  FakeInstance inst;
  inst.respond([](const testing_support::Recorded&) {
    testing_support::Reply r;
    r.body = R"({"id":7})";
    // Long enough to cover the two 100 ms pauses below: the signals and the ping all land while
    // the call still has more than a second to run.
    r.delay = std::chrono::milliseconds(1500);
    return r;
  });
  Process p({DORIVANE_BINARY}, config(inst.url()));
  handshake(p);
  ASSERT_TRUE(p.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_article",)"
                      R"("arguments":{"id":7}}})"
                      "\n"));
  // Without this wait the signal could come before the call has reached the instance, and there
  // would be no running call to finish.
  ASSERT_TRUE(inst.waitForRequests(1));
  p.signal(SIGINT);
  // Lets the first signal take effect before the next ones, since equal signals that are still
  // pending merge into one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  p.signal(SIGTERM);
  p.signal(SIGINT);
  // A ping needs no instance, so its refusal can come from the closing session alone.
  ASSERT_TRUE(p.write(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                      "\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  p.signal(SIGINT);

  std::map<std::int64_t, json::object> answers;
  while (auto msg = p.readJSON(std::chrono::seconds(10))) {
    auto& o = msg->as_object();
    // Keyed by id because the refusal of 2 may well arrive before the delayed answer to 1.
    if (o.contains("id") && o.at("id").is_int64()) answers[o.at("id").as_int64()] = o;
  }
  EXPECT_EQ(p.wait(), 1);
  std::string err = p.stderrText();
  EXPECT_TRUE(main_test::isFatalLine(err, "context canceled")) << err;

  // Checked before operator[], which would insert an empty object for a missing id.
  ASSERT_TRUE(answers.contains(1));
  ASSERT_TRUE(answers[1].contains("result")) << json::serialize(answers[1]);
  // The text is itself a JSON string, so serializing it adds the outer quotes and escapes the
  // inner ones.
  EXPECT_EQ(json::serialize(answers[1].at("result").at("content").at(0).at("text")), R"("{\"id\":7}")");
  ASSERT_TRUE(answers.contains(2));
  ASSERT_TRUE(answers[2].contains("error")) << json::serialize(answers[2]);
  EXPECT_EQ(answers[2].at("error").at("message"), "server is closing");
  EXPECT_EQ(inst.requests().size(), 1u);
}

TEST(Run, BrokenInputIsFatal) {
  Process p({DORIVANE_BINARY}, config("http://127.0.0.1:1"));
  ASSERT_TRUE(p.write("this is not json\n"));
  p.readRest();
  EXPECT_EQ(p.wait(), 1);
  std::string err = p.stderrText();
  // One fatal line, whatever the session's message.
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]+\n)"))) << err;
  EXPECT_EQ(err.find(kKey), std::string::npos);
}

// Runs one session up to tools/list. Without an answer the set stays empty, which the caller's
// size check reports.
std::set<std::string> toolNames(const std::vector<std::string>& args) {
  std::vector<std::string> argv{DORIVANE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, config("http://127.0.0.1:1"));
  handshake(p);
  p.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
          "\n");
  std::set<std::string> names;
  if (auto list = p.readJSON())
    for (const auto& t : list->at("result").at("tools").as_array())
      names.insert(json::value_to<std::string>(t.at("name")));
  p.closeInput();
  p.wait();
  return names;
}

TEST(Run, AllowDestructiveReachesTheCatalogue) {
  const std::set<std::string> deleting = {"delete_article", "delete_content_type", "delete_entry", "delete_media",
                                          "delete_story"};
  struct Case {
    std::vector<std::string> args;
    bool destructive;
  };
  // In the last case parsing stops at "word", so the switch behind it is not read.
  const Case cases[] = {
      {{}, false},
      {{"-allow-destructive"}, true},
      {{"--allow-destructive"}, true},
      {{"-allow-destructive=false"}, false},
      {{"word", "-allow-destructive"}, false},
  };
  for (const auto& c : cases) {
    auto names = toolNames(c.args);
    // The five names in deleting are the whole difference: 30 + 5 = 35.
    EXPECT_EQ(names.size(), c.destructive ? 35u : 30u);
    for (const auto& d : deleting) EXPECT_EQ(names.contains(d), c.destructive) << d;
  }
}

}  // namespace
