// The API key kept out of the texts the server writes: the search, the key's
// spellings (as it is, as JSON writers and URLs spell it), keys too short to
// redact, the redaction of a text whole and in pieces, the tool-result sink
// (a capped body, its memory bound, an allocation that fails), and every kind
// of answer through the real tools and the documentation resource.
#include <gtest/gtest.h>

#include <future>

#include "json/writer.h"
#include "server/docs.h"
#include "server/redact.h"
#include "server/result_text.h"
#include "server_fixture.h"
#include "support/failing_allocations.h"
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

// The key as it is, in a text with other things around it.
const std::vector<RedactCase>& plainCases() {
  static const std::vector<RedactCase> cases = {
      {"Bearer sk-123456 echoed", "sk-123456", "Bearer [redacted] echoed"},
      {"sk-123456", "sk-123456", "[redacted]"},
      {"sk-123456sk-123456 and sk-123456", "sk-123456", "[redacted][redacted] and [redacted]"},
      {"aaaaaaaaaaaaaaaaa", "aaaaaaaa", "[redacted][redacted]a"},  // left to right, not overlapping
      {"sk-12345 sk-1234567 sk-12345", "sk-123456", "sk-12345 [redacted]7 sk-12345"},
      {"abcdabcdabcdabce", "abcdabce", "abcdabcd[redacted]"},  // a false start overlapping the real one
      {"nothing here", "sk-123456", "nothing here"},
      {"any text", "", "any text"},  // no key, nothing to redact
      {"short", "longer than the text", "short"},
      {"x<key<>&>y <key<>&>", "<key<>&>", "x[redacted]y [redacted]"},
      {"", "sk-123456", ""},
  };
  return cases;
}

// The spellings a JSON writer or a URL makes of keys with characters that
// those change: each is redacted where it stands, as the key is.
const std::vector<RedactCase>& spelledCases() {
  static const std::vector<RedactCase> cases = {
      // "/" as "\/" (some writers escape every slash), and the key in a URL.
      {R"({"authorization":"Bearer Ab\/Cd+Ef=Gh-key9x"})", "Ab/Cd+Ef=Gh-key9x",
       R"({"authorization":"Bearer [redacted]"})"},
      {"Location: /x?token=Ab%2FCd%2BEf%3DGh-key9x&y=1", "Ab/Cd+Ef=Gh-key9x", "Location: /x?token=[redacted]&y=1"},
      {"token=Ab%2fCd%2bEf%3dGh-key9x", "Ab/Cd+Ef=Gh-key9x", "token=[redacted]"},
      {"raw Ab/Cd+Ef=Gh-key9x, JSON Ab\\/Cd+Ef=Gh-key9x", "Ab/Cd+Ef=Gh-key9x", "raw [redacted], JSON [redacted]"},
      // '"' and '\', which every JSON writer escapes.
      {R"({"key":"sk\"quoted\"key"})", R"(sk"quoted"key)", R"({"key":"[redacted]"})"},
      {R"({"key":"sk\\back\\slash"})", R"(sk\back\slash)", R"({"key":"[redacted]"})"},
      {R"({"key":"sk\\\"both\/"})", R"(sk\"both/)", R"({"key":"[redacted]"})"},
      // Characters outside ASCII as "\uXXXX", in either case; beyond U+FFFF as
      // a surrogate pair; and as they are.
      {R"("cl\u00e9-secr\u00e8te-42")", "cl\xC3\xA9-secr\xC3\xA8te-42", R"("[redacted]")"},
      {R"("cl\u00E9-secr\u00E8te-42")", "cl\xC3\xA9-secr\xC3\xA8te-42", R"("[redacted]")"},
      {"\"cl\xC3\xA9-secr\xC3\xA8te-42\"", "cl\xC3\xA9-secr\xC3\xA8te-42", R"("[redacted]")"},
      {R"("key-\ud83d\ude00-12345")", "key-\xF0\x9F\x98\x80-12345", R"("[redacted]")"},
      {"cl%C3%A9-secr%C3%A8te-42", "cl\xC3\xA9-secr\xC3\xA8te-42", "[redacted]"},
      // "<", ">" and "&" as HTML-safe writers escape them.
      {R"("a\u003cb\u003e\u0026c-12345678")", "a<b>&c-12345678", R"("[redacted]")"},
      {R"("a\u003Cb\u003E\u0026c-12345678")", "a<b>&c-12345678", R"("[redacted]")"},
      // A space in a URL as "+" or "%20".
      {"q=key+with+space1 q=key%20with%20space1", "key with space1", "q=[redacted] q=[redacted]"},
      // Every rule at once.
      {R"("p\/\u00e9\"\u003c-longrun1")", "p/\xC3\xA9\"<-longrun1", R"("[redacted]")"},
      // No run of plain bytes to look for first: the spellings are searched
      // one by one.
      {R"(x "\"\/\"\/\"\/\"\/" y "/"/"/"/" z)", "\"/\"/\"/\"/", R"(x "[redacted]" y [redacted]" z)"},
      {R"(mixed: \"/\"/\"/\"/ then "a\"b\/c\"d\/")", R"(a"b/c"d/)", R"(mixed: \"/\"/\"/\"/ then "[redacted]")"},
      // Near misses stay: one escape short, or of another key.
      {R"(Ab\/Cd+Ef=Gh-key9 Ab\/Cd+Ef=Gh-key9X)", "Ab/Cd+Ef=Gh-key9x", R"(Ab\/Cd+Ef=Gh-key9 Ab\/Cd+Ef=Gh-key9X)"},
  };
  return cases;
}

