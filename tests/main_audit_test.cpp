// DORIVANE_AUDIT_LOG through the real binary: over stdio a line per tool call
// with the local user, the handshake's client and the JSON-RPC id, nothing
// more on standard error, SIGHUP reopening the file instead of ending the
// process; in the HTTP mode the caller's principal (never its key) and the
// classic session, on standard error with "-" beside the access lines; the
// settings that stop the start in either mode.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "http_harness.h"
#include "main_support.h"
#include "support/fake_instance.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing_support::FakeInstance;
using testing_support::Process;

// Runs the real binary against a fake instance, drives it with JSON-RPC calls over stdio or HTTP,
// and judges it by its answers, exit status, standard error and audit lines. The fixture gives a
// test its own directory and canned answers, and lines() turns a finished log file into JSON
// objects. Log files are parsed after the process has exited, when no more lines can be added. The
// key below reaches the process through its environment or as a bearer token, so searching the
// output for this text shows whether it leaked.
constexpr const char* kKey = "fixed-key-never-logged-51c2";

class AuditRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep parallel runs, and the tests of one run,
    // out of each other's files.
    dir_ = fs::path(::testing::TempDir()) / ("main-audit-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Files left by an earlier run with the same process id must go first, since the tests count
    // lines and one waits for a file to appear.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Article 3 is missing; everything else is found.
    inst_.respond([](const testing_support::Recorded& r) {
      testing_support::Reply reply;
      // The slash makes this match id 3 alone: a path ending in "/13" does not end in "/3".
      if (r.path.ends_with("/3")) {
        reply.status = 404;
        reply.body = R"({"error":"not found"})";
      } else {
        // ANSWER-TEXT is a marker that lines() searches for, so an answer's content copied into
        // the log fails the test.
        reply.body = R"({"id":1,"body":"ANSWER-TEXT"})";
      }
      return reply;
    });
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name = "audit.log") const { return (dir_ / name).string(); }

  // Returns the objects in file order, so callers can compare by position. A missing file gives an
  // empty vector without a failure here; the caller's check of the size has to catch it. A line
  // that is not one complete JSON value makes json::parse throw, which fails the test.
  static std::vector<json::object> lines(const std::string& p) {
    std::ifstream f(p);
    std::vector<json::object> out;
    for (std::string l; std::getline(f, l);) {
      EXPECT_EQ(l.find(kKey), std::string::npos) << l;
      EXPECT_EQ(l.find("ANSWER-TEXT"), std::string::npos) << l;
      out.push_back(json::parse(l).as_object());
    }
    return out;
  }

  fs::path dir_;
  FakeInstance inst_;
};

// Works out the principal apart from the binary: the child runs as the same effective user, so
// both should reach the same name. Without a usable entry in the password database, as in a
// container run under an arbitrary number, the number stands in: user 1234 gives "uid:1234".
std::string expectedLocalPrincipal() {
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw != nullptr && pw->pw_name != nullptr && pw->pw_name[0] != '\0') return std::string("user:") + pw->pw_name;
  return "uid:" + std::to_string(::geteuid());
}

// Builds one newline-terminated request with a numeric id. The tool and args are pasted in
// unescaped, so args must already be valid JSON, such as {"id":2}.
std::string call(int id, const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}\n";
}

// Sends two messages but reads one answer, because a notification has no id and gets no response.
// A failed ASSERT here returns from this helper only; the calling test runs on, already marked as
// failed.
void handshake(Process& p) {
  ASSERT_TRUE(p.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                      R"("capabilities":{},"clientInfo":{"name":"audit-client","version":"9.1"}}})"
                      "\n"
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                      "\n"));
  ASSERT_TRUE(p.readJSON().has_value());
}

