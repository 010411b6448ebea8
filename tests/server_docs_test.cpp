// The documentation resource: its record and readDocs against a fake instance.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>

#include "server/docs.h"
#include "support/fake_instance.h"

namespace dorivane::server {
namespace {

using testing_support::FakeInstance;
using testing_support::Recorded;
using testing_support::RefusingPort;
using testing_support::Reply;

// `readVia` passes this to the record's `read`, and the contents that come back must carry the
// same URI.
constexpr const char* kURI = "dorivane://docs/llms-full.txt";

// Builds a canned reply. Rows without a body pass an empty content type as well, since the default
// would otherwise label them as plain text.
Reply answer(int status, std::string body, std::string contentType = "text/plain") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

// Runs one read through the resource record and waits for its reply.
Result<mcp::ReadResult> readVia(const mcp::Resource& res, std::stop_token stop = {}) {
  // The promise lives on this stack frame and the callback refers to it, so the function must stay
  // here until the reply has come.
  std::promise<Result<mcp::ReadResult>> done;
  auto got = done.get_future();
  mcp::RequestContext ctx;
  // A default `stop_token` has no source behind it and can never be triggered, so reads without a
  // token run to their end.
  ctx.stop = stop;
  res.read(ctx, kURI, [&done](Result<mcp::ReadResult> r) { done.set_value(std::move(r)); });
  // gtest's `ASSERT` macros need a function that returns void. A timeout is therefore handed back
  // as an error, and the caller's own check reports it.
  if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return fail("no reply");
  return got.get();
}

// The order of the members matters: the client needs the URL of the running instance, and the
// resource needs the client. Each test gets a fresh set, so requests recorded by one test are not
// seen by another.
struct Docs : ::testing::Test {
  FakeInstance inst;
  std::shared_ptr<const client::Client> cl = client::NewClient(inst.url(), "secret-key");
  mcp::Resource res = docsResource(std::make_shared<const server>(server{cl}));

