// The HTTP mode of the real binary: the start line on standard error with the
// port actually bound, nothing on standard output, a stop signal ends it with
// status 0; the refusal to serve a fixed key to every address; bad addresses
// and connection limits; the open-file limit raised at start, and a server
// out of descriptors that neither spins nor stops serving.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <dirent.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "http_harness.h"
#include "main_support.h"

namespace {

using testing_support::Process;

main_test::Env httpEnv(const std::string& url, main_test::Env more = {}) {
  main_test::Env env{{"DORIVANE_URL", url}, {"DORIVANE_API_KEY", "fixed-key"}, {"DORIVANE_HTTP_TOKEN", std::nullopt}};
  for (auto& [k, v] : more) env[k] = v;
  return env;
}

const char* const kHealth = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The CPU time (user and system) a process has used so far.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stoll(field);  // utime, stime
  return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

// The open-file limit that leaves a process room for exactly `room` more
// descriptors: the limit bounds their numbers, and a new one takes the lowest
// number free.
rlim_t limitWithRoomFor(pid_t pid, std::size_t room) {
  std::set<rlim_t> used;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') used.insert(std::stoull(e->d_name));
  closedir(d);
  rlim_t n = 0;
  for (std::size_t free = 0;; ++n)
    if (!used.contains(n) && ++free == room) return n + 1;
}

TEST(HttpMode, ServesUntilStopSignalThenExitsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    testing_support::FakeInstance inst;
    Process p({DORIVANE_BINARY, "-http", "127.0.0.1:0"},
              {{"DORIVANE_URL", inst.url()}, {"DORIVANE_API_KEY", "fixed-key"}, {"DORIVANE_HTTP_TOKEN", std::nullopt}});
    std::smatch m;
    std::string err;
    static const std::regex start(R"(^serving MCP on http://127\.0\.0\.1:(\d+)/mcp\n)");
    for (int i = 0; i < 500 && !std::regex_search(err, m, start); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      err = p.stderrText();
    }
    ASSERT_TRUE(std::regex_search(err, m, start)) << err;
    const int port = std::stoi(m[1]);
    http_test::Conn c(port);
    c.send(http_test::post(http_test::dated("tools/call", R"({"name":"get_article","arguments":{"id":2}})"),
                           http_test::datedHeaders()));
    auto a = c.read();
    EXPECT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(inst.requests().size(), 1u);
    EXPECT_EQ(inst.requests()[0].header("Authorization").value_or(""), "Bearer fixed-key");
    p.signal(sig);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.readRest(), "");
    err = p.stderrText();
    EXPECT_NE(err.find(" POST /mcp tools/call get_article 200 "), std::string::npos) << err;
    // The stop and its end are written, after the access lines.
    const auto stopping = err.find("\nstopping: 0 requests running\n");
    EXPECT_NE(stopping, std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("\nstopped\n")) << err;
    EXPECT_EQ(err.find("fixed-key"), std::string::npos) << err;
  }
}

