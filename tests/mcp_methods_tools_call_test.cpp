// tools/call: every outcome the client can see, from unreadable params to the
// handler's own result, with the exact wire texts; results that come later
// from another thread; the request's cancellation reaching the handler.
#include <chrono>
#include <thread>

#include "mcp_methods_harness.h"

namespace dorivane::mcp::testing {
namespace {

std::string okResult(std::string_view escapedText) {
  return std::string(R"({"content":[{"type":"text","text":")") + std::string(escapedText) + R"("}]})";
}
// For failures reported inside a normal result. Failures of the request itself, such as an unknown
// tool, come back as "error {...}" with a code and do not use this helper.
std::string errorResult(std::string_view escapedText) {
  return std::string(R"({"content":[{"type":"text","text":")") + std::string(escapedText) + R"("}],"isError":true})";
}

TEST(MethodsToolsCall, FailureTable) {
  struct Case {
    // The whole request rather than only its params, because the first two rows differ in whether
    // params are absent or null. Those two get different messages: only the null one carries the
    // "handling 'tools/call'" prefix.
    std::string msg;
    // The point of failure decides the form. Params that do not decode and names that match no
    // tool are request errors with a code. Once the tool is found, arguments that fail its schema
    // give a result with isError, so the caller can read what to correct. Absent and null
    // arguments are checked like {}, which is why both report the missing id.
    std::string want;
    bool runs = false;  // the handler is reached
  } cases[] = {
      {req("tools/call"), R"(error {"code":-32600,"message":"invalid request: missing required \"params\""})"},
      {req("tools/call", "null"),
       R"(error {"code":-32600,"message":"handling 'tools/call': invalid request: missing required \"params\""})"},
      {req("tools/call", R"({"name":7})"),
       R"(error {"code":-32602,"message":"handling 'tools/call': invalid params: unmarshaling {\"name\":7} into CallToolParams: field \"name\": cannot unmarshal number into a string"})"},
      {req("tools/call", R"("get_article")"),
       R"(error {"code":-32602,"message":"handling 'tools/call': invalid params: unmarshaling \"get_article\" into CallToolParams: cannot unmarshal string into an object"})"},
      {req("tools/call", R"({"name":"Get_article","arguments":{"id":1}})"),
       R"(error {"code":-32602,"message":"unknown tool \"Get_article\""})"},
      {req("tools/call", R"({"arguments":{"id":1}})"), R"(error {"code":-32602,"message":"unknown tool \"\""})"},
      {req("tools/call", R"({"name":"get_article","arguments":[1]})"),
       errorResult(R"(validating \"arguments\": unmarshaling arguments: cannot unmarshal array into an object)")},
      {req("tools/call", R"({"name":"get_article","arguments":"x"})"),
       errorResult(R"(validating \"arguments\": unmarshaling arguments: cannot unmarshal string into an object)")},
      {req("tools/call", R"({"name":"get_article","arguments":{}})"),
       errorResult(R"(validating \"arguments\": validating root: required: missing properties: [\"id\"])")},
      {req("tools/call", R"({"name":"get_article"})"),
       errorResult(R"(validating \"arguments\": validating root: required: missing properties: [\"id\"])")},
      {req("tools/call", R"({"name":"get_article","arguments":null})"),
       errorResult(R"(validating \"arguments\": validating root: required: missing properties: [\"id\"])")},
      {req("tools/call", R"({"name":"get_article","arguments":{"ID":7}})"),
       errorResult(R"(validating \"arguments\": validating root: unexpected additional properties [\"ID\"])")},
      {req("tools/call", R"({"name":"get_article","arguments":{"id":"7"}})"),
       errorResult(
           R"(validating \"arguments\": validating root: validating /properties/id: type: 7 has type \"string\", want \"integer\")")},
      {req("tools/call", R"({"name":"get_article","arguments":{"id":7.5}})"),
       errorResult(
           R"(validating \"arguments\": validating root: validating /properties/id: type: 7.5 has type \"number\", want \"integer\")")},
      {req("tools/call", R"({"name":"broken_tool","arguments":{"tags":["a"]}})"),
       errorResult(
           R"(validating \"arguments\": validating root: validating /properties/tags: validating /properties/tags/items: type: a has type \"string\", want \"integer\")")},
      // The handler's own error: a result with the flag; its text HTML-safe.
      {req("tools/call", R"({"name":"broken_tool","arguments":{"tags":[1]}})"),
       errorResult(R"(transport failed: \u003ctimeout\u003e \u0026 more)"), false},
      // The instance refused: the handler's result, flag as it set it.
      {req("tools/call", R"({"name":"delete_media","arguments":{"id":3}})"), errorResult("HTTP 404: media 3 not found"),
       false},
      {req("tools/call", R"({"name":"get_article","arguments":{"id":7},"_meta":{"progressToken":1}})"),
       okResult("article 7"), true},
      {req("tools/call", R"({"name":"get_article","arguments":{"id":7.0}})"), okResult("article 7"), true},
      {req("tools/call", R"({"name":"list_authors"})"), okResult(R"(\u003cauthors\u003e \u0026 \"friends\")"), true},
  };
  // A new harness for each row, because the run count is compared with exactly 0 or 1.
  for (const auto& c : cases) {
    Harness h;
    h.initialize();
    EXPECT_EQ(h.call(c.msg), c.want) << c.msg;
    // The record of handler runs is shared state, so the lock is held while it is read.
    std::lock_guard lock(h.seen->mu);
    EXPECT_EQ(h.seen->toolRuns, c.runs ? 1 : 0) << c.msg;
  }
}

