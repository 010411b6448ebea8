// Redirects followed by the API client: method and body per status, Location
// resolution, the ten-redirect limit, the host rule for the "Authorization"
// header, and the 3xx answers that come back as they are.
#include <gtest/gtest.h>

#include "client/client.h"
#include "support/fake_instance.h"

namespace dorivane::client {
namespace {

using testing_support::FakeInstance;
using testing_support::Recorded;
using testing_support::Reply;
using namespace std::chrono_literals;

constexpr const char* kKey = "sk-redirect-key";

Reply redirect(int status, std::string location) { return Reply{status, "", "", {{"Location", location}}, 0ms}; }

struct MethodCase {
  int status;
  std::string method;
  std::string body;
  std::string expectMethod;
  bool keepsBody;
};

TEST(ClientRedirect, MethodAndBodyPerStatus) {
  const std::vector<MethodCase> cases = {
      {303, "POST", "{\"a\":1}", "GET", false},
      {302, "POST", "{\"a\":1}", "GET", false},
      {301, "PATCH", "{\"a\":1}", "GET", false},
      {303, "DELETE", "", "GET", false},
      {301, "GET", "", "GET", false},
      {302, "PUT", "", "GET", false},
      {307, "PUT", "{\"b\":2}", "PUT", true},
      {308, "POST", "{\"c\":3}", "POST", true},
      {307, "DELETE", "{\"d\":4}", "DELETE", true},
      {308, "PATCH", "", "PATCH", true},
  };
  for (const auto& c : cases) {
    FakeInstance inst;
    inst.respond([&](const Recorded& r) {
      if (r.path == "/start") return redirect(c.status, "/end");
      return Reply{200, "at end", "text/plain", {}, 0ms};
    });
    auto client = NewClient(inst.url(), kKey);
    auto r = client->DoSync({}, c.method, "/start", nullptr, c.body, c.body.empty() ? "" : "application/json");
    const std::string label = std::to_string(c.status) + " " + c.method;
    ASSERT_TRUE(r.has_value()) << label << ": " << r.error().message;
    EXPECT_EQ(r->Status, 200) << label;
    EXPECT_EQ(r->Body, "at end") << label;
    const auto reqs = inst.requests();
    ASSERT_EQ(reqs.size(), 2u) << label;
    const Recorded& second = reqs[1];
    EXPECT_EQ(second.path, "/end") << label;
    EXPECT_EQ(second.method, c.expectMethod) << label;
    if (c.keepsBody) {
      EXPECT_EQ(second.body, c.body) << label;
      EXPECT_EQ(second.header("Content-Length"), std::to_string(c.body.size())) << label;
      if (!c.body.empty()) {
        EXPECT_EQ(second.header("Content-Type"), "application/json") << label;
      }
    } else {
      EXPECT_EQ(second.body, "") << label;
      EXPECT_FALSE(second.header("Content-Length").has_value()) << label;
      EXPECT_FALSE(second.header("Content-Type").has_value()) << label;
    }
    EXPECT_EQ(second.header("Authorization"), std::string("Bearer ") + kKey) << label;
  }
}

TEST(ClientRedirect, LocationIsResolvedAgainstTheCurrentURL) {
  FakeInstance inst;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../c?x=1", "/a/c?x=1"},
      {"next", "/a/b/next"},
      {"/root", "/root"},
      {"?page=2", "/a/b/start?page=2"},
      {inst.url() + "/absolute", "/absolute"},
      {"//127.0.0.1:" + std::to_string(inst.port()) + "/scheme-relative", "/scheme-relative"},
  };
  for (const auto& [location, target] : cases) {
    inst.clear();
    inst.respond([loc = location](const Recorded& r) {
      if (r.target == "/a/b/start") return redirect(302, loc);
      return Reply{};
    });
    auto r = NewClient(inst.url(), kKey)->DoSync({}, "GET", "/a/b/start");
    ASSERT_TRUE(r.has_value()) << location << ": " << r.error().message;
    const auto reqs = inst.requests();
    ASSERT_EQ(reqs.size(), 2u) << location;
    EXPECT_EQ(reqs[1].target, target) << location;
  }
}

// /r/N redirects to /r/N+1 until N reaches the chain length.
void serveChain(FakeInstance& inst, int length) {
  inst.respond([length](const Recorded& r) {
    const int n = std::stoi(r.path.substr(3));
    if (n < length) return redirect(307, "/r/" + std::to_string(n + 1));
    return Reply{200, "end of chain", "text/plain", {}, 0ms};
  });
}

TEST(ClientRedirect, TenRedirectsAreFollowed) {
  FakeInstance inst;
  serveChain(inst, 10);
  auto r = NewClient(inst.url(), kKey)->DoSync({}, "GET", "/r/0");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->Body, "end of chain");
  EXPECT_EQ(inst.requests().size(), 11u);
}