// Keys shorter than eight bytes redact nothing: a one-byte key would be
// found inside every word and a '"' in every JSON answer.
const std::vector<RedactCase>& shortKeyCases() {
  static const std::vector<RedactCase> cases = {
      {R"({"name":"x"})", "a", R"({"name":"x"})"},
      {R"({"name":"x"})", "\"", R"({"name":"x"})"},
      {"sk-1234 sk-1234", "sk-1234", "sk-1234 sk-1234"},
      {"sk-12345", "sk-12345", "[redacted]"},  // eight bytes are enough
  };
  return cases;
}

std::vector<RedactCase> allCases() {
  std::vector<RedactCase> all;
  for (const auto* table : {&plainCases(), &spelledCases(), &shortKeyCases()})
    all.insert(all.end(), table->begin(), table->end());
  return all;
}

TEST(Redact, WholeText) {
  for (const auto& c : allCases()) EXPECT_EQ(redact(c.text, c.secret), c.redacted) << c.text << " / " << c.secret;
}

TEST(Redact, SpellingsOfAKey) {
  struct Case {
    std::string key;
    std::vector<std::string> spellings;
  } cases[] = {
      {"sk-live_7f3a.9c~2e", {"sk-live_7f3a.9c~2e"}},  // plain bytes only: one spelling
      {"Ab/Cd+Ef=Gh-key9x",
       {"Ab%2FCd%2BEf%3DGh-key9x", "Ab%2fCd%2bEf%3dGh-key9x", "Ab\\/Cd+Ef=Gh-key9x", "Ab/Cd+Ef=Gh-key9x"}},
      {"seven77", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Secret(c.key).spellings(), c.spellings) << c.key;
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

// Each spelling at every offset of a text, found where it is and as long as
// it is, both through the anchor run and without one.
TEST(Redact, EverySpellingFoundAtEveryOffset) {
  for (const std::string key : {"Ab/Cd+Ef=Gh-key9x", "\"/\"/\"/\"/", "p/\xC3\xA9\"<-longrun1"}) {
    const Secret secret(key);
    ASSERT_GT(secret.spellings().size(), 1u) << key;
    for (const std::string& s : secret.spellings()) {
      for (std::size_t at = 0; at + s.size() <= 150; ++at) {
        std::string text(150, '.');
        text.replace(at, s.size(), s);
        const Secret::Match m = secret.find(text);
        EXPECT_EQ(m.at, at) << key << " as " << s;
        EXPECT_EQ(m.size, s.size()) << key << " as " << s;
      }
    }
  }
}

// Whatever the cuts, the pieces handed on join to the whole text redacted.
TEST(Redact, AnyCutGivesTheWholeRedaction) {
  std::vector<RedactCase> cases = allCases();
  const std::string big = std::string(70000, 'x') + "sk-123456" + std::string(3, 'y') + "sk-1" + "sk-123456" +
                          "Ab\\/Cd+Ef=Gh-key9x" + std::string(5000, 'z') + "sk-123";
  cases.push_back({big, "sk-123456", redact(big, "sk-123456")});
  cases.push_back({big, "Ab/Cd+Ef=Gh-key9x", redact(big, "Ab/Cd+Ef=Gh-key9x")});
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

// A text cut short ends in the start of a spelling: that start goes as the
// key. The same start at the end of a complete text is only text.
TEST(Redact, TheStartOfAKeyEndingACutText) {
  const std::string key = "Ab/Cd+Ef=Gh-key9x";
  for (const std::string tail : {"A", "Ab/Cd", "Ab\\/Cd+Ef=Gh-key9", "Ab%2F"}) {
    SCOPED_TRACE(tail);
    for (const bool cut : {false, true}) {
      Redactor r(key);
      std::string out;
      auto take = [&out](std::string_view part) { out += part; };
      r.write("body " + tail, take);
      r.end(take, cut);
      EXPECT_EQ(out, cut ? "body [redacted]" : "body " + tail);
    }
  }
}

ResultText filled(const std::string& key, int status, std::string_view body, std::size_t cut) {
  ResultText sink(key);
  sink.begin(status, static_cast<long long>(body.size()));
  for (std::size_t at = 0; at < body.size(); at += cut) sink.write(body.substr(at, cut));
  sink.end();
  return sink;
}

// The tool-result sink: Describe's text, redacted, then escaped; the key may
// be cut by the pieces anywhere, and "HTTP n: " counts as part of the text.
TEST(ResultTextSink, DescribedRedactedEscaped) {
  const std::string key = "sk-<&>/\"x";
  const std::pair<int, std::string> cases[] = {
      {401, "  {\"error\":\"bad key\",\"got\":\"Bearer sk-<&>/\\\"x\"}\n"},
      {200, "sk-<&>/\"x"},
      {200, "\n sk-<&>/\"x \n"},
      {500, "caf\xC3\xA9 sk-<&>/\"xsk-<&>/\"\xC3\xA9 sk-\\u003c\\u0026\\u003e\\/\\\"x"},
      {204, "sk-<&>/\"x"},
  };
  for (const auto& [status, body] : cases) {
    std::string want(mcp::kToolResultHead);
    json::appendEscaped(want, redact(client::Describe(client::Response{status, body}), key), json::Escape::HtmlSafe);
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, body.size() + 1}) {
      SCOPED_TRACE(testing::Message() << status << " " << body << " pieces of " << cut);
      EXPECT_EQ(filled(key, status, body, cut).take().take(), want);
    }
  }
}

// A body stopped at the 8 MiB cap in the middle of the key: its first bytes
// at the end go as the key. One byte shorter, the body is whole, and its end
// is its own.
TEST(ResultTextSink, AKeyCutByTheBodyCap) {
  const std::string key = "dk_live_7f3a9c2e41b84d0f";
  for (const std::size_t size : {client::kMaxBody, client::kMaxBody - 1}) {
    SCOPED_TRACE(size);
    std::string body(size, 'a');
    body.replace(size - 10, 10, key.substr(0, 10));
    body.replace(1000, key.size(), key);
    std::string text = filled(key, 200, body, 128 * 1024).take().take();
    const std::string shown = text.substr(mcp::kToolResultHead.size());
    if (size == client::kMaxBody) {
      EXPECT_TRUE(shown.ends_with(std::string(10, 'a') + "[redacted]"));
      EXPECT_EQ(shown.find(key.substr(0, 10)), std::string::npos);
    } else {
      EXPECT_TRUE(shown.ends_with("a" + key.substr(0, 10)));
    }
    EXPECT_EQ(shown.substr(995, 20), "aaaaa[redacted]aaaaa");
  }
}

// However the redaction and escaping meet, the text stays within the bound
// the memory budget is charged for: bodies that escape six bytes a byte, with
// keys (whose "[redacted]" is longer than the shortest key) and a key cut by
// the cap at the end.
TEST(ResultTextSink, TextWithinItsBound) {
  const std::string key = "<<<<<<<<";
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"all escaped", 500, std::string(100000, '<')},
      {"keys everywhere", 401,
       [&key] {
         std::string s;
         while (s.size() < 100000) s += key + "\x01";
         return s;
       }()},
      {"spelled keys", 200,
       [] {
         std::string s;
         while (s.size() < 100000) s += "\\u003c\\u003c\\u003c\\u003c\\u003c\\u003c\\u003c\\u003c";
         return s;
       }()},
      {"cut at the cap after the key's first byte", 999, std::string(client::kMaxBody, '\x01') + "<"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.body.size() > client::kMaxBody) c.body.erase(0, c.body.size() - client::kMaxBody);
    ResultText sink(key);
    const std::size_t bound = sink.textBound(c.body.size());
    sink.begin(c.status, -1);
    sink.write(c.body);
    sink.end();
    EXPECT_LE(sink.held(), bound);
    EXPECT_LE(sink.take().take().size(), bound);
  }
}

