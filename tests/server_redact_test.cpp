// The API key kept out of the texts the server writes: the search and the
// redaction of a text whole and in pieces, the tool-result sink, and every
// kind of answer through the real tools and the documentation resource.
#include <gtest/gtest.h>

#include <future>

#include "json/writer.h"
#include "server/docs.h"
#include "server/redact.h"
#include "server/result_text.h"
#include "server_fixture.h"
#include "support/fake_instance.h"

namespace dorivane::server {
namespace {

using catalogue_test::CatalogueTest;
using catalogue_test::kKey;
using testing_support::Recorded;
using testing_support::RefusingPort;
using testing_support::Reply;
using namespace std::chrono_literals;

struct RedactCase {
  std::string text, secret, redacted;
};

const std::vector<RedactCase>& redactCases() {
  static const std::vector<RedactCase> cases = {
      {"Bearer sk-123 echoed", "sk-123", "Bearer [redacted] echoed"},
      {"sk-123", "sk-123", "[redacted]"},
      {"sk-123sk-123 and sk-123", "sk-123", "[redacted][redacted] and [redacted]"},
      {"aaaaa", "aa", "[redacted][redacted]a"},  // left to right, not overlapping
      {"sk-12 sk-1234 sk-12", "sk-123", "sk-12 [redacted]4 sk-12"},
      {"abcabcabd", "abcabd", "abc[redacted]"},  // a false start overlapping the real one
      {"nothing here", "sk-123", "nothing here"},
      {"any text", "", "any text"},  // an empty key redacts nothing
      {"k", "k", "[redacted]"},
      {"short", "longer than the text", "short"},
      {"x<k>y <k>", "<k>", "x[redacted]y [redacted]"},
      {"", "sk-123", ""},
  };
  return cases;
}

TEST(Redact, WholeText) {
  for (const auto& c : redactCases()) EXPECT_EQ(redact(c.text, c.secret), c.redacted) << c.text << " / " << c.secret;
}

// The search takes blocks of 64 positions (AVX2), then of 32 (SSE2), then
// the rest one by one: an occurrence at every offset against the blocks of
// each kind, near misses (first and last byte right, a middle one wrong) and
// an occurrence in the last bytes, which no whole block covers.
TEST(Redact, FoundAtEveryOffset) {
  for (const std::string& secret : {std::string("ab"), std::string("sk-123"), std::string(40, 'q') + "z"}) {
    for (std::size_t at = 0; at + secret.size() <= 200; ++at) {
      std::string text(200, '.');
      std::string nearMiss = secret;
      if (nearMiss.size() > 2) nearMiss[1] = '#';
      if (at >= nearMiss.size()) text.replace(0, nearMiss.size(), nearMiss);
      text.replace(at, secret.size(), secret);
      const std::size_t want = text.find(secret);
      EXPECT_EQ(findSecret(text, secret), want) << secret << " at " << at;
    }
  }
}

// Whatever the cuts, the pieces handed on join to the whole text redacted.
TEST(Redact, AnyCutGivesTheWholeRedaction) {
  std::vector<RedactCase> cases = redactCases();
  const std::string big = std::string(70000, 'x') + "sk-123" + std::string(3, 'y') + "sk-1" + "sk-123";
  cases.push_back({big, "sk-123", redact(big, "sk-123")});
  for (const auto& c : cases) {
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{7},
                            std::size_t{4096}, c.text.size() + 1}) {
      SCOPED_TRACE(testing::Message() << c.text.substr(0, 40) << " / " << c.secret << " pieces of " << cut);
      Redactor r(c.secret);
      std::string out;
      auto take = [&out](std::string_view part) { out += part; };
      for (std::size_t at = 0; at < c.text.size(); at += cut) r.write(std::string_view(c.text).substr(at, cut), take);
      r.end(take);
      EXPECT_EQ(out, c.redacted);
    }
  }
}

// The tool-result sink: Describe's text, redacted, then escaped; the key may
// be cut by the pieces anywhere, and "HTTP n: " counts as part of the text.
TEST(ResultTextSink, DescribedRedactedEscaped) {
  const std::string key = "sk-<&>";
  const std::pair<int, std::string> cases[] = {
      {401, "  {\"error\":\"bad key\",\"got\":\"Bearer sk-<&>\"}\n"},
      {200, "sk-<&>"},
      {200, "\n sk-<&> \n"},
      {500, "caf\xC3\xA9 sk-<&>sk-<&\xC3\xA9 sk-<&>"},
      {204, "sk-<&>"},
  };
  for (const auto& [status, body] : cases) {
    std::string want(mcp::kToolResultHead);
    json::appendEscaped(want, redact(client::Describe(client::Response{status, body}), key), json::Escape::HtmlSafe);
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, body.size() + 1}) {
      SCOPED_TRACE(testing::Message() << status << " " << body << " pieces of " << cut);
      ResultText sink(key);
      sink.begin(status, static_cast<long long>(body.size()));
      for (std::size_t at = 0; at < body.size(); at += cut) sink.write(std::string_view(body).substr(at, cut));
      sink.end();
      EXPECT_EQ(sink.take().take(), want);
    }
  }
}