  Result<mcp::ReadResult> read(Reply reply) {
    // The reply is captured by value because the instance keeps the responder after this function
    // has returned. Each call replaces the previous responder, which lets one test run through
    // several replies.
    inst.respond([reply](const Recorded&) { return reply; });
    return readVia(res);
  }
};

TEST_F(Docs, Record) {
  EXPECT_EQ(res.uri, "dorivane://docs/llms-full.txt");
  EXPECT_EQ(res.name, "llms-full.txt");
  EXPECT_EQ(res.description, "The full Dorivane documentation served by the instance.");
  EXPECT_EQ(res.mimeType, "text/plain");
  EXPECT_TRUE(res.read);
}

// The documentation is read from the root of the instance and not from under /v1, and the key is
// sent all the same. The count of one also rules out a second attempt or a separate probe.
TEST_F(Docs, SendsOneAuthenticatedGet) {
  auto r = read(answer(200, "docs"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto reqs = inst.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/llms-full.txt");
  EXPECT_FALSE(reqs[0].hasQuery);
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].header("Authorization").value_or(""), "Bearer secret-key");
}

// A base URL with a path keeps it in front; trailing slashes are dropped.
TEST(DocsBase, PathOfTheBaseURLKept) {
  FakeInstance inst;
  inst.respond([](const Recorded&) { return answer(200, "x"); });
  // The base "/cms//" loses both slashes before the path is added, giving /cms/llms-full.txt.
  // Keeping them would give a path with empty segments.
  auto res = docsResource(std::make_shared<const server>(server{client::NewClient(inst.url() + "/cms//", "k")}));
  ASSERT_TRUE(readVia(res).has_value());
  ASSERT_EQ(inst.requests().size(), 1u);
  EXPECT_EQ(inst.requests()[0].target, "/cms/llms-full.txt");
}

// An empty `text` means that the contents carry no text at all, which is not the same as carrying
// an empty string.
struct BodyCase {
  const char* label;
  Reply reply;
  std::optional<std::string> text;
};

TEST_F(Docs, SuccessfulReads) {
  // The literal is split because a hex escape takes in every hex digit that follows: "\xfeb" would
  // be read as a single escape and not as \xfe and the letter b. The bytes ff and fe never occur
  // in UTF-8, and the final c3 opens a character that is not completed.
  const std::string invalid =
      "a\xff\xfe"
      "b\xc3";
  // An empty body is still a successful read, with one contents entry that has a URI and a type
  // but no text. Any 2xx status counts as success, as the 203 row shows.
  const BodyCase cases[] = {
      {"body", answer(200, "# Dorivane\n\nRules."), "# Dorivane\n\nRules."},
      // Only error messages trim the body.
      {"blank lines kept", answer(200, "\n\n  # Dorivane\n\n\n"), "\n\n  # Dorivane\n\n\n"},
      {"empty 200", answer(200, ""), std::nullopt},
      {"204", answer(204, "", ""), std::nullopt},
      {"other 2xx", answer(203, "partial"), "partial"},
      // The bytes go up as received; the JSON writer replaces them later.
      {"invalid UTF-8", answer(200, invalid), invalid},
  };
  for (const auto& c : cases) {
    auto r = read(c.reply);
    ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().message;
    ASSERT_EQ(r->contents.size(), 1u) << c.label;
    EXPECT_EQ(r->contents[0].uri, kURI) << c.label;
    EXPECT_EQ(r->contents[0].mimeType, "text/plain") << c.label;
    EXPECT_EQ(r->contents[0].text, c.text) << c.label;
  }
}

struct RefusalCase {
  Reply reply;
  std::string message;
};

// A resource read has no error flag to set, as tool results do, so a status outside 2xx becomes
// the error of the read itself. The body is trimmed and added after a colon, and the colon goes
// too when nothing is left: "  \n" with 503 ends in "HTTP 503". The error code stays 0.
TEST_F(Docs, RefusedStatusIsAnError) {
  const RefusalCase cases[] = {
      {answer(404, "not found\n"), "the instance did not serve its documentation: HTTP 404: not found"},
      {answer(500, "", ""), "the instance did not serve its documentation: HTTP 500"},
      {answer(503, "  \n"), "the instance did not serve its documentation: HTTP 503"},
      {answer(401, R"({"error":"bad key"})", "application/json"),
       R"(the instance did not serve its documentation: HTTP 401: {"error":"bad key"})"},
      {answer(302, "", ""), "the instance did not serve its documentation: HTTP 302"},  // no Location: not followed
  };
  for (const auto& c : cases) {
    auto r = read(c.reply);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().code, 0) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

// A transport failure is the read's error exactly as the client reports it.
TEST(DocsTransport, ConnectionFailurePassesThrough) {
  RefusingPort gone;
  const std::string url = gone.url();
  auto cl = client::NewClient(url, "secret-key");
  auto res = docsResource(std::make_shared<const server>(server{cl}));
  auto r = readVia(res);
  ASSERT_FALSE(r.has_value());
  // A direct request to the same refused port supplies the expected text and code, whatever the
  // platform calls the failure.
  auto direct = cl->DoSync({}, "GET", "/llms-full.txt");
  ASSERT_FALSE(direct.has_value());
  // The cause names how long connecting took, which differs between the two
  // attempts: compare the texts with the digits taken out.
  auto withoutDigits = [](std::string s) {
    std::erase_if(s, [](char c) { return c >= '0' && c <= '9'; });
    return s;
  };
  EXPECT_EQ(withoutDigits(r.error().message), withoutDigits(direct.error().message));
  EXPECT_TRUE(r.error().message.starts_with("Get \"" + url + "/llms-full.txt\": ")) << r.error().message;
  EXPECT_EQ(r.error().code, direct.error().code);
  // The "did not serve" wording belongs to answers with a refused status. Here there was no
  // answer, so the client's message must come through without it.
  EXPECT_EQ(r.error().message.find("did not serve"), std::string::npos);
  EXPECT_EQ(r.error().message.find("secret-key"), std::string::npos);
}

TEST(DocsTransport, CancelledRead) {
  FakeInstance inst;
  // The reply is held back for 30 seconds, well beyond the 5 allowed below, so only a real
  // cancellation can pass.
  inst.respond([](const Recorded&) {
    Reply r = answer(200, "late");
    r.delay = std::chrono::seconds(30);
    return r;
  });
  auto res = docsResource(std::make_shared<const server>(server{client::NewClient(inst.url(), "k")}));
  std::stop_source stop;
  // The read blocks the test's own thread, so a second one gives the stop. It waits for the
  // request to arrive first, so the cancellation meets a read that is already under way.
  std::thread canceller([&] {
    inst.waitForRequests(1);
    stop.request_stop();
  });
  auto began = std::chrono::steady_clock::now();
  auto r = readVia(res, stop.get_token());
  // Joining before the `ASSERT` matters because a failed one returns at once, and a joinable
  // thread must not be destroyed.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  // This message can be compared in full because a cancellation, unlike a refused connection, does
  // not mention how long the attempt took.
  EXPECT_EQ(r.error().message, "Get \"" + inst.url() + "/llms-full.txt\": context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

}  // namespace
}  // namespace dorivane::server
