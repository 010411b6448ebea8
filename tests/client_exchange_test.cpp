// The API client's exchanges against the recording fake instance: URL and
// query, headers, bodies and their cap, compression, errors, the time limit,
// cancellation, proxies, connection reuse and many exchanges at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>

#include "client/client.h"
#include "support/fake_instance.h"
#include "support/raw_instance.h"

namespace dorivane::client {
namespace {

using testing_support::FakeInstance;
using testing_support::Recorded;
using testing_support::RefusingPort;
using testing_support::Reply;
using namespace std::chrono_literals;

// Runs the HTTP client through its public calls against servers on the local machine, then
// compares what the server recorded with what the completion was given. Most tests use one
// recording server and one client from the shared fixture: a test sets the reply with respond(),
// runs an exchange with DoSync or with Do and a completion, and reads the recorded requests.
// Asynchronous results land in an Outcome, written on the completing thread and read once wait()
// has succeeded or the completion is known to have run. Tests that need their own limits, proxies,
// loops or sinks build a client of their own.
constexpr const char* kKey = "sk-test-9f8e7d6c5b4a";

// Collects the one completion of an asynchronous exchange.
struct Outcome {
  // Guards the three fields below. Tests that read them without the lock do so after wait()
  // returned true, which took this mutex after the completion had written them, or where the
  // completion has already run.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Response>> result;
  // A count and not a flag: a second completion would silently overwrite result, but shows here as
  // 2.
  int calls = 0;
  std::thread::id thread;

  // The closure owns a share of the Outcome, so a completion that arrives after a test gave up
  // waiting still has somewhere to write.
  static Completion into(std::shared_ptr<Outcome> o) {
    return [o](Result<Response> r) {
      std::lock_guard lock(o->mu);
      o->result = std::move(r);
      ++o->calls;
      o->thread = std::this_thread::get_id();
      o->cv.notify_all();
    };
  }
  // Returns false when the limit passes first. The predicate is tested before sleeping, so a
  // completion that came earlier is seen at once, and a spurious wake-up does not count as one.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [this] { return result.has_value(); });
  }
};

// googletest builds a new fixture for each test, so requests recorded by one test are not seen by
// the next.
class ClientExchange : public ::testing::Test {
 protected:
  FakeInstance inst;
  // Declared after inst and so destroyed before it: exchanges a test leaves running are ended
  // while their server still exists.
  std::shared_ptr<Client> client = NewClient(inst.url(), kKey);

  // Expects a single request since the last inst.clear(), so a loop over cases has to clear first
  // or the second case counts two. ASSERT cannot be used in a function that returns a value; with
  // nothing recorded an empty Recorded goes back and the caller's own checks fail without reading
  // past the end.
  Recorded only() {
    auto reqs = inst.requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? Recorded{} : reqs.front();
  }
};

// --- URL and query -----------------------------------------------------------

struct TargetCase {
  // Covers both ways of having no query: nullopt is passed as a null pointer, an empty Query as a
  // pointer to a map without entries.
  std::optional<Query> query;
  std::string target;
  bool hasQuery;
};

// The names go out in sorted order whatever order the initializer has, so size then page arrives
// as "page=2&size=25". A space becomes "+", the two UTF-8 bytes of an accented letter become
// "%C3%A9", and a name with two values is repeated in the order of the values.
TEST_F(ClientExchange, QueryIsEncodedSortedAndOmittedWhenEmpty) {
  const std::vector<TargetCase> cases = {
      {std::nullopt, "/v1/article/", false},
      {Query{}, "/v1/article/", false},
      {Query{{"size", {"25"}}, {"page", {"2"}}}, "/v1/article/?page=2&size=25", true},
      {Query{{"q", {"a b&c/\xC3\xA9"}}}, "/v1/article/?q=a+b%26c%2F%C3%A9", true},
      {Query{{"tag", {"x", "y"}}}, "/v1/article/?tag=x&tag=y", true},
  };
  for (const auto& c : cases) {
    // Drops the previous case's request, as only() accepts exactly one.
    inst.clear();
    auto r = client->DoSync({}, "GET", "/v1/article/", c.query ? &*c.query : nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const Recorded got = only();
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.hasQuery, c.hasQuery) << c.target;
  }
}

// The base loses both trailing slashes and keeps "/api", so "/v1/x/../y/./z" must arrive as
// "/api/v1/x/../y/./z". libcurl removes dot segments by default, and decoding "%2F" would turn one
// path segment into two; either change would address another resource.
TEST_F(ClientExchange, PathIsAppendedToTheBaseURLUnchanged) {
  FakeInstance other;
  auto c = NewClient(other.url() + "/api//", kKey);
  for (const std::string path : {"/v1/site/a%2Fb/languages", "/v1/content-type/%0A/entry", "/v1/x/../y/./z"}) {
    other.clear();
    auto r = c->DoSync({}, "GET", path);
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error().message;
    ASSERT_EQ(other.requests().size(), 1u) << path;
    EXPECT_EQ(other.requests()[0].target, "/api" + path);
  }
}

// --- Headers -----------------------------------------------------------------

TEST_F(ClientExchange, AuthorizationOnlyWithKeyAndNotAnonymous) {
  struct Case {
    std::string key;
    bool anonymous;
    std::optional<std::string> header;
  };
  // An empty key must leave the header out altogether, not send "Bearer " with nothing behind it.
  const std::vector<Case> cases = {
      {kKey, false, std::string("Bearer ") + kKey},
      {"", false, std::nullopt},
      {kKey, true, std::nullopt},
  };
  for (const auto& c : cases) {
    inst.clear();
    auto cl = NewClient(inst.url(), c.key);
    // The last argument says whether the key may be sent, hence the negation.
    auto r = cl->DoSync({}, "GET", "/v1/author/", nullptr, {}, {}, !c.anonymous);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(only().header("Authorization"), c.header) << "key '" << c.key << "' anonymous " << c.anonymous;
  }
}

// Uses the fixture's client, which does have a key, so a missing header can only come from the
// anonymous call.
TEST_F(ClientExchange, DoAnonymousNeverSendsTheKey) {
  auto o = std::make_shared<Outcome>();
  client->DoAnonymous({}, "GET", "/v1/public/site/s/story/1", nullptr, {}, {}, Outcome::into(o));
  ASSERT_TRUE(o->wait(10s));
  ASSERT_TRUE(o->result->has_value()) << o->result->error().message;
  EXPECT_FALSE(only().header("Authorization").has_value());
}

TEST_F(ClientExchange, NoAcceptNoExpectNoCookieButUserAgent) {
  // Each answer sets a cookie, so the second request would carry it if the client kept cookies
  // between exchanges.
  inst.respond([](const Recorded&) {
    Reply r;
    r.headers.emplace("Set-Cookie", "session=abc; Path=/");
    return r;
  });
  const std::string big(2 * 1024 * 1024, 'b');  // large enough for libcurl's Expect: 100-continue
  ASSERT_TRUE(client->DoSync({}, "PUT", "/v1/content-type/k", nullptr, big, "application/json").has_value());
  ASSERT_TRUE(client->DoSync({}, "GET", "/v1/site/").has_value());
  const auto reqs = inst.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.header("Accept").has_value());
    EXPECT_FALSE(r.header("Expect").has_value());
    EXPECT_FALSE(r.header("Cookie").has_value());
    EXPECT_EQ(r.header("User-Agent"), "dorivane-mcp");
    // header() yields one value even if the header was sent twice, so duplicates are looked for by
    // count.
    EXPECT_EQ(r.headers.count("User-Agent"), 1u);
    EXPECT_EQ(r.headers.count("Accept-Encoding"), 1u);
  }
  // Shows that the 2 MiB arrived whole although the client did not ask for permission with an
  // Expect header first.
  EXPECT_EQ(reqs[0].body.size(), big.size());
}

