// A password in a URL never reaches an error text: every text that names a
// URL (the base URL, a redirect's Location) writes the password as "xxxxx".
#include <gtest/gtest.h>

#include <stop_token>

#include "client/client.h"
#include "client/url.h"
#include "support/fake_instance.h"

namespace dorivane::client {
namespace {

using testing_support::FakeInstance;
using testing_support::Recorded;
using testing_support::RefusingPort;
using testing_support::Reply;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "s3cr3t-pw";

TEST(ShownURL, PasswordIsWrittenAsXs) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:s3cr3t-pw@cms.test/v1/x?q=1", "http://user:xxxxx@cms.test/v1/x?q=1"},
      {"https://user:pw@cms.test:8443", "https://user:xxxxx@cms.test:8443"},
      {"http://user:@cms.test/", "http://user:xxxxx@cms.test/"},          // an empty password is one too
      {"http://us@er:p@ss:w@cms.test/", "http://us@er:xxxxx@cms.test/"},  // the last "@" ends the user part
      {"//user:pw@cms.test/x", "//user:xxxxx@cms.test/x"},                // a Location without scheme
      {"http://user@cms.test/", "http://user@cms.test/"},                 // no password
      {"http://cms.test/a:b@c", "http://cms.test/a:b@c"},                 // "@" in the path, not the authority
      {"http://cms.test/?next=http://u:p@x", "http://cms.test/?next=http://u:p@x"},
      {"/v1/x?a=b:c@d", "/v1/x?a=b:c@d"},
      {"http://user:pw@bad host/", "http://user:xxxxx@bad host/"},  // also when it does not parse
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(detail::shownURL(url), shown) << url;
}

// Each error path of an exchange, with a base URL or a Location that holds
// a password.
TEST(ClientSecret, ErrorTextsHideTheURLPassword) {
  RefusingPort refusing;
  const std::string dead = "127.0.0.1:" + std::to_string(refusing.port());
  FakeInstance inst;
  const std::string live = inst.url().substr(std::string("http://").size());
  inst.respond([&](const Recorded& r) {
    if (r.path == "/to-refused")
      return Reply{302, "", "", {{"Location", "http://u:" + std::string(kPassword) + "@" + dead + "/x"}}, 0ms};
    if (r.path == "/loop")
      return Reply{302, "", "", {{"Location", "http://u:" + std::string(kPassword) + "@" + live + "/loop"}}, 0ms};
    return Reply{302, "", "", {{"Location", "http://u:" + std::string(kPassword) + "@bad host/"}}, 0ms};
  });
  std::stop_source stopped;
  stopped.request_stop();
  struct Case {
    const char* label;
    std::string base;
    std::string path;
    std::stop_token stop;
    std::string start;  // how the error text starts
  } cases[] = {
      {"refused",
       "http://user:s3cr3t-pw@" + dead,
       "/v1/article/7?q=1",
       {},
       "Get \"http://user:xxxxx@" + dead + "/v1/article/7?q=1\": "},
      {"cancelled before it starts", "http://user:s3cr3t-pw@" + dead, "/x", stopped.get_token(),
       "Get \"http://user:xxxxx@" + dead + "/x\": context canceled"},
      {"unsupported scheme",
       "ftp://user:s3cr3t-pw@files.example",
       "/x",
       {},
       "Get \"ftp://user:xxxxx@files.example/x\": unsupported protocol scheme \"ftp\""},
      {"no host", "http://user:s3cr3t-pw@", "/x", {}, "Get \"http://user:xxxxx@/x\": http: no Host in request URL"},
      {"does not parse",
       "http://user:s3cr3t-pw@" + dead,
       "/x\x01",
       {},
       "parse \"http://user:xxxxx@" + dead + "/x\\x01\": "},
      {"redirect to a refused port", inst.url(), "/to-refused", {}, "Get \"http://u:xxxxx@" + dead + "/x\": "},
      {"redirect loop",
       inst.url(),
       "/loop",
       {},
       "Get \"http://u:xxxxx@" + live + "/loop\": stopped after 10 redirects"},
      {"Location that does not parse",
       inst.url(),
       "/bad",
       {},
       "Get \"" + inst.url() + "/bad\": failed to parse Location header \"http://u:xxxxx@bad host/\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto client = NewClient(c.base, "key");
    auto r = client->DoSync(c.stop, "GET", c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.substr(0, c.start.size()), c.start) << r.error().message;
    EXPECT_EQ(r.error().message.find(kPassword), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace dorivane::client