TEST(MethodsToolsCall, IntegerOutOfRangeIsTheDecoderMessageAlone) {
  Harness h;
  h.initialize();
  // 1e19 has no fractional part, so the schema check takes it as an integer. It is above the
  // largest signed 64-bit value, about 9.22e18, so the decoding into the input record is what
  // refuses it.
  auto text = h.call(req("tools/call", R"({"name":"get_article","arguments":{"id":1e19}})"));
  auto v = boost::json::parse(text).as_object();
  EXPECT_EQ(v.at("isError"), true);
  std::string message(v.at("content").as_array().at(0).at("text").as_string());
  // The exact wording is left open. The test only asks for some text, without the "validating"
  // prefix that schema failures carry.
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.rfind("validating", 0), std::string::npos) << message;
  std::lock_guard lock(h.seen->mu);
  EXPECT_EQ(h.seen->toolRuns, 0);
}

TEST(MethodsToolsCall, RawArgumentsReachTheHandler) {
  struct Case {
    const char* params;
    // What the handler recorded about the arguments as they were sent. All three forms are
    // accepted for a tool without fields, yet the handler can still tell them apart.
    const char* kind;
  } cases[] = {
      {R"({"name":"list_authors"})", "absent"},
      {R"({"name":"list_authors","arguments":null})", "null"},
      {R"({"name":"list_authors","arguments":{}})", "object"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.initialize("2025-03-26");
    // Uses send rather than call because the test also looks at the mode: a tool call has to be
    // classed as concurrent.
    auto o = h.send(req("tools/call", c.params));
    EXPECT_EQ(o.mode, Mode::Concurrent);
    ASSERT_TRUE(o.answered());
    std::lock_guard lock(h.seen->mu);
    EXPECT_EQ(h.seen->argumentsKind, c.kind) << c.params;
  }
  Harness h;
  h.initialize("2025-03-26");
  // The id is 2^53 + 1, which a double cannot hold. It rounds to the even neighbour
  // 9007199254740992, and that is the value the handler is expected to see. The precision is lost
  // before the handler runs.
  h.call(req("tools/call", R"({"name":"get_article","arguments":{"id":9007199254740993}})"));
  std::lock_guard lock(h.seen->mu);
  EXPECT_EQ(h.seen->lastId, 9007199254740992);
  // The handler's context carries the version given to initialize above.
  EXPECT_EQ(h.seen->protocolVersion, "2025-03-26");
}

TEST(MethodsToolsCall, AnswersLaterFromAnotherThreadAndSeesCancellation) {
  Harness h(false);
  // Lives outside the handler, because the handler only starts the thread and returns. It has to
  // be joined before the end of the test: destroying a joinable std::thread terminates the
  // program.
  std::thread worker;
  h.server().addTool("slow", "waits until cancelled", nullptr, emptyRecord,
                     [&worker](const CallContext& ctx, const EmptyInput&, ToolReply reply) {
                       // The thread outlives the handler call, so it takes its own stop token and
                       // takes over the reply instead of holding references to the handler's
                       // parameters.
                       worker = std::thread([stop = ctx.stop, reply = std::move(reply)]() mutable {
                         // Five seconds is only a limit for a stop that never arrives. The tool
                         // would then answer "finished" and the last comparison would fail,
                         // instead of the join hanging.
                         auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                         while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
                           std::this_thread::sleep_for(std::chrono::milliseconds(5));
                         // An error passed to the reply becomes a result with isError and the
                         // error's text, just as it does for a handler that answers at once.
                         if (stop.stop_requested()) return reply(std::unexpected(Error("context canceled")));
                         reply(ToolResult{"finished", false});
                       });
                     });
  h.initialize();
  std::stop_source cancel;
  auto o = h.send(req("tools/call", R"({"name":"slow"})"), cancel.get_token());
  EXPECT_EQ(o.mode, Mode::Concurrent);
  // The handler has returned but its thread is still waiting, so no answer may exist yet. This and
  // the mode check are EXPECT and not ASSERT, because leaving the test here would skip the join.
  EXPECT_FALSE(o.answered());
  cancel.request_stop();
  // The reply is made on the worker thread. Joining first guarantees that it has been made before
  // the answer is looked at.
  worker.join();
  ASSERT_TRUE(o.answered());
  EXPECT_EQ(o.text(), errorResult("context canceled"));
}

TEST(MethodsToolsCall, LargeTextIsWrittenWhole) {
  Harness h(false);
  // 8,388,608 characters. The three that need escaping are put at the first, middle and last
  // position, so that both edges and a place deep inside the text are covered.
  std::string big(8 * 1024 * 1024, 'a');
  big[0] = '<';
  big[big.size() / 2] = '&';
  big.back() = '\n';
  h.server().addTool("big", "", nullptr, emptyRecord, [&big](const CallContext&, const EmptyInput&, ToolReply r) {
    r(ToolResult{big, false});
  });
  h.initialize();
  auto text = h.call(req("tools/call", R"({"name":"big"})"));
  // Three characters grow: "<" and "&" to six bytes, "\n" to two.
  EXPECT_EQ(text.size(), std::string(R"({"content":[{"type":"text","text":""}]})").size() + big.size() + 5 + 5 + 1);
  EXPECT_EQ(text.substr(0, 43), R"({"content":[{"type":"text","text":"\u003caa)");
  // The 9 characters are three letters, the two of \n and the four that close the JSON.
  EXPECT_EQ(text.substr(text.size() - 9), R"(aaa\n"}]})");
}