struct BodyCase {
  std::string method;
  std::string body;
  std::string contentType;
  // nullopt demands that the header is absent, which differs from "0", where it has to be present.
  std::optional<std::string> contentLength;
};

// The cases share one client and their order matters: requests with a body are followed by ones
// without, so settings left over from the earlier one would show. POST, PUT and PATCH announce a
// length of 0 when they have no body, while GET, DELETE and HEAD announce none.
TEST_F(ClientExchange, MethodBodyContentTypeAndContentLength) {
  const std::vector<BodyCase> cases = {
      {"GET", "", "", std::nullopt},
      {"DELETE", "", "", std::nullopt},
      {"POST", "", "", "0"},
      {"PUT", "", "", "0"},
      {"PATCH", "", "", "0"},
      {"POST", "{\"a\":1}", "application/json", "7"},
      // A handle serves one exchange after another: nothing of the last
      // one's method, body or headers may stay.
      {"HEAD", "", "", std::nullopt},
      {"GET", "", "", std::nullopt},
      {"PUT", "{}", "application/json", "2"},
      {"HEAD", "", "", std::nullopt},
      {"PATCH", "{\"b\":true}", "application/json", "10"},
      {"DELETE", "xy", "text/plain", "2"},
      {"POST", "a=b", "", "3"},  // no form Content-Type of libcurl's own
      // Last: httplib does not read the body of a GET (the header shows it was sent).
      {"GET", "abc", "", "3"},
  };
  for (const auto& c : cases) {
    inst.clear();
    auto r = client->DoSync({}, c.method, "/v1/x", nullptr, c.body, c.contentType);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const Recorded got = only();
    const std::string label = c.method + " '" + c.body + "'";
    EXPECT_EQ(got.method, c.method) << label;
    // The fake instance's default answer has the body "{}". A HEAD answer carries no body, so
    // there the client has to finish with an empty one and not wait for the announced bytes.
    EXPECT_EQ(r->Body, c.method == "HEAD" ? "" : "{}") << label;
    if (c.method != "GET") {
      EXPECT_EQ(got.body, c.body) << label;
    }
    EXPECT_EQ(got.header("Content-Length"), c.contentLength) << label;
    EXPECT_FALSE(got.header("Transfer-Encoding").has_value()) << label;
    if (c.contentType.empty())
      EXPECT_FALSE(got.header("Content-Type").has_value()) << label;
    else
      EXPECT_EQ(got.header("Content-Type"), c.contentType) << label;
  }
}

// --- Answers -----------------------------------------------------------------

TEST_F(ClientExchange, StatusAndBodyPassThroughUnchanged) {
  // An error status is still an answer: 404 and 500 come back as a Response, not as the error of
  // the Result. White space at either end stays, since trimming belongs to Describe, and bytes
  // outside UTF-8 pass as they are.
  const std::vector<Reply> replies = {
      {200, "  {\"id\":7}\n", "application/json", {}, 0ms},
      {404, "{\"error\":\"not_found\"}", "application/json", {}, 0ms},
      {500, "", "", {}, 0ms},
      {204, "", "", {}, 0ms},
      {422, "\xFF\xFE raw bytes", "application/octet-stream", {}, 0ms},
  };
  for (const auto& reply : replies) {
    // Captures the reply by value because the handler stays installed after the loop, when the
    // vector it came from may be gone.
    inst.respond([reply](const Recorded&) { return reply; });
    auto r = client->DoSync({}, "GET", "/v1/article/7");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->Status, reply.status);
    EXPECT_EQ(r->Body, reply.body);
  }
}

// Too long a body is no error: the exchange succeeds with its status and the first kMaxBody bytes.
// The sizes kMaxBody and kMaxBody + 1 test both sides of the edge, where the first is kept whole
// and the second loses one byte.
TEST_F(ClientExchange, BodyIsCutAtEightMiB) {
  struct Case {
    std::size_t size;
    std::string contentType;  // text is compressed by the fake instance, octet-stream is not
  };
  const std::vector<Case> cases = {
      {9 * 1024 * 1024, "application/octet-stream"},
      {9 * 1024 * 1024, "text/plain"},
      {kMaxBody, "application/octet-stream"},
      {kMaxBody + 1, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    std::string body(c.size, '\0');
    // The letter changes every 4096 bytes, 'a' for bytes 0 to 4095, 'b' for 4096 to 8191 and so
    // on, so a block that was lost, doubled or swapped with its neighbour changes the comparison,
    // which a uniform body would hide.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i / 4096) % 26);
    // Refers to this iteration's body, so the handler has to be replaced before another exchange
    // is made once the iteration is over; the next pass and the line after the loop do so.
    inst.respond([&](const Recorded&) { return Reply{200, body, c.contentType, {}, 0ms}; });
    auto r = client->DoSync({}, "GET", "/llms-full.txt");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->Status, 200);
    ASSERT_EQ(r->Body.size(), std::min(c.size, kMaxBody)) << c.size << " " << c.contentType;
    // Compared inside EXPECT_TRUE so that a failure prints the size and type and not 8 MiB of
    // text.
    EXPECT_TRUE(r->Body == std::string_view(body).substr(0, kMaxBody)) << c.size << " " << c.contentType;
  }
  // The connection cut short does not disturb the next exchange.
  inst.respond([](const Recorded&) { return Reply{200, "after", "text/plain", {}, 0ms}; });
  auto r = client->DoSync({}, "GET", "/again");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->Body, "after");
}

// Packs everything in one call; the true argument marks the input as the last, so the stream gets
// its trailer. The compressor may hand out its output in several pieces, which the callback joins.
std::string gzip(const std::string& plain) {
  httplib::detail::gzip_compressor z;
  std::string out;
  const bool ok = z.compress(plain.data(), plain.size(), true, [&](const char* d, std::size_t n) {
    out.append(d, n);
    return true;
  });
  EXPECT_TRUE(ok);
  return out;
}

