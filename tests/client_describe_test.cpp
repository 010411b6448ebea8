// Pure parts of the API client: how a Response is judged and shown, also as
// the body arrives, and the base URL kept by NewClient.
#include <gtest/gtest.h>

#include "client/client.h"

namespace dorivane::client {
namespace {

struct DescribeCase {
  int status;
  std::string body;
  std::string text;
  bool failed;
};

TEST(ClientDescribe, TextAndFailureFlag) {
  const std::vector<DescribeCase> cases = {
      {200, "  {\"a\":1}\n", "{\"a\":1}", false},
      {204, "{\"ignored\":true}", "HTTP 204", false},
      {404, "not found\n", "HTTP 404: not found", true},
      {500, "", "HTTP 500", true},
      {500, " \r\n\t", "HTTP 500", true},
      {300, "choose\n", "HTTP 300: choose", true},
      {299, "fine", "fine", false},
      {199, "early", "HTTP 199: early", true},
      {200, "", "HTTP 200", false},
      {201, "\v\f created \n", "created", false},
      // Unicode white space: NBSP, ideographic space, NEL, line separator, en quad.
      {200, "\xC2\xA0x\xE3\x80\x80", "x", false},
      {409,
       "\xC2\x85\xE2\x80\xA8"
       "conflict\xE2\x80\x80",
       "HTTP 409: conflict", true},
      // Not white space: zero-width space stays; an invalid byte stops the trim.
      {200, "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", false},
      {200, " \xFF \n", "\xFF", false},
      {400,
       "\xA0"
       "bad\xC2",
       "HTTP 400: \xA0"
       "bad\xC2",
       true},
  };
  for (const auto& c : cases) {
    const Response r{c.status, c.body};
    EXPECT_EQ(Describe(r), c.text) << c.status << " " << c.body;
    EXPECT_EQ(Failed(r), c.failed) << c.status;
  }
}

TEST(ClientDescribe, BodyIsNotModified) {
  const Response r{200, "  keep me  \n"};
  EXPECT_EQ(Describe(r), "keep me");
  EXPECT_EQ(r.Body, "  keep me  \n");
}

TEST(ClientNew, RemovesEveryTrailingSlash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://cms.test", "http://cms.test"},
      {"http://cms.test/", "http://cms.test"},
      {"http://cms.test///", "http://cms.test"},
      {"http://cms.test/api/", "http://cms.test/api"},
      {"/", ""},
      {"///", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NewClient(in, "key")->baseURL(), out) << in;
}

}  // namespace
}  // namespace dorivane::client

namespace dorivane::client {
namespace {

// The moving form gives the same text as the copying one for every case.
TEST(Describe, MovingFormAgreesWithCopyingForm) {
  const std::pair<int, std::string> cases[] = {
      {200, "  {\"a\":1}\n"},
      {200, "plain"},
      {200, "\xC2\xA0 x \xE3\x80\x80"},
      {204, "body"},
      {200, " \n\t"},
      {404, "not found\n"},
      {500, ""},
      {299, " ok "},
      {300, "moved"},
      {201, "\n\nx"},
  };
  for (const auto& [status, body] : cases) {
    Response r{status, body};
    const std::string copied = Describe(r);
    EXPECT_EQ(Describe(std::move(r)), copied) << status << " " << body;
  }
}

}  // namespace
}  // namespace dorivane::client

namespace dorivane::client {
namespace {

// Collects the text a DescribedBody hands on, and how it was called.
class Collected final : public DescribedBody {
 public:
  std::string got;
  int starts = 0, ends = 0;
  std::size_t hint = 0;

 private:
  void startText(std::size_t sizeHint) override {
    ++starts;
    hint = sizeHint;
    got.clear();
  }
  void text(std::string_view piece) override { got += piece; }
  void endText() override { ++ends; }
};

// DescribedBody takes the body in pieces as the network delivers it; wherever
// the pieces are cut, the text it hands on must be Describe's over the whole
// body: the same trimming (ASCII and Unicode white space at either end, across
// cuts) and the same "HTTP n" forms, with characters cut in two, bytes outside
// UTF-8 and U+2028 inside the text kept as they are.
TEST(DescribedBody, AnyCutGivesTheDescription) {
  const std::string longText(300, 'a');
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "{\"a\":\"<b>&</b>\"}"},
      {200, ""},
      {200, " \t\r\n"},
      {204, "{\"ignored\":true}"},
      {404, "  not found\n"},
      {500, "\xC2\xA0\xE3\x80\x80"},                                // only Unicode white space: "HTTP 500"
      {200, "\xE2\x80\x80\xE2\x80\x81x\xE2\x80\xA8y\xE2\x80\xA9"},  // leading spaces, U+2028 inside, U+2029 trimmed
      {200, "caf\xC3\xA9 cr\xC3\xA8me \xF0\x9F\x98\x80 end"},       // two-, three- and four-byte characters
      {200, "bad \xFF\xC3 bytes \xE2\x82"},                         // outside UTF-8, a sequence cut by the end
      {201, "\xC2"},                                                // the start of NBSP and nothing after it
      {200, "x \xC2\x85"},                                          // NEL at the end
      {200, "\xF0\x90\x80\x80\x80 tail"},                           // a valid four-byte character, then a stray byte
      {502, "\n\n" + longText + "  \n  " + longText + "\xE2\x80\x83\n"},
  };
  for (const auto& [status, body] : cases) {
    const std::string want = Describe(Response{status, body});
    for (std::size_t cut :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{64}, body.size() + 1}) {
      SCOPED_TRACE(testing::Message() << status << " " << testing::PrintToString(body) << " pieces of " << cut);
      Collected text;
      text.begin(status, static_cast<long long>(body.size()));
      for (std::size_t at = 0; at < body.size(); at += cut) text.write(std::string_view(body).substr(at, cut));
      text.end();
      EXPECT_EQ(text.got, want);
      EXPECT_EQ(text.starts, 1);
      EXPECT_EQ(text.ends, 1);
      EXPECT_EQ(text.hint, body.size());
    }
  }
}

// A new answer starts over.
TEST(DescribedBody, BeginStartsOver) {
  Collected text;
  text.begin(301, -1);
  text.write("  moved <here>");
  text.begin(200, -1);
  text.write(" \"ok\" ");
  text.end();
  EXPECT_EQ(text.got, "\"ok\"");
  EXPECT_EQ(text.hint, 0u);
}

}  // namespace
}  // namespace dorivane::client
