// DORIVANE_METRICS_ADDR through the real binary: over standard input and
// in the HTTP mode, calls are made and /metrics scraped from its own
// listener; the counts, the instance's status classes, the refusals and the
// gauges must match what was done. Unset, there is no listener and no
// thread more; a bad value stops the start.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "http_harness.h"
#include "main_support.h"
#include "support/exposition.h"

namespace {

using testing_support::Process;
using namespace std::chrono_literals;

// The port of the "serving metrics on" start line; 0 when none came.
int metricsPort(Process& p) {
  static const std::regex start(R"(serving metrics on http://127\.0\.0\.1:(\d+)/metrics\n)");
  std::smatch m;
  for (int i = 0; i < 500; ++i) {
    const std::string err = p.stderrText();
    if (std::regex_search(err, m, start)) return std::stoi(m[1]);
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// One scrape: "name{labels}" -> value.
std::map<std::string, std::string> scrape(int port) {
  http_test::Conn c(port);
  c.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto a = c.read();
  EXPECT_EQ(a.status, 200);
  return testing_support::samples(a.body);
}

std::string value(const std::map<std::string, std::string>& s, const std::string& key) {
  const auto it = s.find(key);
  return it == s.end() ? "absent" : it->second;
}

std::size_t threads(pid_t pid) {
  std::size_t n = 0;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// The thread count once the start's libcurl check is over: its child has
// been reaped and the thread that waited for it has had time to end.
std::size_t settledThreads(pid_t pid) {
  auto children = [pid] {
    std::string all;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (d == nullptr) return all;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + e->d_name + "/children");
      std::string line;
      std::getline(f, line);
      all += line;
    }
    closedir(d);
    return all;
  };
  for (int i = 0; i < 1000 && !children().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  return threads(pid);
}

// A loopback port nothing listens on.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

const std::string kOp = "mcp_server_operation_duration_seconds_count";

std::string call(int id, const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}\n";
}

TEST(Metrics, StdioCallsAndTheInstanceStatusesAreCounted) {
  testing_support::FakeInstance inst;
  inst.respond([](const testing_support::Recorded& r) {
    testing_support::Reply reply;
    if (r.path.ends_with("/2")) reply.status = 404;
    if (r.path.ends_with("/3")) reply.status = 500;
    return reply;
  });
  // Over standard input no start line names the port: the test picks it.
  const int port = closedPort();
  Process p({DORIVANE_BINARY}, {{"DORIVANE_URL", inst.url()},
                                {"DORIVANE_API_KEY", "fixed-key"},
                                {"DORIVANE_METRICS_ADDR", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(p.write(http_test::initialize("2025-06-18") + "\n" +
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n"));
  ASSERT_TRUE(p.readJSON());
  for (int id : {1, 2, 3}) {
    ASSERT_TRUE(p.write(call(id, "get_article", R"({"id":)" + std::to_string(id) + "}")));
    ASSERT_TRUE(p.readJSON());
  }
  ASSERT_TRUE(p.write(call(4, "no_such_tool", "{}") + R"({"jsonrpc":"2.0","id":5,"method":"ping"})" + "\n" +
                      R"({"jsonrpc":"2.0","id":6,"method":"made/up"})" + "\n"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.readJSON());

  const auto s = scrape(port);
  EXPECT_EQ(value(s, R"(dorivane_cms_requests_total{status_class="2xx"})"), "1");
  EXPECT_EQ(value(s, R"(dorivane_cms_requests_total{status_class="4xx"})"), "1");
  EXPECT_EQ(value(s, R"(dorivane_cms_requests_total{status_class="5xx"})"), "1");
  EXPECT_EQ(value(s, R"(dorivane_cms_requests_total{status_class="error"})"), "0");
  EXPECT_EQ(value(s, "dorivane_cms_request_duration_seconds_count"), "3");
  EXPECT_EQ(value(s, kOp + R"({mcp_method_name="initialize"})"), "1");
  EXPECT_EQ(value(s, kOp + R"({mcp_method_name="ping"})"), "1");
  EXPECT_EQ(value(s, kOp + R"({mcp_method_name="_other",error_type="-32601"})"), "1");
  EXPECT_EQ(value(s, kOp + R"({mcp_method_name="tools/call",gen_ai_tool_name="get_article"})"), "1");
  EXPECT_EQ(value(s, kOp + R"({mcp_method_name="tools/call",gen_ai_tool_name="get_article",error_type="tool_error"})"),
            "2");
  EXPECT_EQ(value(s, kOp + R"({mcp_method_name="tools/call",gen_ai_tool_name="_unknown",error_type="-32602"})"), "1");
  EXPECT_EQ(value(s, "dorivane_requests_in_flight"), "0");
  EXPECT_NE(value(s, "dorivane_memory_budget_bytes"), "absent");  // the last answer may still be charged
  EXPECT_EQ(value(s, "dorivane_cms_paused_transfers"), "0");
  EXPECT_EQ(value(s, "dorivane_http_connections"), "absent");  // no HTTP mode here
  EXPECT_EQ(value(s, R"(dorivane_build_info{version="v3.10.4-beta"})"), "1");

  p.closeInput();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.stderrText(), "");  // standard error carries only the fatal line
}

// Unset, the metrics make no thread: the listener's is the only one a
// process with them has more (counted side by side, since an emulator may
// add threads of its own).
TEST(Metrics, UnsetThereIsNoListenerAndNoThread) {
  testing_support::FakeInstance inst;
  Process unset(
      {DORIVANE_BINARY},
      {{"DORIVANE_URL", inst.url()}, {"DORIVANE_API_KEY", "fixed-key"}, {"DORIVANE_METRICS_ADDR", std::nullopt}});
  Process set({DORIVANE_BINARY}, {{"DORIVANE_URL", inst.url()},
                                  {"DORIVANE_API_KEY", "fixed-key"},
                                  {"DORIVANE_METRICS_ADDR", "127.0.0.1:" + std::to_string(closedPort())}});
  for (Process* p : {&unset, &set}) {
    ASSERT_TRUE(p->write(http_test::initialize("2025-06-18") + "\n"));
    ASSERT_TRUE(p->readJSON());
  }
  const std::size_t without = settledThreads(unset.pid());
  EXPECT_EQ(settledThreads(set.pid()), without + 1);
  for (Process* p : {&unset, &set}) {
    p->closeInput();
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(p->stderrText(), "");
  }
}

TEST(Metrics, BadAddressStopsTheStartInBothModes) {
  struct Case {
    std::string value, message;
  };
  const Case cases[] = {
      {"nonsense", R"(invalid DORIVANE_METRICS_ADDR "nonsense": want host:port, such as 127.0.0.1:8765 or [::1]:8765)"},
      {"", R"(invalid DORIVANE_METRICS_ADDR "": want host:port, such as 127.0.0.1:8765 or [::1]:8765)"},
      {"127.0.0.1:70000", R"(invalid DORIVANE_METRICS_ADDR "127.0.0.1:70000": the port must be 0 to 65535)"},
  };
  for (const auto& k : cases)
    for (const bool http : {false, true}) {
      SCOPED_TRACE(k.value + (http ? " -http" : " stdio"));
      std::vector<std::string> args;
      if (http) args = {"-http", "127.0.0.1:0"};
      const auto r = main_test::runBinary(args, {{"DORIVANE_URL", "http://127.0.0.1:1"},
                                                 {"DORIVANE_API_KEY", "fixed-key"},
                                                 {"DORIVANE_METRICS_ADDR", k.value}});
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(main_test::isFatalLine(r.err, k.message)) << r.err;
      EXPECT_EQ(r.out, "");
    }
}

TEST(Metrics, HttpModeCountsCallsRefusalsAndGauges) {
  // The instance cannot be reached: every exchange is a transport failure.
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort());
  Process p({DORIVANE_BINARY, "-http", "127.0.0.1:0"}, {{"DORIVANE_URL", url},
                                                        {"DORIVANE_API_KEY", "fixed-key"},
                                                        {"DORIVANE_HTTP_TOKEN", "good-token"},
                                                        // a bucket of one call: the second is refused
                                                        {"DORIVANE_RATE_LIMIT", "6"},
                                                        {"DORIVANE_METRICS_ADDR", "127.0.0.1:0"}});
  const int metrics = metricsPort(p);
  ASSERT_NE(metrics, 0) << p.stderrText();
  // The metrics' line comes before the MCP one.
  static const std::regex line(R"(serving MCP on http://127\.0\.0\.1:(\d+)/mcp\n)");
  std::smatch m;
  std::string err;
  for (int i = 0; i < 500 && !std::regex_search(err, m, line); ++i) {
    std::this_thread::sleep_for(10ms);
    err = p.stderrText();
  }
  ASSERT_TRUE(std::regex_search(err, m, line)) << err;
  const int mcp = std::stoi(m[1]);
  const std::string auth = "Authorization: Bearer good-token";

  http_test::Conn held(mcp);  // stays open: the connections gauge
  held.send(http_test::post(http_test::dated("tools/call", R"({"name":"get_article","arguments":{"id":1}})"),
                            http_test::datedHeaders({auth})));
  EXPECT_EQ(held.read().status, 200);
  held.send(http_test::post(http_test::dated("tools/call", R"({"name":"get_article","arguments":{"id":1}})", 2),
                            http_test::datedHeaders({auth})));
  EXPECT_EQ(held.read().status, 429);
  {
    http_test::Conn c(mcp);
    c.send(http_test::post(http_test::initialize("2025-06-18"), {auth}));
    const auto a = c.read();
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.header("mcp-session-id").empty());
  }
  struct Refusal {
    std::string request;
    int status;
  };
  const Refusal refusals[] = {
      {http_test::post(http_test::dated("ping"), http_test::datedHeaders({"Authorization: Bearer wrong"})), 401},
      {http_test::post(http_test::dated("ping"), http_test::datedHeaders()), 401},
      {http_test::post(http_test::dated("ping"), http_test::datedHeaders({auth, "Origin: https://evil.example"})), 403},
      {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70000, 'x') + "\r\n\r\n", 431},
  };
  for (const auto& r : refusals) {
    http_test::Conn c(mcp);
    c.send(r.request);
    EXPECT_EQ(c.read().status, r.status) << r.request.substr(0, 80);
  }

  std::map<std::string, std::string> s;
  for (int i = 0; i < 200; ++i) {  // the closed connections are seen closed in a moment
    s = scrape(metrics);
    if (value(s, "dorivane_http_connections") == "1") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(value(s, "dorivane_http_connections"), "1");
  EXPECT_EQ(value(s, "dorivane_http_sessions"), "1");
  EXPECT_EQ(value(s, R"(dorivane_cms_requests_total{status_class="error"})"), "1");
  EXPECT_EQ(value(s, R"(dorivane_cms_requests_total{status_class="2xx"})"), "0");
  EXPECT_EQ(value(s, kOp + R"({mcp_method_name="tools/call",gen_ai_tool_name="get_article",error_type="tool_error"})"),
            "1");
  EXPECT_EQ(value(s, kOp + R"({mcp_method_name="initialize"})"), "1");
  EXPECT_EQ(value(s, R"(dorivane_http_refused_total{reason="auth"})"), "2");
  EXPECT_EQ(value(s, R"(dorivane_http_refused_total{reason="origin"})"), "1");
  EXPECT_EQ(value(s, R"(dorivane_http_refused_total{reason="limits"})"), "1");
  EXPECT_EQ(value(s, R"(dorivane_http_refused_total{reason="rate"})"), "1");
  // The refused call is an operation too, with the rate limit's code.
  EXPECT_EQ(value(s, kOp + R"({mcp_method_name="tools/call",gen_ai_tool_name="get_article",error_type="-32029"})"),
            "1");
  EXPECT_EQ(value(s, "dorivane_requests_in_flight"), "0");

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