TEST_F(ClientExchange, GzipAnswerIsDecoded) {
  const std::string plain = "{\"items\":[" + std::string(10000, ' ') + "]}";
  const std::string packed = gzip(plain);
  // Proves that the packed form differs from the plain one, so the equality below can hold only if
  // the client decoded it.
  ASSERT_LT(packed.size(), plain.size());
  inst.respond([&](const Recorded&) {
    // The type is octet-stream because the fake instance would compress text itself, and the
    // answer would then be packed twice.
    Reply r{200, packed, "application/octet-stream", {}, 0ms};
    r.headers.emplace("Content-Encoding", "gzip");
    return r;
  });
  auto r = client->DoSync({}, "GET", "/v1/article/");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->Body, plain);
  // Decoding alone is not enough: a server that honours the request header compresses only if gzip
  // is offered.
  const auto accept = only().header("Accept-Encoding");
  ASSERT_TRUE(accept.has_value());
  EXPECT_NE(accept->find("gzip"), std::string::npos);
}

// Ten MiB of one letter pack into far less than the cap. A cap counted on the bytes received would
// let all ten through, so getting exactly kMaxBody shows that the decoded bytes are counted, which
// is what bounds the memory an answer can take.
TEST_F(ClientExchange, CapAppliesToDecodedBytes) {
  const std::string plain(10 * 1024 * 1024, 'z');
  const std::string packed = gzip(plain);
  ASSERT_LT(packed.size(), kMaxBody);
  inst.respond([&](const Recorded&) {
    Reply r{200, packed, "application/octet-stream", {}, 0ms};
    r.headers.emplace("Content-Encoding", "gzip");
    return r;
  });
  auto r = client->DoSync({}, "GET", "/llms-full.txt");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->Body.size(), kMaxBody);
  // No byte other than 'z' may occur, which rules out packed bytes or unwritten memory in the
  // result.
  EXPECT_EQ(r->Body.find_first_not_of('z'), std::string::npos);
}

// --- Errors ------------------------------------------------------------------

struct RefusedCase {
  std::string base;
  std::string method;
  std::string path;
  // The full text is compared. Callers see it, so a change of wording is a change of behaviour.
  std::string error;
};

// Base and path are joined first and the result is judged, so the message quotes the joined URL:
// "/" is trimmed to nothing and gives "/v1/media/3". Scheme and host errors start with the method
// written as "Get" or "Post", while parse errors start with "parse" and name no method. The scheme
// is quoted in lower case, the URL as it was given, with a newline shown as an escape.
TEST(ClientRefused, UnusableURLsFailBeforeAnyExchange) {
  const std::vector<RefusedCase> cases = {
      {"cms.example.com", "GET", "/v1/site/", "Get \"cms.example.com/v1/site/\": unsupported protocol scheme \"\""},
      {"", "POST", "/v1/article/", "Post \"/v1/article/\": unsupported protocol scheme \"\""},
      {"/", "DELETE", "/v1/media/3", "Delete \"/v1/media/3\": unsupported protocol scheme \"\""},
      {"ftp://cms.example.com", "PUT", "/x", "Put \"ftp://cms.example.com/x\": unsupported protocol scheme \"ftp\""},
      {"localhost:8080", "PATCH", "/x", "Patch \"localhost:8080/x\": unsupported protocol scheme \"localhost\""},
      {"HTTPX://h", "GET", "/x", "Get \"HTTPX://h/x\": unsupported protocol scheme \"httpx\""},
      {"http://", "GET", "/x", "Get \"http:/x\": http: no Host in request URL"},  // "http:" once trimmed
      {"127.0.0.1:8080", "GET", "/x", "parse \"127.0.0.1:8080/x\": first path segment in URL cannot contain colon"},
      {"://h", "GET", "/x", "parse \"://h/x\": missing protocol scheme"},
      {"http://h\n", "GET", "/x", "parse \"http://h\\n/x\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto cl = NewClient(c.base, kKey);
    auto o = std::make_shared<Outcome>();
    // Do is used and not DoSync, to show where and when the completion runs. That also makes
    // reading the Outcome without wait() correct here.
    cl->Do({}, c.method, c.path, nullptr, "{}", "application/json", Outcome::into(o));
    // Completed on this thread, before Do returned.
    ASSERT_TRUE(o->result.has_value()) << c.base;
    EXPECT_EQ(o->thread, std::this_thread::get_id());
    ASSERT_FALSE(o->result->has_value()) << c.base;
    EXPECT_EQ(o->result->error().message, c.error);
  }
  // A host libcurl cannot parse: the URL parser's error.
  auto r = NewClient("http://a b", kKey)->DoSync({}, "GET", "/x");
  ASSERT_FALSE(r.has_value());
  // rfind from position 0 tests for a prefix. The reason behind it is left open.
  EXPECT_EQ(r.error().message.rfind("parse \"http://a b/x\": ", 0), 0u) << r.error().message;
}

TEST(ClientRefused, ConnectionFailureNamesMethodAndURL) {
  RefusingPort gone;
  const std::string url = gone.url();
  Query q{{"page", {"2"}}};
  auto r = NewClient(url, kKey)->DoSync({}, "GET", "/v1/article/", &q);
  ASSERT_FALSE(r.has_value());
  // The URL in the message includes the encoded query, so an error can be matched to the request
  // that caused it.
  const std::string prefix = "Get \"" + url + "/v1/article/?page=2\": ";
  EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error().message;
  // Some reason has to follow the prefix; its wording is not fixed here.
  EXPECT_GT(r.error().message.size(), prefix.size());
}

// The answer would take 30 s and the limit is 300 ms. No header has arrived when the limit
// strikes, which selects the "awaiting headers" wording.
TEST(ClientTimeout, StallingInstanceHitsTheOverallLimit) {
  FakeInstance inst;
  inst.respond([](const Recorded&) { return Reply{200, "late", "text/plain", {}, 30s}; });
  auto c = NewClient(inst.url(), kKey, Options{300ms});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = c->DoSync({}, "GET", "/v1/site/");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Get \"" + inst.url() +
                                   "/v1/site/\": context deadline exceeded (Client.Timeout exceeded while "
                                   "awaiting headers)");
  // The lower bound rules out an early failure for some other reason, with 50 ms of slack for
  // timers; the upper bound lies far from both the limit and the 30 s, so a busy machine does not
  // fail the test.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

TEST(ClientTimeout, LimitCoversReadingTheBody) {
  FakeInstance inst;
  Reply slow{200, std::string(64 * 1024, 'b'), "application/octet-stream", {}, 0ms};
  // The answer starts and then stalls inside its body, so a limit that ended with the headers
  // would not fire. The error wording changes with the phase: here it speaks of reading the body.
  slow.stallBody = 30s;
  inst.respond([&](const Recorded&) { return slow; });
  auto c = NewClient(inst.url(), kKey, Options{300ms});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = c->DoSync({}, "GET", "/llms-full.txt");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Get \"" + inst.url() +
                                   "/llms-full.txt\": context deadline exceeded (Client.Timeout or context "
                                   "cancellation while reading body)");
}

