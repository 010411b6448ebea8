// The HTTP mode of the real binary: the start line on standard error with the
// port actually bound, nothing on standard output, a stop signal ends it with
// status 0; the refusal to serve a fixed key to every address; bad addresses.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "http_harness.h"
#include "main_support.h"

namespace {

using testing_support::Process;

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
    EXPECT_EQ(err.find("fixed-key"), std::string::npos) << err;
  }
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto r = main_test::runBinary({"-http", c.addr}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(main_test::isFatalLine(r.err, c.message)) << r.err;
  }
}

}  // namespace