// The sink replies once, however often complete is called, and keeps the
// reply, with what it holds of the call, until the sink itself goes: the
// client lets go of it on the thread that asked for the exchange.
TEST(ResultTextSink, RepliesOnceAndKeepsTheReplyUntilItGoes) {
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  int replies = 0;
  auto sink = std::make_shared<ResultText>("k", [&replies, held = std::move(held)](Result<mcp::ToolResult> r) {
    ++replies;
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->isError);
  });
  sink->begin(200, 2);
  sink->write("ok");
  sink->end();
  sink->complete(client::Response{200, ""});
  sink->complete(std::unexpected(Error("again")));
  EXPECT_EQ(replies, 1);
  EXPECT_FALSE(watch.expired());
  sink.reset();
  EXPECT_TRUE(watch.expired());
}

// Through the tools: the instance echoes the key; nothing the server hands
// back holds it, whichever way the tool sends its request.
TEST_F(CatalogueTest, EchoedKeyIsRedacted) {
  const std::string echo = std::string("{\"error\":\"unauthorized\",\"authorization\":\"Bearer ") + kKey + "\"}";
  instance_.respond([&](const Recorded&) { return catalogue_test::answer(401, echo); });
  const std::string want = "HTTP 401: {\"error\":\"unauthorized\",\"authorization\":\"Bearer [redacted]\"}";
  struct Case {
    const char* tool;
    const char* args;
  } cases[] = {
      {"get_article", R"({"id":7})"},
      {"update_article", R"({"id":7,"title":"t"})"},
      {"lookup_public_article", R"({"site":"s","lang":"en","slug":"x"})"},  // sent without the key
      {"upload_media", R"({"base64":"aGk=","filename":"a.png"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto r = run(c.tool, c.args);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->text, want);
    EXPECT_TRUE(r->isError);
  }
}

// An 8 MiB answer with the key in many places: the pieces the network brings
// cut some occurrences in two.
TEST_F(CatalogueTest, KeyRedactedThroughoutALargeAnswer) {
  std::string body;
  std::size_t count = 0;
  while (body.size() + 1100 < 8 * 1024 * 1024) {
    body.append(std::string(997 + count % 13, 'a'));
    body.append(kKey);
    ++count;
  }
  instance_.respond([&](const Recorded&) { return catalogue_test::answer(200, body, "text/plain"); });
  auto r = run("get_article", R"({"id":7})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->text.find(kKey), std::string::npos);
  EXPECT_TRUE(r->text == redact(body, kKey)) << "the text differs from the body redacted";
}

// A transport error that names a URL holding the key (a redirect to it).
TEST_F(CatalogueTest, KeyRedactedFromTransportErrors) {
  RefusingPort refusing;
  instance_.respond([&](const Recorded&) {
    return Reply{302, "", "", {{"Location", refusing.url() + "/x?token=" + kKey}}, 0ms};
  });
  auto r = run("get_article", R"({"id":7})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.find(kKey), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.rfind("Get \"" + refusing.url() + "/x?token=[redacted]\": ", 0), 0u) << r.error().message;
}

// The documentation resource: its text and its error text.
TEST(DocsRedaction, KeyRedactedFromTextAndError) {
  testing_support::FakeInstance inst;
  auto cl = client::NewClient(inst.url(), kKey);
  const mcp::Resource res = docsResource(std::make_shared<const server>(server{cl}));
  auto read = [&res]() {
    std::promise<Result<mcp::ReadResult>> done;
    auto got = done.get_future();
    res.read({}, std::string(kDocsURI), [&done](Result<mcp::ReadResult> r) { done.set_value(std::move(r)); });
    return got.get();
  };
  inst.respond(
      [](const Recorded&) { return catalogue_test::answer(200, std::string("key: ") + kKey + "\n", "text/plain"); });
  auto ok = read();
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  ASSERT_EQ(ok->contents.size(), 1u);
  EXPECT_EQ(ok->contents[0].text.value_or("<none>"), "key: [redacted]\n");

  inst.respond(
      [](const Recorded&) { return catalogue_test::answer(403, std::string("not for ") + kKey, "text/plain"); });
  auto refused = read();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "the instance did not serve its documentation: HTTP 403: not for [redacted]");
}

}  // namespace
}  // namespace dorivane::server