// The text's memory cannot be had: the sink gives it up and the call fails
// with the reason, instead of the failure unwinding through libcurl.
TEST(ResultTextSink, TextThatCannotBeHeldFailsTheCall) {
  for (const long long announced : {4LL << 20, -1LL}) {
    SCOPED_TRACE(announced);
    std::optional<Result<mcp::ToolResult>> got;
    ResultText sink(std::string(kKey), [&got](Result<mcp::ToolResult> r) { got = std::move(r); });
    const std::string body(4 << 20, 'x');
    {
      testing_support::FailAllocationsAbove limit(1 << 20);
      sink.begin(200, announced);
      sink.write(body);
      sink.end();
    }
    sink.complete(client::Response{200, ""});
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().message, "out of memory for the answer's text");
    EXPECT_LE(sink.held(), std::size_t{1} << 20);
  }
}

// The sink replies once, however often complete is called, and keeps the
// reply, with what it holds of the call, until the sink itself goes: the
// client lets go of it on the thread that asked for the exchange.
TEST(ResultTextSink, RepliesOnceAndKeepsTheReplyUntilItGoes) {
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  int replies = 0;
  auto sink = std::make_shared<ResultText>("some-key-1", [&replies, held = std::move(held)](Result<mcp::ToolResult> r) {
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

// A key with a slash, echoed by a JSON API that escapes slashes, and in a
// URL of the answer.
TEST(EchoedSpellings, RedactedThroughTheTools) {
  const std::string key = "Ab/Cd+Ef=Gh-key9x";
  testing_support::FakeInstance inst;
  inst.respond([](const Recorded&) {
    return catalogue_test::answer(
        403, R"({"authorization":"Bearer Ab\/Cd+Ef=Gh-key9x","retry":"https:\/\/cms\/x?k=Ab%2FCd%2BEf%3DGh-key9x"})");
  });
  auto srv = New(client::NewClient(inst.url(), key), "v3.10.4-beta", false);
  auto r = catalogue_test::runTool(*srv, {}, "get_article", R"({"id":7})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->text, R"(HTTP 403: {"authorization":"Bearer [redacted]","retry":"https:\/\/cms\/x?k=[redacted]"})");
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