// Each hop alone stays within the limit, so a timer restarted at every redirect would let the
// chain finish after 750 ms. With one timer for all, hops start at about 0, 150 and 300 ms and the
// limit strikes during the third.
TEST(ClientTimeout, LimitCoversTheWholeRedirectChain) {
  FakeInstance inst;
  // Every hop takes 150 ms; five of them exceed a 400 ms limit for the chain.
  inst.respond([](const Recorded& r) {
    // Takes the hop number from behind "/r/": "/r/1" gives 1 and redirects to "/r/2", and hop 5
    // would be the final answer.
    const int n = std::stoi(r.path.substr(3));
    Reply reply{302, "", "", {{"Location", "/r/" + std::to_string(n + 1)}}, 150ms};
    if (n == 5) reply = Reply{200, "end", "text/plain", {}, 150ms};
    return reply;
  });
  auto c = NewClient(inst.url(), kKey, Options{400ms});
  auto r = c->DoSync({}, "GET", "/r/1");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("context deadline exceeded"), std::string::npos) << r.error().message;
  // The fifth hop must not have been asked for, so the chain really stopped and was not merely
  // reported late.
  EXPECT_LT(inst.requests().size(), 5u);
}

// --- Cancellation ------------------------------------------------------------

TEST_F(ClientExchange, CancellationEndsAHangingExchangeAtOnce) {
  inst.respond([](const Recorded&) { return Reply{200, "never", "text/plain", {}, 1h}; });
  std::stop_source source;
  auto o = std::make_shared<Outcome>();
  client->Do(source.get_token(), "POST", "/v1/article/1/seo/check", nullptr, "{}", "application/json",
             Outcome::into(o));
  // Makes sure the request has reached the server; otherwise the stop could come before anything
  // was sent and test a different path.
  ASSERT_TRUE(inst.waitForRequests(1));
  EXPECT_FALSE(o->wait(50ms));
  const auto t0 = std::chrono::steady_clock::now();
  source.request_stop();
  ASSERT_TRUE(o->wait(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_FALSE(o->result->has_value());
  EXPECT_EQ(o->result->error().message, "Post \"" + inst.url() + "/v1/article/1/seo/check\": context canceled");
  // The completion runs on the client's loop thread and not inside request_stop(), so whoever
  // cancels does not run completion code on its own stack.
  EXPECT_NE(o->thread, std::this_thread::get_id());
  // Later exchanges are not affected.
  inst.respond([](const Recorded&) { return Reply{}; });
  EXPECT_TRUE(client->DoSync({}, "GET", "/v1/site/").has_value());
  // Checked after a further exchange, which gave a wrongly repeated completion time to appear.
  EXPECT_EQ(o->calls, 1);
}

TEST_F(ClientExchange, CancellationWhileTheBodyIsReadIsAnError) {
  Reply slow{200, std::string(64 * 1024, 'b'), "application/octet-stream", {}, 0ms};
  slow.stallBody = 1h;
  inst.respond([&](const Recorded&) { return slow; });
  std::stop_source source;
  auto o = std::make_shared<Outcome>();
  client->Do(source.get_token(), "GET", "/llms-full.txt", nullptr, {}, {}, Outcome::into(o));
  ASSERT_TRUE(inst.waitForRequests(1));
  EXPECT_FALSE(o->wait(200ms));  // half a body is no answer yet
  source.request_stop();
  ASSERT_TRUE(o->wait(2s));
  ASSERT_FALSE(o->result->has_value());
  // The text is the same as for a cancellation before the headers, unlike the time limit, whose
  // wording depends on the phase.
  EXPECT_EQ(o->result->error().message, "Get \"" + inst.url() + "/llms-full.txt\": context canceled");
}

TEST_F(ClientExchange, AlreadyCancelledFailsInlineWithoutSending) {
  std::stop_source source;
  source.request_stop();
  Query q{{"page", {"1"}}};
  auto o = std::make_shared<Outcome>();
  // The token is stopped beforehand, so the completion has to run before Do returns. The error
  // still quotes the full URL with its query, so the URL is built even though nothing is sent.
  client->Do(source.get_token(), "GET", "/v1/article/", &q, {}, {}, Outcome::into(o));
  ASSERT_TRUE(o->result.has_value());
  EXPECT_EQ(o->thread, std::this_thread::get_id());
  ASSERT_FALSE(o->result->has_value());
  EXPECT_EQ(o->result->error().message, "Get \"" + inst.url() + "/v1/article/?page=1\": context canceled");
  EXPECT_TRUE(inst.requests().empty());
}

TEST_F(ClientExchange, CancellingOneOfManyLeavesTheOthers) {
  inst.respond([](const Recorded& r) {
    if (r.path == "/hang") return Reply{200, "never", "text/plain", {}, 1h};
    // The delay keeps the five others in flight while "/hang" is cancelled, so they could be
    // disturbed if the cancellation reached too far.
    return Reply{200, r.path, "text/plain", {}, 100ms};
  });
  std::stop_source hang;
  auto hung = std::make_shared<Outcome>();
  client->Do(hang.get_token(), "GET", "/hang", nullptr, {}, {}, Outcome::into(hung));
  std::vector<std::shared_ptr<Outcome>> others;
  // Gives the others a token that could be stopped but is not, so they take the same path as the
  // cancelled one, which a default token would not ensure.
  std::stop_source unused;
  for (int i = 0; i < 5; ++i) {
    others.push_back(std::make_shared<Outcome>());
    client->Do(unused.get_token(), "GET", "/ok" + std::to_string(i), nullptr, {}, {}, Outcome::into(others.back()));
  }
  // One hanging request and five others: all have to be at the server before the stop.
  ASSERT_TRUE(inst.waitForRequests(6));
  hang.request_stop();
  ASSERT_TRUE(hung->wait(2s));
  EXPECT_FALSE(hung->result->has_value());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(others[i]->wait(10s));
    ASSERT_TRUE(others[i]->result->has_value()) << others[i]->result->error().message;
    EXPECT_EQ(others[i]->result->value().Body, "/ok" + std::to_string(i));
  }
}

TEST(ClientLifetime, DestroyingTheClientCancelsWhatIsLeft) {
  FakeInstance inst;
  inst.respond([](const Recorded&) { return Reply{200, "never", "text/plain", {}, 1h}; });
  auto c = NewClient(inst.url(), kKey);
  auto o = std::make_shared<Outcome>();
  c->Do({}, "GET", "/v1/site/", nullptr, {}, {}, Outcome::into(o));
  ASSERT_TRUE(inst.waitForRequests(1));
  const auto t0 = std::chrono::steady_clock::now();
  // The destructor has to complete what is running before it returns, which is why the result is
  // read below without waiting. The completion therefore must not use anything destroyed before
  // the client.
  c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(o->result.has_value());
  ASSERT_FALSE(o->result->has_value());
  EXPECT_EQ(o->result->error().message, "Get \"" + inst.url() + "/v1/site/\": context canceled");
}

TEST(ClientLifetime, LastOwnerMayLetGoInsideACompletion) {
  FakeInstance inst;
  auto c = NewClient(inst.url(), kKey);
  // Kept because c is moved from below. It stays valid until the completion drops the holder, and
  // Do is the last use made of it here.
  Client* raw = c.get();
  auto o = std::make_shared<Outcome>();
  // The completion holds the only owner and drops it on the loop thread.
  auto holder = std::make_shared<std::shared_ptr<Client>>(std::move(c));
  raw->Do({}, "GET", "/v1/site/", nullptr, {}, {}, [holder, o](Result<Response> r) mutable {
    // The client is destroyed here, on its own loop thread, where waiting for that thread to
    // finish would never end. The outcome is reported only afterwards, so a successful wait shows
    // that the destructor came back.
    holder->reset();
    Outcome::into(o)(std::move(r));
  });
  // Leaves the completion as the one remaining owner; without this line the client would be
  // destroyed on the test's thread instead.
  holder.reset();
  ASSERT_TRUE(o->wait(10s));
  EXPECT_TRUE(o->result->has_value());
}

TEST_F(ClientExchange, DoSyncInsideACompletionFailsInsteadOfDeadlocking) {
  auto o = std::make_shared<Outcome>();
  std::optional<Result<Response>> inner;
  client->Do({}, "GET", "/a", nullptr, {}, {}, [&, o](Result<Response> r) {
    // The loop thread would wait for an exchange that only it can drive, so the call has to return
    // an error. inner is set before the outcome is reported, which makes it ready to read once
    // wait() succeeds.
    inner = client->DoSync({}, "GET", "/b");
    Outcome::into(o)(std::move(r));
  });
  ASSERT_TRUE(o->wait(10s));
  ASSERT_TRUE(inner.has_value());
  EXPECT_FALSE(inner->has_value());
}

// A line break inside a value would end the header and begin another one. The check covers the
// values that would be sent: the same key is refused when it goes out and ignored in an anonymous
// exchange.
TEST_F(ClientExchange, HeaderValuesWithControlCharactersAreRefused) {
  struct Case {
    std::string key;
    std::string contentType;
    bool anonymous;
    std::string error;  // "" when the exchange goes out
  };
  const std::string url = inst.url() + "/v1/x";
  const std::vector<Case> cases = {
      {"k\r\nX-Injected: 1", "", false, "Get \"" + url + "\": invalid header field value for \"Authorization\""},
      {"k", "text/plain\nX-Injected: 1", false, "Get \"" + url + "\": invalid header field value for \"Content-Type\""},
      {"k\x7f", "", false, "Get \"" + url + "\": invalid header field value for \"Authorization\""},
      {"k\r\nX-Injected: 1", "", true, ""},  // the key is not sent, so it does not matter
      {"k\tk", "", false, ""},               // a tab is allowed
  };
  for (const auto& c : cases) {
    inst.clear();
    auto r = NewClient(inst.url(), c.key)->DoSync({}, "GET", "/v1/x", nullptr, {}, c.contentType, !c.anonymous);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(inst.requests().size(), 1u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_TRUE(inst.requests().empty());
    }
    // Does nothing for the refused cases, where the list is empty; for the others it shows that no
    // extra header came out of a value.
    for (const auto& req : inst.requests()) EXPECT_FALSE(req.header("X-Injected").has_value());
  }
}

TEST_F(ClientExchange, AnEmptyCompletionIsAllowed) {
  // An exchange may be started without interest in its result. Waiting for the request shows that
  // it went out, before the fixture ends and takes the client with it.
  client->Do({}, "POST", "/v1/article/1/seo/check", nullptr, "{}", "application/json", Completion{});
  EXPECT_TRUE(inst.waitForRequests(1));
  NewClient("cms.test", kKey)->Do({}, "GET", "/x", nullptr, {}, {}, Completion{});  // fails inline, quietly
}

// --- The key never leaks into error texts --------------------------------------

TEST(ClientSecrecy, KeyAppearsInNoErrorText) {
  FakeInstance inst;
  inst.respond([](const Recorded& r) {
    if (r.path == "/slow") return Reply{200, "", "", {}, 5s};
    if (r.path == "/loop") return Reply{302, "", "", {{"Location", "/loop"}}, 0ms};
    if (r.path == "/ftp") return Reply{302, "", "", {{"Location", "ftp://files/x"}}, 0ms};
    return Reply{};
  });
  RefusingPort gone;
  const std::string deadURL = gone.url();
  std::vector<std::string> errors;
  // A failed ASSERT leaves only this lambda, not the test, so the count checked further down is
  // what notices an exchange that wrongly succeeded.
  auto collect = [&](Result<Response> r) {
    ASSERT_FALSE(r.has_value());
    errors.push_back(r.error().message);
  };
  auto c = NewClient(inst.url(), kKey, Options{200ms});
  collect(c->DoSync({}, "GET", "/slow"));
  collect(c->DoSync({}, "GET", "/loop"));
  collect(c->DoSync({}, "GET", "/ftp"));
  std::stop_source s;
  s.request_stop();
  collect(c->DoSync(s.get_token(), "GET", "/x"));
  collect(NewClient(deadURL, kKey)->DoSync({}, "GET", "/x"));
  collect(NewClient("cms.test", kKey)->DoSync({}, "GET", "/x"));
  collect(NewClient("http://a b", kKey)->DoSync({}, "GET", "/x"));
  ASSERT_EQ(errors.size(), 7u);
  for (const auto& e : errors) {
    EXPECT_EQ(e.find(kKey), std::string::npos) << e;
    // Also catches a header quoted with its key shortened or masked, which the search for the
    // whole key would miss.
    EXPECT_EQ(e.find("Bearer"), std::string::npos) << e;
  }
}

// --- Proxies -----------------------------------------------------------------

// Sets environment variables for the life of the object.
class ScopedEnv {
 public:
  // Clears all six names before setting any, so a proxy configured on the machine cannot change
  // the result. Names that were not set are not saved, and so stay unset afterwards.
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      // The value is copied before unsetenv, as getenv returns a pointer into the environment
      // itself.
      if (const char* v = getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
    set_ = std::move(vars);
  }
  // Removing comes before restoring. If http_proxy was "A" and the test set "B", the first loop
  // deletes "B" and the second brings back "A"; the other way round the variable would be lost.
  ~ScopedEnv() {
    for (const auto& [k, v] : set_) unsetenv(k.c_str());
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_, set_;
};

TEST(ClientProxy, HttpProxyFromTheEnvironment) {
  FakeInstance proxy;
  std::shared_ptr<Client> c;
  {
    // The scope closes before the exchange is made, so the test passes only if the proxy settings
    // are read when the client is created and kept by it.
    ScopedEnv env({{"http_proxy", proxy.url()}});
    c = NewClient("http://cms.invalid", kKey);
  }
  auto r = c->DoSync({}, "GET", "/v1/site/");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The host does not resolve, so the request can only have arrived through the proxy. A proxy is
  // sent the absolute URL as target, where a direct request would show just the path.
  EXPECT_EQ(proxy.requests()[0].target, "http://cms.invalid/v1/site/");
  // Through a proxy too, the user agent and the encodings go once.
  EXPECT_EQ(proxy.requests()[0].header("User-Agent"), "dorivane-mcp");
  EXPECT_EQ(proxy.requests()[0].headers.count("User-Agent"), 1u);
  EXPECT_EQ(proxy.requests()[0].headers.count("Accept-Encoding"), 1u);
}

TEST(ClientProxy, ExclusionListAndLocalHostGoDirect) {
  FakeInstance inst;
  RefusingPort gone;
  const std::string deadProxy = gone.url();
  std::shared_ptr<Client> local, excluded;
  {
    // NO_PROXY names only cms.invalid, so the first client goes direct because its host is local,
    // and the second because of the list.
    ScopedEnv env({{"HTTP_PROXY", deadProxy}, {"NO_PROXY", "cms.invalid"}});
    local = NewClient(inst.url(), kKey);
    excluded = NewClient("http://cms.invalid", kKey);
  }
  // The local instance is reached directly despite the (unreachable) proxy.
  auto r = local->DoSync({}, "GET", "/v1/site/");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(inst.requests().size(), 1u);
  // The excluded host is looked up directly, which fails for .invalid; through
  // the dead proxy it would fail with a connection error naming the proxy.
  auto e = excluded->DoSync({}, "GET", "/v1/site/");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message.find("proxy"), std::string::npos) << e.error().message;
}

TEST(ClientProxy, UnsetMeansDirect) {
  FakeInstance inst;
  std::shared_ptr<Client> c;
  {
    // An empty list still clears the six variables, which is the state under test.
    ScopedEnv env({});
    c = NewClient(inst.url(), kKey);
  }
  EXPECT_TRUE(c->DoSync({}, "GET", "/").has_value());
}

// --- Connections and concurrency --------------------------------------------------

TEST_F(ClientExchange, SequentialExchangesReuseOneConnection) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client->DoSync({}, "GET", "/v1/site/").has_value());
  const auto reqs = inst.requests();
  ASSERT_EQ(reqs.size(), 20u);
  // The client's port identifies a connection, so equal ports mean that all twenty requests used
  // the first one.
  for (const auto& r : reqs) EXPECT_EQ(r.remotePort, reqs[0].remotePort);
}