// A result whose text was escaped as it was made goes out as the same text
// given plainly would.
TEST(MethodsToolsCall, EscapedTextGoesOutAsThePlainTextWould) {
  // Mixes what the escaping has to handle: markup, quotes, a line break and a two-byte UTF-8
  // character that must go through unchanged.
  const std::string text = "HTTP 404: <none> & \"caf\xC3\xA9\"\n";
  for (bool isError : {false, true}) {
    SCOPED_TRACE(isError);
    Harness h(false);
    h.server().addTool("plain", "", nullptr, emptyRecord, [&](const CallContext&, const EmptyInput&, ToolReply r) {
      r(ToolResult{text, isError});
    });
    h.server().addTool("escaped", "", nullptr, emptyRecord, [&](const CallContext&, const EmptyInput&, ToolReply r) {
      EscapedText escaped;
      // Appending single bytes splits the two-byte character across two calls, so the result must
      // not depend on where the pieces are cut.
      for (char c : text) escaped.append(std::string_view(&c, 1));
      // The plain text stays empty and the escaped text goes in the third member, so the answer
      // can only come from the latter.
      r(ToolResult{{}, isError, std::move(escaped)});
    });
    h.initialize();
    const std::string plain = h.call(req("tools/call", R"({"name":"plain"})"));
    // The flag picks the helper, as both take the same escaped text. The literal is in three parts
    // because \xC3\xA9 would not be read as an escape inside a raw string.
    EXPECT_EQ(plain, (isError ? errorResult : okResult)(R"(HTTP 404: \u003cnone\u003e \u0026 \"caf)"
                                                        "\xC3\xA9"
                                                        R"(\"\n)"));
    // Comparing with the plain tool's answer checks the whole result, flag included, and not just
    // the text.
    EXPECT_EQ(h.call(req("tools/call", R"({"name":"escaped"})")), plain);
  }
}

}  // namespace
}  // namespace dorivane::mcp::testing