// Pass-through on an address others can reach warns at start that the keys
// travel in clear without a TLS proxy; on loopback it does not.
TEST(HttpMode, PassThroughOffLoopbackWarns) {
  for (const std::string addr : {"0.0.0.0:0", "127.0.0.1:0"}) {
    SCOPED_TRACE(addr);
    Process p({DORIVANE_BINARY, "-http", addr},
              {{"DORIVANE_URL", "http://127.0.0.1:1"}, {"DORIVANE_API_KEY", std::nullopt}});
    std::string err;
    for (int i = 0; i < 500 && err.find("serving MCP on") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      err = p.stderrText();
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    const bool warned =
        err.find("warning: pass-through mode on " + addr +
                 ": each client's API key travels in clear unless a TLS proxy is in front\n") != std::string::npos;
    EXPECT_EQ(warned, addr.starts_with("0.0.0.0")) << err;
  }
}

// SIGHUP (a service manager's reload) leaves the server serving; a stop
// signal still ends it cleanly.
TEST(HttpMode, HangUpDoesNotEndTheServer) {
  testing_support::FakeInstance inst;
  Process p({DORIVANE_BINARY, "-http", "127.0.0.1:0"},
            {{"DORIVANE_URL", inst.url()}, {"DORIVANE_API_KEY", "fixed-key"}, {"DORIVANE_HTTP_TOKEN", std::nullopt}});
  const int port = main_test::startHttp(p);
  ASSERT_NE(port, 0) << p.stderrText();
  for (int i = 0; i < 3; ++i) {
    p.signal(SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    http_test::Conn c(port);
    c.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(c.read().status, 200);
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST(HttpMode, RefusalsAtStart) {
  struct Case {
    std::string addr;
    main_test::Env env;
    std::string message;
  };
  const Case cases[] = {
      {"0.0.0.0:0",
       {{"DORIVANE_URL", "http://127.0.0.1:1"}, {"DORIVANE_API_KEY", "k"}, {"DORIVANE_HTTP_TOKEN", std::nullopt}},
       "DORIVANE_HTTP_TOKEN must be set to serve on 0.0.0.0:0: with DORIVANE_API_KEY set, every client would act "
       "with that key, and without a token only a loopback address may be served"},
      {":8765",
       {{"DORIVANE_URL", "http://127.0.0.1:1"}, {"DORIVANE_API_KEY", std::nullopt}},
       "invalid -http address \":8765\": want host:port, such as 127.0.0.1:8765 or [::1]:8765"},
      {"127.0.0.1",
       {{"DORIVANE_URL", "http://127.0.0.1:1"}, {"DORIVANE_API_KEY", std::nullopt}},
       "invalid -http address \"127.0.0.1\": want host:port, such as 127.0.0.1:8765 or [::1]:8765"},
      {"127.0.0.1:70000",
       {{"DORIVANE_URL", "http://127.0.0.1:1"}, {"DORIVANE_API_KEY", std::nullopt}},
       "invalid -http address \"127.0.0.1:70000\": the port must be 0 to 65535"},
      {"127.0.0.1:0", {{"DORIVANE_URL", std::nullopt}, {"DORIVANE_API_KEY", "k"}}, "DORIVANE_URL must be set"},
      // libcurl is loaded at start: one without its functions stops the start
      // before anything is served.
      {"127.0.0.1:0",
       {{"DORIVANE_URL", "http://127.0.0.1:1"},
        {"DORIVANE_API_KEY", std::nullopt},
        {"LD_LIBRARY_PATH", DORIVANE_NOT_CURL_DIR}},
       "libcurl lacks curl_global_init"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const char* bad : {"", "0", "-1", "+5", " 10", "10 ", "1e3", "abc", "1000001", "99999999999999999999"})
    all.push_back(
        {"127.0.0.1:0",
         {{"DORIVANE_URL", "http://127.0.0.1:1"},
          {"DORIVANE_API_KEY", std::nullopt},
          {"DORIVANE_HTTP_MAX_CONNECTIONS", bad}},
         "DORIVANE_HTTP_MAX_CONNECTIONS must be a whole number from 1 to 1000000; not \"" + std::string(bad) + "\""});
  for (const auto& [name, value, message] : {
           std::tuple{"DORIVANE_LOG_FORMAT", "JSON", "DORIVANE_LOG_FORMAT must be \"text\" or \"json\"; not \"JSON\""},
           std::tuple{"DORIVANE_LOG_FORMAT", "", "DORIVANE_LOG_FORMAT must be \"text\" or \"json\"; not \"-\""},
           std::tuple{"DORIVANE_TRUSTED_PROXIES", "10.0.0.0/8, lb.internal",
                      "DORIVANE_TRUSTED_PROXIES: \"lb.internal\" is not an address or a CIDR block (such as "
                      "10.0.0.0/8 or fd00::/8)"},
       })
    all.push_back({"127.0.0.1:0",
                   {{"DORIVANE_URL", "http://127.0.0.1:1"}, {"DORIVANE_API_KEY", std::nullopt}, {name, value}},
                   message});
  for (const char* variable : {"DORIVANE_RATE_LIMIT", "DORIVANE_RATE_LIMIT_WRITES"})
    for (const char* bad : {"", "-1", "+5", " 10", "1e3", "600/m", "1000000001", "99999999999999999999"})
      all.push_back({"127.0.0.1:0",
                     {{"DORIVANE_URL", "http://127.0.0.1:1"}, {"DORIVANE_API_KEY", std::nullopt}, {variable, bad}},
                     std::string(variable) +
                         " must be a whole number of tool calls per minute from 0 (no limit) to 1000000000; not \"" +
                         bad + "\""});
  for (const auto& c : all) {
    SCOPED_TRACE(c.addr + " " + c.message);
    auto r = main_test::runBinary({"-http", c.addr}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(main_test::isFatalLine(r.err, c.message)) << r.err;
  }
}

// The rate limits as the environment sets them: a limit of 6 a minute holds
// one call, 0 holds none back, the writes' limit leaves reads alone.
TEST(HttpMode, RateLimitsFromTheEnvironment) {
  struct Case {
    main_test::Env env;
    const char* tool;
    int second;  // the status of the second call in a row
  };
  const Case cases[] = {
      {{{"DORIVANE_RATE_LIMIT", "6"}}, "get_article", 429},
      {{{"DORIVANE_RATE_LIMIT", "6"}, {"DORIVANE_RATE_LIMIT_WRITES", "0"}}, "publish_article", 429},
      {{{"DORIVANE_RATE_LIMIT_WRITES", "6"}}, "publish_article", 429},
      {{{"DORIVANE_RATE_LIMIT_WRITES", "6"}}, "get_article", 200},
      {{{"DORIVANE_RATE_LIMIT", "0"}, {"DORIVANE_RATE_LIMIT_WRITES", "0"}}, "publish_article", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.env.begin()->first + "=" + c.env.begin()->second.value_or(""));
    testing_support::FakeInstance inst;
    Process p({DORIVANE_BINARY, "-http", "127.0.0.1:0"}, httpEnv(inst.url(), c.env));
    const int port = main_test::startHttp(p);
    ASSERT_NE(port, 0) << p.stderrText();
    http_test::Conn conn(port);
    int status = 0;
    for (int id = 1; id <= 2; ++id) {
      conn.send(http_test::post(
          http_test::dated("tools/call", std::string(R"({"name":")") + c.tool + R"(","arguments":{"id":2}})", id),
          http_test::datedHeaders()));
      status = conn.read().status;
      if (id == 1) {
        EXPECT_EQ(status, 200);
      }
    }
    EXPECT_EQ(status, c.second);
    EXPECT_EQ(inst.requests().size(), c.second == 429 ? 1u : 2u);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
  }
}

TEST(HttpMode, ConnectionLimitFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::size_t served;  // connections held before the next gets 503
  };
  const Case cases[] = {{"1", 1}, {"3", 3}, {"0003", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    testing_support::FakeInstance inst;
    Process p({DORIVANE_BINARY, "-http", "127.0.0.1:0"},
              httpEnv(inst.url(), {{"DORIVANE_HTTP_MAX_CONNECTIONS", c.value}}));
    const int port = main_test::startHttp(p);
    ASSERT_NE(port, 0) << p.stderrText();
    std::vector<std::unique_ptr<http_test::Conn>> held;
    for (std::size_t i = 0; i < c.served; ++i) {
      held.push_back(std::make_unique<http_test::Conn>(port));
      held.back()->send(kHealth);
      ASSERT_EQ(held.back()->read().status, 200) << i;
    }
    http_test::Conn over(port);
    over.send(kHealth);
    EXPECT_EQ(over.read().status, 503);
    // One goes, and the next comes in.
    held.front()->close();
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
      http_test::Conn again(port);
      again.send(kHealth);
      served = again.read().status == 200;
      if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(served);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
  }
}

TEST(HttpMode, RaisesTheOpenFileLimitToTheHardLimit) {
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max < 128) GTEST_SKIP() << "hard open-file limit too low";
  // The server starts with a soft limit below the hard one.
  rlimit lowered = mine;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  testing_support::FakeInstance inst;
  Process p({DORIVANE_BINARY, "-http", "127.0.0.1:0"}, httpEnv(inst.url()));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_NE(main_test::startHttp(p), 0) << p.stderrText();
  rlimit theirs{};
  ASSERT_EQ(prlimit(p.pid(), RLIMIT_NOFILE, nullptr, &theirs), 0);
  EXPECT_EQ(theirs.rlim_cur, mine.rlim_max);
  EXPECT_EQ(theirs.rlim_max, mine.rlim_max);

  // The stdio mode keeps the limit it was given.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Process stdio({DORIVANE_BINARY}, {{"DORIVANE_URL", inst.url()}, {"DORIVANE_API_KEY", "k"}});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  stdio.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
              "\n");
  ASSERT_TRUE(stdio.readLine().has_value());
  ASSERT_EQ(prlimit(stdio.pid(), RLIMIT_NOFILE, nullptr, &theirs), 0);
  EXPECT_EQ(theirs.rlim_cur, 64u);
  stdio.closeInput();
  EXPECT_EQ(stdio.wait(), 0);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// Out of descriptors, accept fails while the listener stays readable: the
// server must rest rather than spin, and take the waiting clients in as
// descriptors come free.
TEST(HttpMode, OutOfDescriptorsNeitherSpinsNorStopsServing) {
  testing_support::FakeInstance inst;
  Process p({DORIVANE_BINARY, "-http", "127.0.0.1:0"}, httpEnv(inst.url()));
  const int port = main_test::startHttp(p);
  ASSERT_NE(port, 0) << p.stderrText();
  // Room for three connections more than it has open now.
  const rlim_t limit = limitWithRoomFor(p.pid(), 3);
  rlimit given{};
  ASSERT_EQ(prlimit(p.pid(), RLIMIT_NOFILE, nullptr, &given), 0);
  const rlimit tight{limit, given.rlim_max};
  ASSERT_EQ(prlimit(p.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  std::vector<std::unique_ptr<http_test::Conn>> served, waiting;
  for (int i = 0; i < 8; ++i) {
    auto c = std::make_unique<http_test::Conn>(port);
    ASSERT_TRUE(c->ok());
    c->send(kHealth);
    if (c->read(std::chrono::milliseconds(300)).status == 200)
      served.push_back(std::move(c));
    else
      waiting.push_back(std::move(c));
  }
  ASSERT_EQ(served.size(), 3u);
  ASSERT_EQ(waiting.size(), 5u);

  // Clients wait in the backlog: over a second the server uses little CPU.
  const auto before = cpuTime(p.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto used = cpuTime(p.pid()) - before;
  EXPECT_LT(used, std::chrono::milliseconds(200)) << "the server spins on accept";

  // Each connection that closes lets one waiting client in.
  served[0]->close();
  served[1]->close();
  int answered = 0;
  for (auto& w : waiting)
    if (w->read(std::chrono::milliseconds(500)).status == 200) ++answered;
  EXPECT_EQ(answered, 2);

  // The stop is tried with descriptors to spare: under the sanitizers, a
  // thread that ends checks its own state's type, and that check needs a
  // pipe; without one it reports a fault the program does not have.
  ASSERT_EQ(prlimit(p.pid(), RLIMIT_NOFILE, &given, nullptr), 0);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.stderrText();
}

}  // namespace