// Each answer closes its connection: every exchange opens a new one, on a
// descriptor number the last one had, and is watched from the start.
TEST(ClientConnections, AnInstanceThatClosesEveryConnectionServesEachExchange) {
  testing_support::RawInstance inst([](const std::string&) {
    return testing_support::RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
                                     testing_support::RawReply::Close};
  });
  // If the loop failed to watch a new connection, the exchange would hang; the limit turns that
  // into an error that names the exchange.
  auto c = NewClient(inst.url(), kKey, Options{5000ms});
  for (int i = 0; i < 20; ++i) {
    auto r = c->DoSync({}, "GET", "/v1/site/");
    ASSERT_TRUE(r.has_value()) << "exchange " << i << ": " << r.error().message;
    EXPECT_EQ(r->Body, "ok");
  }
  // Exactly one request per exchange, so none was quietly sent again after a connection closed.
  EXPECT_EQ(inst.requests(), 20);
}

TEST(ClientConcurrency, TwoHundredExchangesAtOnceAllComplete) {
  constexpr int kCount = 200;
  FakeInstance inst(kCount + 16);
  inst.respond([](const Recorded& r) { return Reply{200, r.path, "text/plain", {}, 200ms}; });
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  // Sized in advance: each completion writes to its own slot and no reference is moved by growth.
  std::vector<std::optional<Result<Response>>> results(kCount);
  // After what its completions write to: should the wait give up, the client
  // goes first, and completes what it still runs while results exists.
  auto c = NewClient(inst.url(), kKey);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kCount; ++i) {
    c->Do({}, "GET", "/item/" + std::to_string(i), nullptr, {}, {}, [&, i](Result<Response> r) {
      std::lock_guard lock(mu);
      results[i] = std::move(r);
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return done == kCount; })) << done;
  }
  // Side by side, not one after the other (200 x 200 ms would be 40 s).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  // Read without the lock, since done reached 200 under it and no completion is left to write.
  // Each body is the path that was asked for, so answers given to the wrong exchange would show.
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(results[i]->has_value()) << i << ": " << results[i]->error().message;
    EXPECT_EQ(results[i]->value().Body, "/item/" + std::to_string(i));
  }
}

