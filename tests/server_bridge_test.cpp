// The bridge between input records and requests: query and body filling,
// argument presence, path building, `call` and `result`.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "mcp_session_harness.h"
#include "server/bridge.h"
#include "server_fixture.h"

namespace dorivane::server {
namespace {

using catalogue_test::CatalogueTest;
using testing_support::Recorded;
using testing_support::Reply;

// `intQuery` keeps a number only from 1 upwards, and `textQuery` keeps any text that is not empty.
// Zero, -3 and "" therefore leave no key at all, while " " is kept because nothing is trimmed
// before the check.
TEST(QueryFill, OnlyWhatWasGiven) {
  client::Query q;
  intQuery(q, "zero", 0);
  intQuery(q, "negative", -3);
  textQuery(q, "empty", "");
  intQuery(q, "one", 1);
  intQuery(q, "hundred", 100);
  textQuery(q, "blank", " ");
  // The whole map is compared, so a stray key left by a dropped value would fail here. Each key
  // holds a list of values, hence the inner braces.
  EXPECT_EQ(q, (client::Query{{"blank", {" "}}, {"hundred", {"100"}}, {"one", {"1"}}}));
  // Setting a key again replaces its value; it never adds a second one.
  textQuery(q, "blank", "x");
  intQuery(q, "one", 2);
  EXPECT_EQ(q, (client::Query{{"blank", {"x"}}, {"hundred", {"100"}}, {"one", {"2"}}}));
}

// Unlike the query helpers, `setIfGiven` looks only at whether the optional holds a value. An
// update can therefore clear a text, set a number to 0 or switch a flag off, while an empty
// optional adds no key.
TEST(BodyFill, GivenValuesArePutEvenWhenZero) {
  Body b;
  setIfGiven(b, "absent_text", std::optional<std::string>());
  setIfGiven(b, "absent_int", std::optional<int64_t>());
  setIfGiven(b, "absent_bool", std::optional<bool>());
  setIfGiven(b, "text", std::optional<std::string>(""));
  setIfGiven(b, "int", std::optional<int64_t>(0));
  setIfGiven(b, "bool", std::optional<bool>(false));
  EXPECT_EQ(b.size(), 3u);
  ASSERT_TRUE(b.contains("text") && b.contains("int") && b.contains("bool"));
  EXPECT_EQ(b.at("text"), "");
  EXPECT_TRUE(b.at("int").is_int64());  // written as an integer, not 0.0
  EXPECT_EQ(b.at("bool"), false);
}

// What counts is whether the key is there, not what it holds: an explicit null gives true and a
// missing key false. This lets a handler tell "set to null" from "not mentioned". Key case
// matters, and null, an array, a string or a null pointer in place of an object all give false
// rather than an error.
TEST(HasArgument, KeyPresenceInTheRawArguments) {
  struct Case {
    const char* args;  // nullptr: no arguments member
    bool want;
  } cases[] = {
      {R"({"id":1,"if_publish_at":null})", true},
      {R"({"id":1,"if_publish_at":"2026-01-01T00:00:00Z"})", true},
      {R"({"id":1})", false},
      {R"({"id":1,"IF_PUBLISH_AT":null})", false},
      {"null", false},
      {R"(["if_publish_at"])", false},
      {R"("if_publish_at")", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args ? c.args : "<none>");
    mcp::CallContext ctx;
    // `ctx.arguments` is only a pointer, so the parsed value is kept in the loop body's scope.
    // Held inside the `if` block, it would be gone by the time `hasArgument` reads it.
    std::optional<boost::json::value> raw;
    if (c.args) {
      auto parsed = json::parse(c.args);
      ASSERT_TRUE(parsed.has_value());
      raw = std::move(*parsed);
      ctx.arguments = &*raw;
    }
    EXPECT_EQ(hasArgument(ctx, "if_publish_at"), c.want);
  }
}

// A key is escaped as one path segment, so "a/b c" becomes a%2Fb%20c and its slash cannot open a
// new segment. A space is %20 and not a plus, "&" stays as it is, and "é" is escaped byte by byte
// from its UTF-8 form. Numbers go in unchecked, sign included, and an empty key leaves the path
// ending in a slash.
TEST(Paths, BuildersAndSegmentEscaping) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {articlePath(7), "/v1/article/7"},
      {articlePath(-7), "/v1/article/-7"},
      {storyPath(0), "/v1/story/0"},
      {contentTypePath(""), "/v1/content-type/"},
      {contentTypePath("a/b c"), "/v1/content-type/a%2Fb%20c"},
      {entryPath("blog post"), "/v1/content-type/blog%20post/entry"},
      {entryItemPath("blog post", 7), "/v1/content-type/blog%20post/entry/7"},
      {entryItemPath("k", -3), "/v1/content-type/k/entry/-3"},
      {publicSitePath("en/fr"), "/v1/public/site/en%2Ffr"},
      {publicSitePath("café"), "/v1/public/site/caf%C3%A9"},
      {publicSitePath("a b&c"), "/v1/public/site/a%20b&c"},
      {publicSitePath("?#;,%"), "/v1/public/site/%3F%23%3B%2C%25"},
      {sitePath(""), "/v1/site/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Result, TransportErrorPassesThroughUnchanged) {
  Error e(0, "GET \"http://x/v1/article/7\": context canceled");
  // `std::unexpected` builds a `Result` that already holds the error, which is the form a failed
  // exchange has when it reaches `result`.
  auto r = result(std::unexpected(e));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, e.message);
}

// The rows sit on both edges of the success range: 199 and 300 are flagged, 200 to 204 are not. A
// refused status is still a value, with `isError` set, and only a transport failure makes the
// `Result` itself an error. Surrounding white space is trimmed, a success with a body gives that
// body alone, and an empty body is replaced by the status, as in "HTTP 204".
TEST(Result, StatusDecidesTheErrorFlag) {
  struct Case {
    int status;
    std::string body, text;
    bool isError;
  } cases[] = {
      {200, "  {\"id\":1}\n", "{\"id\":1}", false},
      {204, "", "HTTP 204", false},
      {201, "", "HTTP 201", false},
      {404, "not found\n", "HTTP 404: not found", true},
      {199, "early", "HTTP 199: early", true},
      {300, "moved", "HTTP 300: moved", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto r = result(client::Response{c.status, c.body});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->isError, c.isError);
  }
}

// `call` driven directly: the body form and the content type.
class Call : public CatalogueTest {
 protected:
  // Makes one POST and returns the request as the instance saw it, so that the tests can check the
  // bytes sent. Query and body are pointers because null means "none", which differs from an empty
  // one.
  Recorded send(const Body* body, const client::Query* query = nullptr) {
    server s{client_};
    std::promise<Result<mcp::ToolResult>> done;
    auto f = done.get_future();
    mcp::CallContext ctx;
    // The reply comes through a callback, so the promise turns it into something this thread can
    // wait for. The callback holds `done` by reference, so `done` must outlive the exchange.
    s.call(ctx, "POST", "/v1/x", query, body, [&done](Result<mcp::ToolResult> r) { done.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto r = f.get();
    EXPECT_TRUE(r.has_value());
    auto reqs = instance_.requests();
    EXPECT_EQ(reqs.size(), 1u);
    // `back()` on an empty vector is undefined behaviour. The count check above does not stop the
    // function, so an empty record is returned in that case.
    return reqs.empty() ? Recorded{} : reqs.back();
  }
};

TEST_F(Call, BodySortedAndHtmlSafe) {
  Body b;
  b["title"] = "<p>Tom & Jerry</p>";
  b["body"] = "x";
  b["n"] = static_cast<std::int64_t>(12);
  auto r = send(&b);
  EXPECT_EQ(r.body, R"({"body":"x","n":12,"title":"\u003cp\u003eTom \u0026 Jerry\u003c/p\u003e"})");
  EXPECT_EQ(r.header("Content-Type").value_or("<none>"), "application/json");
}

// A pointer to an empty body still counts as a body: two bytes are sent, together with the JSON
// content type. Compare the null pointer in the next test.
TEST_F(Call, EmptyBodyIsAnEmptyObject) {
  Body b;
  auto r = send(&b);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.header("Content-Type").value_or("<none>"), "application/json");
}

// Without a body the content type is left out too, but the key is still sent in the Authorization
// header.
TEST_F(Call, NoBodyNoBytesNoContentType) {
  auto r = send(nullptr);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.header("Content-Type").has_value());
  EXPECT_EQ(r.header("Authorization").value_or("<none>"), "Bearer secret-key");
}

// Query values use form encoding, where "a b&c" becomes a+b%26c. Path segments are escaped
// differently: there a space is %20 and "&" is left alone. The order of insertion (size, page, q)
// has no effect on the order sent.
TEST_F(Call, QueryKeysGoOutSorted) {
  client::Query q;
  intQuery(q, "size", 25);
  intQuery(q, "page", 2);
  textQuery(q, "q", "a b&c");
  auto r = send(nullptr, &q);
  EXPECT_EQ(r.target, "/v1/x?page=2&q=a+b%26c&size=25");
}

// Results of whole tool calls: the instance's status reaches the client as
// the error flag, transport failures as the handler's error.
TEST_F(CatalogueTest, AnswersBecomeResults) {
  instance_.respond([](const Recorded&) { return catalogue_test::answer(204, "", ""); });
  struct Case {
    const char* tool;
    const char* args;
  } deletes[] = {{"delete_content_type", R"({"key":"k"})"},
                 {"delete_entry", R"({"key":"k","id":1})"},
                 {"delete_story", R"({"story_id":1})"},
                 {"delete_media", R"({"id":1})"},
                 {"cancel_article_schedule", R"({"id":1})"}};
  // These tools have nothing to return, so the text must come from the status. An empty text would
  // leave the caller without any sign that the deletion or cancellation went through.
  for (const auto& c : deletes) {
    SCOPED_TRACE(c.tool);
    auto r = run(c.tool, c.args);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->text, "HTTP 204");
    EXPECT_FALSE(r->isError);
  }
  // The new responder replaces the 204 one for the call that follows. The trailing newline in its
  // body must not show up in the result text.
  instance_.respond([](const Recorded&) { return catalogue_test::answer(409, "{\"error\":\"revision_conflict\"}\n"); });
  // A conflict is an answer from the instance, so `run` still yields a value. The caller gets the
  // status and the JSON body as text and can act on the conflict.
  auto r = run("update_article", R"({"id":5,"title":"New","if_revision":1})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "HTTP 409: {\"error\":\"revision_conflict\"}");
  EXPECT_TRUE(r->isError);
}

TEST(Transport, FailureIsTheHandlersErrorUnchanged) {
  // A port that was just free: nothing listens there.
  testing_support::RefusingPort gone;
  const std::string url = gone.url();
  auto cl = client::NewClient(url, "secret-key");
  auto srv = New(cl, "v3.10.4-beta", false);
  const mcp::Tool* t = srv->findTool("get_article");
  ASSERT_NE(t, nullptr);
  auto parsed = json::parse(R"({"id":7})");
  mcp::CallContext ctx;
  // The context points into `parsed`, and `invoke` is given the same object, so `parsed` has to
  // stay alive until the reply has arrived.
  ctx.arguments = &*parsed;
  std::promise<Result<mcp::ToolResult>> done;
  auto f = done.get_future();
  t->invoke(ctx, parsed->as_object(), [&done](Result<mcp::ToolResult> r) { done.set_value(std::move(r)); });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  // The same request is made straight through the client to get the text to expect. The wording of
  // a refused connection depends on the platform, so it is not written out here.
  auto direct = cl->DoSync({}, "GET", "/v1/article/7");
  ASSERT_FALSE(direct.has_value());
  // The cause names how long connecting took, which differs between the two
  // attempts: compare the texts with the digits taken out.
  auto withoutDigits = [](std::string s) {
    // This also strips the digits of the port and of "v1" from both texts. The next check but one
    // makes up for it by comparing the start of the message with the full URL.
    std::erase_if(s, [](char c) { return c >= '0' && c <= '9'; });
    return s;
  };
  EXPECT_EQ(withoutDigits(r.error().message), withoutDigits(direct.error().message));
  EXPECT_TRUE(r.error().message.starts_with("Get \"" + url + "/v1/article/7\": ")) << r.error().message;
  // The message is shown to the caller, so the key must not appear in it.
  EXPECT_EQ(r.error().message.find("secret-key"), std::string::npos);
}

TEST_F(CatalogueTest, CancellationAbandonsTheExchange) {
  // The reply is held back for 10 seconds while the test allows 5, so a call that merely waited
  // for the answer would fail the time check.
  instance_.respond([](const Recorded&) {
    Reply r;
    r.delay = std::chrono::seconds(10);
    return r;
  });
  // `run` blocks this thread, so the stop has to come from another one. It waits until the
  // instance has the request, which makes sure that an exchange under way is cancelled and not one
  // that has yet to start.
  std::thread canceller([this] {
    instance_.waitForRequests(1);
    stop_.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = run("list_sites", nullptr);
  // The join comes before the `ASSERT`, which can return early: destroying a thread that is still
  // joinable ends the whole program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("context canceled"), std::string::npos) << r.error().message;
}

// A completion that throws, on the client's loop thread, must still leave its
// request answered exactly once, and the loop serving the exchanges after it.
class ThrowingCompletion : public mcp::testing_session::SessionTest {
 protected:
  ThrowingCompletion() : client_(client::NewClient(instance_.url(), catalogue_test::kKey)) {
    using mcp::testing_session::EmptyInput;
    using mcp::testing_session::emptyRecord;
    // Each tool sends one exchange; its completion replies (or not) and then
    // throws (or not).
    auto add = [this](const char* name, bool replies, bool throws) {
      // Each tool captures its own shared pointer to the client, so the client lives as long as
      // any registered tool can still use it.
      srv_.addTool(
          name, "test", nullptr, emptyRecord,
          [cl = client_, replies, throws](const mcp::CallContext& ctx, const EmptyInput&, mcp::ToolReply reply) {
            // The reply object is moved into the completion, so nothing else here can answer the
            // request. If the completion throws before calling it, the reply is destroyed unused,
            // and the test below expects the session to send an internal error in its place.
            cl->Do(ctx.stop, "GET", "/v1/sites", nullptr, {}, {},
                   [reply = std::move(reply), replies, throws](Result<client::Response> r) mutable {
                     if (replies) reply(mcp::ToolResult{r ? client::Describe(*r) : r.error().message, !r});
                     if (throws) throw std::runtime_error("completion failed");
                   });
          });
    };
    add("throw_before_reply", false, true);
    add("throw_after_reply", true, true);
    add("fetch", true, false);
  }

  // `instance_` must stay declared before `client_`: members are initialised in this order, and
  // the constructor reads the instance's URL to make the client.
  testing_support::FakeInstance instance_;
  std::shared_ptr<client::Client> client_;
  mcp::Server srv_{mcp::Implementation{"test", "v0"}, "test instructions"};
};

TEST_F(ThrowingCompletion, RequestAnsweredOnceAndTheLoopGoesOn) {
  using mcp::testing_session::call;
  using mcp::testing_session::pingAnswer;
  using mcp::testing_session::request;
  instance_.respond([](const Recorded&) { return catalogue_test::answer(200, R"({"sites":[]})"); });
  // Both tails begin right after the id, because the id changes from row to row. `lost` is
  // expected when the completion throws before replying, and `fetched` whenever the reply was
  // made, even if a throw followed.
  const std::string lost =
      R"(,"error":{"code":-32603,"message":"internal error: the request ended without an answer"}})";
  const std::string fetched = R"(,"result":{"content":[{"type":"text","text":"{\"sites\":[]}"}]}})";
  struct Case {
    const char* tool;
    std::string answerTail;  // the answer after {"jsonrpc":"2.0","id":N
  };
  // The order of the rows matters. A throwing tool is followed by others in the same session, so a
  // loop that had died would leave the later rows without an answer.
  const Case cases[] = {
      {"throw_before_reply", lost}, {"throw_after_reply", fetched},
      {"fetch", fetched},           {"throw_before_reply", lost},  // the loop still serves after a throw
      {"fetch", fetched},
  };
  mcp::testing_session::SessionRun s(srv_);
  handshake(s);
  // Each row uses two ids, one for the call and one for its ping: 10 and 11, then 12 and 13. An
  // answer that came late or twice would show the wrong id.
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " id " + std::to_string(id));
    s.sendLine(call(id, c.tool, "{}"));
    EXPECT_EQ(s.readLine().value_or("<no answer>"), R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + c.answerTail);
    // A second answer to the call would come before the ping's.
    s.sendLine(request(id + 1, "ping"));
    EXPECT_EQ(s.readLine().value_or("<no answer>"), pingAnswer(id + 1));
    id += 2;
  }
  // Closing the input ends the session, after which any remaining output can be read. An extra
  // answer to the last row would turn up there.
  s.closeInput();
  EXPECT_TRUE(s.result());
  EXPECT_EQ(s.restOfOutput(), "");
}

}  // namespace
}  // namespace dorivane::server