TEST_F(AuditRun, StdioWritesALinePerToolCallAndNothingMore) {
  Process p({DORIVANE_BINARY},
            {{"DORIVANE_URL", inst_.url()}, {"DORIVANE_API_KEY", kKey}, {"DORIVANE_AUDIT_LOG", path()}});
  handshake(p);
  // Five messages go out and three lines are expected: tools/list and ping are answered but leave
  // no trace in the log. Waiting for each answer before sending the next message keeps one call
  // running at a time, so the lines can be matched by position.
  for (const std::string& msg :
       {call(1, "get_article", R"({"id":2})"), call(2, "get_article", R"({"id":3})"), call(3, "no_such_tool", "{}"),
        std::string(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"
                    "\n"),
        std::string(R"({"jsonrpc":"2.0","id":5,"method":"ping"})"
                    "\n")}) {
    ASSERT_TRUE(p.write(msg));
    ASSERT_TRUE(p.readJSON().has_value()) << msg;
  }
  p.closeInput();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.stderrText(), "");
  // What one audit line should hold; status 0 stands for a line that has no status member.
  struct Want {
    int id;
    const char* tool;
    const char* outcome;
    int status;
  };
  const Want want[] = {
      {1, "get_article", "ok", 200}, {2, "get_article", "tool_error", 404}, {3, "no_such_tool", "refused", 0}};
  const auto got = lines(path());
  // This must stop the test on a mismatch, because the loop indexes want by the position in got.
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& l = got[i];
    EXPECT_EQ(l.at("principal").as_string(), expectedLocalPrincipal());
    // Comparing the serialized text pins the order of the members as well as their values.
    EXPECT_EQ(json::serialize(l.at("client")), R"({"name":"audit-client","version":"9.1"})");
    EXPECT_EQ(l.at("id"), want[i].id);
    EXPECT_EQ(l.at("tool"), want[i].tool);
    // The unknown tool is expected to be logged as neither read-only nor deleting.
    EXPECT_EQ(l.at("readOnly"), std::string(want[i].tool) == "get_article");
    EXPECT_EQ(l.at("deleting"), false);
    EXPECT_EQ(l.at("outcome"), want[i].outcome);
    EXPECT_EQ(l.contains("status") ? l.at("status").as_int64() : 0, want[i].status);
    EXPECT_FALSE(l.contains("session"));
    // Boost.JSON reads a number without fraction or exponent as an integer, so the duration must
    // be written like 3.0 and not 3.
    EXPECT_TRUE(l.at("durationMs").is_double());
    EXPECT_TRUE(std::regex_match(std::string(l.at("time").as_string()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  }
}

// Over stdio SIGHUP keeps its default action (the process ends) unless the
// audit log is set; then it opens the file again, and the session goes on.
TEST_F(AuditRun, StdioHangUpReopensOnlyWithAnAuditLog) {
  {
    Process p({DORIVANE_BINARY}, {{"DORIVANE_URL", inst_.url()}, {"DORIVANE_API_KEY", kKey}});
    handshake(p);
    // The answered handshake shows that the process is already serving, so the signal does not
    // meet it halfway through its start.
    p.signal(SIGHUP);
    // Death by a signal is reported the way a shell does it, as 128 plus the signal's number: 129
    // for SIGHUP.
    EXPECT_EQ(p.wait(), 128 + SIGHUP);
  }
  Process p({DORIVANE_BINARY},
            {{"DORIVANE_URL", inst_.url()}, {"DORIVANE_API_KEY", kKey}, {"DORIVANE_AUDIT_LOG", path()}});
  handshake(p);
  ASSERT_TRUE(p.write(call(1, "get_article", R"({"id":2})")));
  ASSERT_TRUE(p.readJSON().has_value());
  // A rename does not touch the open descriptor, so until the signal is handled the process still
  // writes to the renamed file. Nothing exists under the old name meanwhile, which makes its
  // return the sign that the reopening is done.
  fs::rename(path(), path("audit.log.1"));
  p.signal(SIGHUP);
  // The reopening makes the file anew.
  for (int i = 0; i < 500 && !fs::exists(path()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait gives up after 500 rounds of 10 ms, about 5 seconds. Sending the second call before
  // the file is back could put its line into the renamed one.
  ASSERT_TRUE(fs::exists(path()));
  ASSERT_TRUE(p.write(call(2, "get_article", R"({"id":2})")));
  ASSERT_TRUE(p.readJSON().has_value());
  p.closeInput();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.stderrText(), "");
  const auto before = lines(path("audit.log.1"));
  const auto after = lines(path());
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(before[0].at("id"), 1);
  EXPECT_EQ(after[0].at("id"), 2);
}

TEST_F(AuditRun, SettingsThatStopTheStart) {
  // The mode is set explicitly because the umask would otherwise decide it: under 077 the new file
  // would be 0600 and not be refused.
  std::ofstream(path("shared.log")) << "";
  ::chmod(path("shared.log").c_str(), 0644);
  struct Case {
    std::vector<std::string> args;
    std::string value;
    std::string message;
  };
  const std::string shared = "DORIVANE_AUDIT_LOG: \"" + path("shared.log") +
                             "\" has mode 0644: an audit log others can read tells them who did what; make it its "
                             "owner's only (chmod 600)";
  // The file others can read is refused in both modes, while "-" is refused only without -http.
  const Case cases[] = {
      {{},
       "-",
       "DORIVANE_AUDIT_LOG=- (standard error) is for the HTTP mode: over standard input and output, standard error "
       "carries nothing but the fatal log line; name a file"},
      {{}, path("shared.log"), shared},
      {{"-http", "127.0.0.1:0"}, path("shared.log"), shared},
      {{"-http", "127.0.0.1:0"},
       path("no/such/dir.log"),
       "DORIVANE_AUDIT_LOG: open \"" + path("no/such/dir.log") + "\": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = main_test::runBinary(
        c.args, {{"DORIVANE_URL", inst_.url()}, {"DORIVANE_API_KEY", kKey}, {"DORIVANE_AUDIT_LOG", c.value}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(main_test::isFatalLine(r.err, c.message)) << r.err;
  }
  // Set but empty: no audit log, and nothing else changes.
  auto r =
      main_test::runBinary({}, {{"DORIVANE_URL", inst_.url()}, {"DORIVANE_API_KEY", kKey}, {"DORIVANE_AUDIT_LOG", ""}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// Pass-through: the line names the key by its digest only; a classic
// session's calls carry its id and the client of its initialize.
TEST_F(AuditRun, HttpNamesThePrincipalAndTheSession) {
  // A bucket of two calls: the third is refused before the method layer.
  Process p({DORIVANE_BINARY, "-http", "127.0.0.1:0"}, {{"DORIVANE_URL", inst_.url()},
                                                        {"DORIVANE_API_KEY", std::nullopt},
                                                        {"DORIVANE_RATE_LIMIT", "12"},
                                                        {"DORIVANE_AUDIT_LOG", path()}});
  const int port = main_test::startHttp(p);
  ASSERT_NE(port, 0) << p.stderrText();
  // With no fixed key configured, the caller's own key comes with the request, and the principal
  // is derived from it.
  const std::string bearer = std::string("Authorization: Bearer ") + kKey;
  http_test::Conn c(port);
  // This call belongs to no session; its numeric id and its X-Request-Id are looked for in the
  // first audit line.
  c.send(http_test::post(http_test::dated("tools/call", R"({"name":"get_article","arguments":{"id":2}})", 11),
                         http_test::datedHeaders({bearer, "X-Request-Id: audit-rid-1"})));
  ASSERT_EQ(c.read().status, 200);
  c.send(http_test::post(http_test::initialize("2025-11-25"), {bearer}));
  const auto init = c.read();
  const std::string sid = init.header("mcp-session-id");
  ASSERT_FALSE(sid.empty()) << init.body;
  const std::string withSession = "Mcp-Session-Id: " + sid;
  c.send(http_test::post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {bearer, withSession}));
  ASSERT_EQ(c.read().status, 202);
  // The HTTP status is 200 although the instance answers 404 for article 3: the failure travels
  // inside the tool result, and the audit line records the 404.
  c.send(http_test::post(R"({"jsonrpc":"2.0","id":"s1","method":"tools/call","params":{"name":"get_article",)"
                         R"("arguments":{"id":3}}})",
                         {bearer, withSession, "MCP-Protocol-Version: 2025-11-25"}));
  ASSERT_EQ(c.read().status, 200);
  // Calls 11 and "s1" have used up the bucket of two. The initialize and the notification between
  // them took nothing from it, or "s1" would already have been refused.
  c.send(http_test::post(R"({"jsonrpc":"2.0","id":"s2","method":"tools/call","params":{"name":"get_article",)"
                         R"("arguments":{"id":4}}})",
                         {bearer, withSession, "MCP-Protocol-Version: 2025-11-25"}));
  ASSERT_EQ(c.read().status, 429);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  const std::string err = p.stderrText();
  // The access lines go to standard error, so the key is searched for there as well as in the log.
  EXPECT_EQ(err.find(kKey), std::string::npos) << err;

  const auto got = lines(path());
  ASSERT_EQ(got.size(), 3u);
  for (const auto& l : got)
    EXPECT_TRUE(std::regex_match(std::string(l.at("principal").as_string()), std::regex("key:[0-9a-f]{16}")))
        << json::serialize(l);
  // The same key gives the same digest with and without a session, so a caller's lines can be
  // linked.
  EXPECT_EQ(got[0].at("principal"), got[1].at("principal"));
  EXPECT_EQ(got[0].at("id"), 11);
  EXPECT_EQ(got[0].at("request"), "audit-rid-1");
  EXPECT_FALSE(got[0].contains("session"));
  EXPECT_EQ(got[0].at("status"), 200);
  EXPECT_EQ(got[1].at("id"), "s1");
  EXPECT_EQ(got[1].at("session").as_string(), sid);
  EXPECT_EQ(json::serialize(got[1].at("client")), R"({"name":"t","version":"1"})");
  EXPECT_EQ(got[1].at("outcome"), "tool_error");
  EXPECT_EQ(got[1].at("status"), 404);
  // The rate-limited call: refused, in its session, the instance not asked.
  EXPECT_EQ(got[2].at("id"), "s2");
  EXPECT_EQ(got[2].at("session").as_string(), sid);
  EXPECT_EQ(json::serialize(got[2].at("client")), R"({"name":"t","version":"1"})");
  EXPECT_EQ(got[2].at("outcome"), "refused");
  EXPECT_FALSE(got[2].contains("status"));
}

// "-": the audit lines go to standard error among the access lines, each
// whole on a line of its own, while several connections call at once.
TEST_F(AuditRun, HttpStandardErrorKeepsEveryLineWhole) {
  Process p({DORIVANE_BINARY, "-http", "127.0.0.1:0"},
            {{"DORIVANE_URL", inst_.url()}, {"DORIVANE_API_KEY", kKey}, {"DORIVANE_AUDIT_LOG", "-"}});
  const int port = main_test::startHttp(p);
  ASSERT_NE(port, 0) << p.stderrText();
  constexpr int kConns = 4, kEach = 25;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < kConns; ++t)
    clients.emplace_back([&, t] {
      http_test::Conn c(port);
      for (int i = 0; i < kEach; ++i) {
        // The ids do not overlap between threads: with 25 calls each, thread 2 sends 50 to 74, and
        // the four together cover 0 to 99.
        c.send(http_test::post(
            http_test::dated("tools/call", R"({"name":"get_article","arguments":{"id":2}})", t * kEach + i),
            http_test::datedHeaders()));
        if (c.read().status == 200) ++answered;
      }
    });
  // The clients are joined before the signal, so no call is still waiting for its answer when the
  // server is told to stop.
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kConns * kEach);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  std::istringstream err(p.stderrText());
  int audit = 0, access = 0;
  std::set<std::int64_t> ids;
  static const std::regex accessLine(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S+ POST /mcp tools/call get_article 200 \S+ms)");
  for (std::string l; std::getline(err, l);) {
    // An audit line opens with a brace and an access line with the digits of its time, so the
    // first character tells them apart.
    if (l.starts_with("{")) {
      boost::system::error_code ec;
      // The overload with an error code does not throw, so a broken line is reported with its text
      // and the remaining lines are still checked.
      const auto v = json::parse(l, ec);
      if (ec) {
        ADD_FAILURE() << "a line cut or mixed: " << l;
        continue;
      }
      EXPECT_EQ(v.at("tool"), "get_article");
      // The clients share the server's fixed key here, so the caller is named by its address
      // instead of a key's digest.
      EXPECT_EQ(v.at("principal"), "addr:127.0.0.1");
      ids.insert(v.at("id").as_int64());
      ++audit;
    } else if (std::regex_match(l, accessLine)) {
      ++access;
    } else {
      // What remains may only be the server's own start and stop messages; a fragment of a torn
      // line would fail here.
      EXPECT_TRUE(l.starts_with("serving MCP on ") || l.starts_with("stopping: ") || l == "stopped") << l;
    }
  }
  EXPECT_EQ(audit, kConns * kEach);
  EXPECT_EQ(access, kConns * kEach);
  // The count alone could hide one line lost and another written twice; 100 distinct ids rule that
  // out.
  EXPECT_EQ(ids.size(), std::size_t{kConns} * kEach);
}

}  // namespace