// Outcomes 0 to n-1 of exchanges asked for as "/hang/<i>" (every fourth,
// then cancelled) or "/item/<i>": each completed with its own answer or the
// cancellation error. Returns the threads they completed on.
std::set<std::thread::id> expectSettled(const std::vector<std::shared_ptr<Outcome>>& outs, int n,
                                        const std::string& url) {
  std::set<std::thread::id> threads;
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    // Goes on after a missing outcome, so one stuck exchange does not hide the state of the
    // others. Its thread is not collected.
    if (!outs[i]->wait(20s)) {
      ADD_FAILURE() << "no outcome";
      continue;
    }
    std::lock_guard lock(outs[i]->mu);
    threads.insert(outs[i]->thread);
    const Result<Response>& r = *outs[i]->result;
    // Has to match the callers' choice of path: 4 was asked for as "/hang/4" and must be
    // cancelled, 5 as "/item/5" and must be answered. Answer and error are reduced to one string,
    // so a failure prints whatever came instead.
    if (i % 4 == 0)
      EXPECT_EQ(r ? std::string("an answer") : r.error().message,
                "Get \"" + url + "/hang/" + std::to_string(i) + "\": context canceled");
    else
      EXPECT_EQ(r ? r->Body : r.error().message, "/item/" + std::to_string(i));
  }
  return threads;
}