TEST(ClientRedirect, TheEleventhIsAnError) {
  FakeInstance inst;
  serveChain(inst, 11);
  auto r = NewClient(inst.url(), kKey)->DoSync({}, "GET", "/r/0");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Get \"/r/11\": stopped after 10 redirects");
  EXPECT_EQ(inst.requests().size(), 11u);
}

TEST(ClientRedirect, AuthorizationFollowsOnlyToTheSameHostOrASubdomain) {
  FakeInstance inst;
  const std::string port = std::to_string(inst.port());
  const std::string local = "http://localhost:" + port;
  const std::string sub = "http://api.localhost:" + port;
  const std::string ip = "http://127.0.0.1:" + port;
  inst.respond([&](const Recorded& r) {
    if (r.path == "/same") return redirect(302, local + "/s2");
    if (r.path == "/sub") return redirect(302, sub + "/s2");
    if (r.path == "/other") return redirect(302, ip + "/o2");
    // Dropped once, the key stays dropped, even when the chain comes back.
    if (r.path == "/o2") return redirect(302, local + "/o3");
    return Reply{};
  });
  auto client = NewClient(local, kKey);
  const std::string bearer = std::string("Bearer ") + kKey;

  ASSERT_TRUE(client->DoSync({}, "GET", "/same").has_value());
  auto reqs = inst.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), bearer);
  EXPECT_EQ(reqs[1].header("Authorization"), bearer);

  inst.clear();
  auto r = client->DoSync({}, "GET", "/sub");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  reqs = inst.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("Host"), "api.localhost:" + port);
  EXPECT_EQ(reqs[1].header("Authorization"), bearer);

  inst.clear();
  ASSERT_TRUE(client->DoSync({}, "GET", "/other").has_value());
  reqs = inst.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("Authorization"), bearer);
  EXPECT_EQ(reqs[1].header("Host"), "127.0.0.1:" + port);
  EXPECT_FALSE(reqs[1].header("Authorization").has_value());
  EXPECT_FALSE(reqs[2].header("Authorization").has_value());
}

TEST(ClientRedirect, UnfollowedRedirectStatusesAreResponses) {
  struct Case {
    Reply reply;
    int status;
  };
  const std::vector<Case> cases = {
      {Reply{304, "", "", {}, 0ms}, 304},
      {redirect(300, "/elsewhere"), 300},
      {Reply{302, "no location", "text/plain", {}, 0ms}, 302},
      {Reply{307, "", "", {}, 0ms}, 307},
  };
  for (const auto& c : cases) {
    FakeInstance inst;
    inst.respond([&](const Recorded&) { return c.reply; });
    auto r = NewClient(inst.url(), kKey)->DoSync({}, "GET", "/v1/article/7");
    ASSERT_TRUE(r.has_value()) << c.status << ": " << r.error().message;
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Body, c.reply.body);
    EXPECT_TRUE(Failed(*r));
    EXPECT_EQ(inst.requests().size(), 1u);
  }
}

TEST(ClientRedirect, BadTargetsAreErrors) {
  FakeInstance inst;
  inst.respond([](const Recorded& r) {
    if (r.path == "/ftp") return redirect(302, "ftp://files.example/x");
    return redirect(302, "http://bad host/");
  });
  auto client = NewClient(inst.url(), kKey);
  auto r = client->DoSync({}, "POST", "/ftp", nullptr, "{}", "application/json");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Post \"ftp://files.example/x\": unsupported protocol scheme \"ftp\"");

  r = client->DoSync({}, "GET", "/bad");
  ASSERT_FALSE(r.has_value());
  const std::string prefix = "Get \"" + inst.url() + "/bad\": failed to parse Location header \"http://bad host/\": ";
  EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error().message;
}

}  // namespace
}  // namespace dorivane::client