// With worker loops, the exchanges beyond the first few in flight run on
// them: each still completes once, with its own answer, or when cancelled
// with the cancellation error; destroying the client ends what is left on
// every loop.
TEST(ClientWorkers, ExchangesSpreadOverTheLoopsAndEachCompletesOnce) {
  constexpr int kCount = 64;
  FakeInstance inst(2 * kCount + 8);
  inst.respond([](const Recorded& r) {
    return Reply{200, r.path, "text/plain", {}, r.path.starts_with("/hang/") ? 1h : 100ms};
  });
  Options options;
  options.workerLoops = 2;
  auto c = NewClient(inst.url(), kKey, options);
  // Starts one exchange per slot, with the stop source of the same index, so stops must be at
  // least as long as outs.
  auto run = [&c](std::vector<std::shared_ptr<Outcome>>& outs, std::vector<std::stop_source>& stops,
                  const std::string& prefix) {
    for (std::size_t i = 0; i < outs.size(); ++i) {
      outs[i] = std::make_shared<Outcome>();
      // Indices 0, 4, 8 and so on hang, which makes 16 of the 64.
      const std::string path = (i % 4 == 0 ? "/hang/" : prefix) + std::to_string(i);
      c->Do(stops[i].get_token(), "GET", path, nullptr, {}, {}, Outcome::into(outs[i]));
    }
  };
  std::vector<std::shared_ptr<Outcome>> outs(kCount);
  std::vector<std::stop_source> stops(kCount);
  run(outs, stops, "/item/");
  // All 64 are in flight at once before any is cancelled, which is what pushes exchanges past the
  // first loop.
  ASSERT_TRUE(inst.waitForRequests(kCount));
  for (int i = 0; i < kCount; i += 4) stops[i].request_stop();
  const std::set<std::thread::id> threads = expectSettled(outs, kCount, inst.url());
  // The client's own loop and its two workers, no more.
  EXPECT_GE(threads.size(), 2u);
  EXPECT_LE(threads.size(), 3u);

  // Left running on every loop when the client goes.
  std::vector<std::shared_ptr<Outcome>> left(kCount / 4);
  std::vector<std::stop_source> leftStops(kCount / 4);
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] = std::make_shared<Outcome>();
    c->Do(leftStops[i].get_token(), "GET", "/hang/left" + std::to_string(i), nullptr, {}, {}, Outcome::into(left[i]));
  }
  // The count includes the first round: 64 and 16 more make 80.
  ASSERT_TRUE(inst.waitForRequests(kCount + left.size()));
  c.reset();
  for (std::size_t i = 0; i < left.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(left[i]->wait(1s));  // completed by the client's destruction
    std::lock_guard lock(left[i]->mu);
    EXPECT_EQ(left[i]->calls, 1);
    ASSERT_FALSE(left[i]->result->has_value());
    EXPECT_TRUE(left[i]->result->error().message.ends_with(": context canceled")) << left[i]->result->error().message;
  }
  // With the client gone no further completion can come, so a count of 1 is final and is read
  // without the lock.
  for (const auto& o : outs) EXPECT_EQ(o->calls, 1);
}

// An event loop turned by a thread of its own until it is stopped.
class RunningLoop {
 public:
  RunningLoop() {
    thread_ = std::thread([this] {
      // Done on the new thread, before its first turn, so the loop belongs to the thread that runs
      // it and not to the one that built it.
      loop.bind();
      while (!stop_.load()) loop.runOnce(std::chrono::steady_clock::now() + 20ms);
    });
  }
  ~RunningLoop() {
    // The flag is set before the wake-up. The other way round the loop could wake, still see false
    // and sleep again, until its 20 ms deadline ended the turn.
    stop_.store(true);
    loop.wake();
    thread_.join();
  }
  std::thread::id id() const { return thread_.get_id(); }
  // Runs f on the loop thread and waits for it.
  void run(std::function<void()> f) {
    std::promise<void> done;
    // The lambda refers to this call's locals, which is valid because run() does not return before
    // it has finished. For the same reason run() must not be called on the loop's own thread,
    // where it would wait for itself.
    loop.post([&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Public, as a client is given its address. The loop has to outlive that client, so tests
  // declare it first.
  EventLoop loop;

 private:
  // Written by the destroying thread and read by the loop thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ClientSiblings, AnExchangeRunsOnTheLoopOfTheThreadThatAskedForIt) {
  FakeInstance inst(16);
  inst.respond([](const Recorded& r) {
    return Reply{200, r.path, "text/plain", {}, r.path.starts_with("/hang/") ? 1h : 0ms};
  });
  RunningLoop first, second, third;
  Options options;
  options.loop = &first.loop;
  // The client may run exchanges on these loops too, but their threads belong to the RunningLoop
  // objects, and the client's end must leave them turning.
  options.siblings = {&second.loop, &third.loop};
  auto c = NewClient(inst.url(), kKey, options);

  struct Case {
    RunningLoop* asker;  // null: a thread that runs no loop
    RunningLoop* expected;
  };
  // Each loop asks once and has to get its own thread back. A thread without a loop falls back to
  // the client's main loop, which is first.
  for (const Case k : {Case{&second, &second}, Case{&third, &third}, Case{&first, &first}, Case{nullptr, &first}}) {
    auto out = std::make_shared<Outcome>();
    auto ask = [&] { c->Do({}, "GET", "/item", nullptr, {}, {}, Outcome::into(out)); };
    if (k.asker != nullptr)
      k.asker->run(ask);
    else
      ask();
    ASSERT_TRUE(out->wait(10s));
    std::lock_guard lock(out->mu);
    ASSERT_TRUE(out->result->has_value()) << out->result->error().message;
    EXPECT_EQ(out->result->value().Body, "/item");
    EXPECT_EQ(out->thread, k.expected->id());
  }

  // Waiting for an exchange on a sibling's own thread would wait for itself.
  std::optional<Result<Response>> sync;
  // run() waits for the lambda, so sync is set on the next line. The refusal applies to siblings
  // and not only to the main loop.
  third.run([&] { sync = c->DoSync({}, "GET", "/item"); });
  ASSERT_FALSE(sync->has_value());
  EXPECT_EQ(sync->error().message, "DoSync cannot wait on the client's own loop thread");

  // A cancellation reaches an exchange on a sibling; the client's end
  // completes those still running, each on its own loop.
  std::stop_source cancel;
  auto cancelled = std::make_shared<Outcome>();
  auto left = std::make_shared<Outcome>();
  second.run([&] { c->Do(cancel.get_token(), "GET", "/hang/1", nullptr, {}, {}, Outcome::into(cancelled)); });
  third.run([&] { c->Do({}, "GET", "/hang/2", nullptr, {}, {}, Outcome::into(left)); });
  // Four requests from the cases above and the two hanging ones; the refused DoSync sent nothing.
  ASSERT_TRUE(inst.waitForRequests(6));
  cancel.request_stop();
  ASSERT_TRUE(cancelled->wait(1s));
  // Called from a thread that runs none of the loops, while all three still turn and can complete
  // what they carry.
  c.reset();
  ASSERT_TRUE(left->wait(1s));
  for (const auto& [o, thread] : {std::pair{cancelled, second.id()}, std::pair{left, third.id()}}) {
    std::lock_guard lock(o->mu);
    EXPECT_EQ(o->calls, 1);
    ASSERT_FALSE(o->result->has_value());
    EXPECT_TRUE(o->result->error().message.ends_with(": context canceled")) << o->result->error().message;
    EXPECT_EQ(o->thread, thread);
  }
}

// Exchanges asked for on a shared loop's thread and handed to the workers go
// back to that loop to be freed: each still completes once, on a worker or
// the shared loop, with its own answer or the cancellation error, also when
// the client goes with exchanges in flight on every loop.
TEST(ClientWorkers, ExchangesFromASharedLoopCompleteOnceWhereverTheyRan) {
  constexpr int kCount = 64;
  FakeInstance inst(2 * kCount + 8);
  inst.respond([](const Recorded& r) {
    return Reply{200, r.path, "text/plain", {}, r.path.starts_with("/hang/") ? 1h : 20ms};
  });
  RunningLoop home;
  Options options;
  options.loop = &home.loop;
  options.workerLoops = 2;
  auto c = NewClient(inst.url(), kKey, options);
  // Slots 0 to 63 are for the two rounds and 64 to 79 for the exchanges still running when the
  // client goes.
  std::vector<std::shared_ptr<Outcome>> outs(kCount + kCount / 4);
  std::vector<std::stop_source> stops(outs.size());
  // A whole batch is asked for in one turn of the shared loop. It cannot handle events in between,
  // so the batch piles up and part of it is passed on to the workers.
  auto ask = [&](std::size_t from, std::size_t to) {
    home.run([&] {
      for (std::size_t i = from; i < to; ++i) {
        outs[i] = std::make_shared<Outcome>();
        // From index 64 on every exchange hangs, so that destroying the client finds all sixteen
        // in flight.
        const std::string path = (i % 4 == 0 || i >= kCount ? "/hang/" : "/item/") + std::to_string(i);
        c->Do(stops[i].get_token(), "GET", path, nullptr, {}, {}, Outcome::into(outs[i]));
      }
    });
  };
  // Two rounds, so that the workers' exchanges of the first have gone home
  // before the second is built.
  ask(0, kCount / 2);
  // Counts are totals since the start: 32 after the first round, 64 after the second, 80 at the
  // end.
  ASSERT_TRUE(inst.waitForRequests(kCount / 2));
  ask(kCount / 2, kCount);
  ASSERT_TRUE(inst.waitForRequests(kCount));
  for (int i = 0; i < kCount; i += 4) stops[i].request_stop();
  const std::set<std::thread::id> threads = expectSettled(outs, kCount, inst.url());
  // The shared loop has to keep a part of the work, and the next check shows that at least one
  // worker had some as well.
  EXPECT_TRUE(threads.contains(home.id()));
  EXPECT_GE(threads.size(), 2u);
  EXPECT_LE(threads.size(), 3u);

  ask(kCount, outs.size());
  ASSERT_TRUE(inst.waitForRequests(outs.size()));
  c.reset();
  for (std::size_t i = 0; i < outs.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(outs[i]->wait(1s));
    std::lock_guard lock(outs[i]->mu);
    EXPECT_EQ(outs[i]->calls, 1);
    // The earlier ones were settled before the client went and are checked only for a second
    // completion.
    if (i >= kCount) {
      ASSERT_FALSE(outs[i]->result->has_value());
      EXPECT_TRUE(outs[i]->result->error().message.ends_with(": context canceled"));
    }
  }
}

// Each of 8 threads sends 25 different bodies such as "3:17" and gets them echoed, so an answer
// that reached the wrong caller is not counted. Failures are not counted either, and both show as
// a total below 200.
TEST(ClientConcurrency, ManyCallerThreadsShareOneClient) {
  FakeInstance inst(32);
  inst.respond([](const Recorded& r) { return Reply{200, r.body, "text/plain", {}, 0ms}; });
  auto c = NewClient(inst.url(), kKey);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string body = std::to_string(t) + ":" + std::to_string(i);
        auto r = c->DoSync({}, "POST", "/echo", nullptr, body, "text/plain");
        if (r && r->Body == body) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 200);
}

}  // namespace
}  // namespace dorivane::client

namespace dorivane::client {
namespace {

// Records what a sink is handed.
struct Recording final : BodySink {
  // Keeps every status, not just the last, so a followed redirect that wrongly started the sink
  // would show as {302, 200}.
  std::vector<int> begun;  // the status of each begin()
  std::string body;        // the pieces since the last begin()
  std::size_t pieces = 0;
  int ends = 0;
  bool writtenAfterEnd = false;
  void begin(int status, long long) override {
    begun.push_back(status);
    body.clear();
  }
  void write(std::string_view piece) override {
    body += piece;
    ++pieces;
    // Stays true once set, so a later piece cannot hide an earlier one that came too late.
    writtenAfterEnd = writtenAfterEnd || ends > 0;
  }
  void end() override { ++ends; }
};

// With a sink the body goes there, capped like Response::Body, and only the
// final answer's: a followed redirect's body never reaches it, while a 3xx
// without Location is the answer and does. The end comes once, after the last
// piece and before the completion.
TEST(ClientSink, TakesTheFinalBodyInPieces) {
  using testing_support::FakeInstance;
  using testing_support::Recorded;
  using testing_support::Reply;
  using namespace std::chrono_literals;
  FakeInstance inst;
  std::string big(9 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  inst.respond([&](const Recorded& r) {
    // This redirect has a body of its own, so there is something that could wrongly reach the
    // sink.
    if (r.path == "/start") return Reply{302, "moved <here>", "text/plain", {{"Location", "/big"}}, 0ms};
    if (r.path == "/stay") return Reply{300, "choose", "text/plain", {}, 0ms};
    return Reply{200, big, "application/octet-stream", {}, 0ms};
  });
  auto client = NewClient(inst.url(), "k");
  struct Case {
    const char* path;
    std::vector<int> begun;
    // A view into big, which is declared earlier and outlives the cases, so the 8 MiB are not
    // copied.
    std::string_view body;
  } cases[] = {
      {"/start", {200}, std::string_view(big).substr(0, kMaxBody)},
      {"/stay", {300}, "choose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto rec = std::make_shared<Recording>();
    std::promise<Result<Response>> done;
    auto answer = done.get_future();
    // Starts at a value that ends cannot have, so "the completion did not run" and "it ran before
    // the end" look different.
    int endsAtCompletion = -1;
    client->Do(
        {}, "GET", c.path, nullptr, {}, {},
        [&done, &endsAtCompletion, rec](Result<Response> r) {
          // Sampled inside the completion: read after the future, the count would also be 1 if the
          // end came too late.
          endsAtCompletion = rec->ends;
          done.set_value(std::move(r));
        },
        rec);
    auto r = answer.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->Status, c.begun.back());
    EXPECT_EQ(r->Body, "");  // taken by the sink
    EXPECT_EQ(rec->begun, c.begun);
    // As with the cap test, a failure prints the length and not the content.
    EXPECT_TRUE(rec->body == c.body) << rec->body.size();
    EXPECT_EQ(endsAtCompletion, 1);
    EXPECT_FALSE(rec->writtenAfterEnd);
  }
}

// A failed exchange does not end its sink: there is no complete body.
TEST(ClientSink, NoEndWhenTheExchangeFails) {
  std::string url;
  {
    // The instance is destroyed at the end of this block and only its address is kept, so nothing
    // listens there when the client connects.
    testing_support::FakeInstance gone;
    url = gone.url();
  }
  auto client = NewClient(url, "k");
  auto rec = std::make_shared<Recording>();
  std::promise<Result<Response>> done;
  auto answer = done.get_future();
  client->Do(
      {}, "GET", "/x", nullptr, {}, {}, [&done](Result<Response> r) { done.set_value(std::move(r)); }, rec);
  auto r = answer.get();
  ASSERT_FALSE(r.has_value());
  // A sink that passes text on can therefore take end() as proof that the body is complete, and
  // has to learn of a failure from the completion.
  EXPECT_EQ(rec->ends, 0);
}

}  // namespace
}  // namespace dorivane::client
