// The session as the client sees it on its pipes: framing, ids, ignored
// responses, inputs that end the session, batches.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "mcp/reader.h"
#include "mcp_session_harness.h"

namespace dorivane::mcp::testing_session {
namespace {

using SessionServe = SessionTest;

// Input that is served completely, then ends: every output line, in order.
struct ServedCase {
  // Shown through SCOPED_TRACE, so a failed check inside the loop tells which case it belongs to.
  const char* name;
  // The raw bytes, line ends included, since the framing itself is under test.
  std::string input;
  // Lines are given without their line feed; the test adds one to each before comparing.
  std::vector<std::string> output;
};

// Each case gets a session of its own, so ids may repeat from case to case and one case cannot
// disturb the next.
TEST_F(SessionServe, FramingThatIsServed) {
  const std::string ping1 = request(1, "ping"), ping2 = request(2, "ping");
  const std::vector<ServedCase> cases = {
      {"two messages on separate lines", ping1 + "\n" + ping2 + "\n", {pingAnswer(1), pingAnswer(2)}},
      {"crlf line ends", ping1 + "\r\n" + ping2 + "\r\n", {pingAnswer(1), pingAnswer(2)}},
      {"a message spanning lines", "{\"jsonrpc\":\"2.0\",\n\"id\":1,\n\"method\":\"ping\"\n}\n", {pingAnswer(1)}},
      {"blank lines and white space before a message", "\n\n  \t" + ping1 + "\n", {pingAnswer(1)}},
      {"last message without line feed", ping1, {pingAnswer(1)}},
      {"fractional id is cut to an integer",
       R"({"jsonrpc":"2.0","id":7.9,"method":"ping"})"
       "\n",
       {pingAnswer(7)}},
      {"text id echoed as text",
       R"({"jsonrpc":"2.0","id":"a<&>\"b","method":"ping"})"
       "\n",
       {R"({"jsonrpc":"2.0","id":"a<&>\"b","result":{}})"}},
      {"responses are ignored",
       R"({"jsonrpc":"2.0","id":9,"result":{}})"
       "\n"
       R"({"jsonrpc":"2.0","id":8,"error":{"code":1,"message":"x"}})"
       "\n" +
           ping1 + "\n",
       {pingAnswer(1)}},
      {"a notification gets no answer",
       notification("notifications/initialized") + "\n" + ping1 + "\n",
       {pingAnswer(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRun s(*server_);
    s.send(c.input);
    s.closeInput();
    auto r = s.result();
    EXPECT_TRUE(r) << r.error().message;
    std::string expected;
    for (const auto& line : c.output) expected += line + "\n";
    // Comparing all the output as one string also catches extra lines. That is how the ignored
    // responses and the notification are checked: an answer to id 9 or 8 would stand beside the
    // one to ping 1.
    EXPECT_EQ(s.restOfOutput(), expected);
  }
}

// Input that ends the session with an error; nothing is written for it.
struct EndingCase {
  const char* name;
  std::string input;
  std::string error;  // empty: any error
};

// In the cases that begin with a valid ping, that ping gets no answer either: the fault is on its
// own line or in its own batch, and the whole of it is refused.
TEST_F(SessionServe, InputThatEndsTheSession) {
  const std::string ping1 = request(1, "ping"), ping2 = request(2, "ping");
  // The start of a ping whose text parameter is filled up with x. The closing quote and two braces
  // take 3 bytes, so a filler of kMaxMessageBytes + 1 - big.size() - 3 makes the message exactly
  // one byte longer than the limit, line feed not counted.
  const std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")";
  const std::vector<EndingCase> cases = {
      {"two messages on one line, separated by a blank", ping1 + " " + ping2 + "\n",
       "invalid trailing data at the end of stream"},
      {"trailing text after a message", ping1 + "x\n", "invalid trailing data at the end of stream"},
      {"message over 16 MiB", big + std::string(kMaxMessageBytes + 1 - big.size() - 3, 'x') + "\"}}\n",
       "inbound JSON-RPC frame exceeded the configured maximum line length"},
      {"1,000,000 nested arrays", std::string(1000000, '[') + std::string(1000000, ']') + "\n", ""},
      {"not JSON", "hello\n", ""},
      {"input ends inside a message", R"({"jsonrpc":"2.0","id":1,)", ""},
      {"wrong version tag",
       R"({"jsonrpc":"1.0","id":1,"method":"ping"})"
       "\n",
       R"(invalid message version tag "1.0"; expected "2.0")"},
      {"missing version tag",
       R"({"id":1,"method":"ping"})"
       "\n",
       R"(invalid message version tag ""; expected "2.0")"},
      {"id of the wrong type",
       R"({"jsonrpc":"2.0","id":true,"method":"ping"})"
       "\n",
       ""},
      {"response without id",
       R"({"jsonrpc":"2.0","result":{}})"
       "\n",
       "invalid request"},
      {"a JSON value that is no message", "[1]\n", ""},
      {"empty batch", "[]\n", "empty batch"},
      {"duplicate id in a batch", "[" + ping1 + "," + request(1, "ping") + "]\n", R"(duplicate message ID "1")"},
      {"duplicate text id in a batch",
       R"([{"jsonrpc":"2.0","id":"x","method":"ping"},{"jsonrpc":"2.0","id":"x","method":"ping"}])"
       "\n",
       R"(duplicate message ID "x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRun s(*server_);
    // Written from a second thread because the session may stop reading in the middle of a large
    // input. A send on this thread could then block before result() is ever reached.
    std::thread writer([&] {
      s.send(c.input);
      s.closeInput();
    });
    auto r = s.result();
    // Must come after result() and before join(): once the session has ended nobody reads the rest
    // of the input, and join() would wait for a send that is still blocked.
    s.abandonInput();
    writer.join();
    // Fatal because r.error() is read below. It leaves the test function at once, so it has to
    // stand after join(): destroying a thread that is still joinable terminates the program.
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(s.restOfOutput(), "");
  }
}

// Messages before the fault are served; the one with the fault is not.
TEST_F(SessionServe, MessagesBeforeAFaultAreServed) {
  SessionRun s(*server_);
  // The input stays open, so the fault alone must end the session. Request 2 is valid in itself,
  // but the text after it on the same line makes it part of the fault, and only request 1 is
  // answered.
  s.send(request(1, "ping") + "\n" + request(2, "ping") + " " + request(3, "ping") + "\n");
  auto r = s.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid trailing data at the end of stream");
  EXPECT_EQ(s.restOfOutput(), pingAnswer(1) + "\n");
}

TEST_F(SessionServe, ExactlySixteenMiBIsServed) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")";
  // The counterpart of the case that is one byte too long: head, filler and the 3 closing bytes
  // add up to kMaxMessageBytes exactly.
  const std::string msg = head + std::string(kMaxMessageBytes - head.size() - 3, 'x') + "\"}}";
  ASSERT_EQ(msg.size(), kMaxMessageBytes);
  SessionRun s(*server_);
  std::thread writer([&] {
    // The line feed is sent on top of the full 16 MiB, so this also shows that it does not count
    // towards the limit.
    s.send(msg + "\n");
    s.closeInput();
  });
  auto r = s.result();
  writer.join();
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(s.restOfOutput(), pingAnswer(1) + "\n");
}

TEST_F(SessionServe, InvalidUTF8InStringsIsReadAsReplacementCharacters) {
  SessionRun s(*server_);
  handshake(s);
  // Two kinds of bad bytes: 0xFF, which never occurs in UTF-8, and 0xC3, which opens a two-byte
  // sequence that the closing quote cuts short. That quote must still end the string. The literal
  // is split before b because b is a hexadecimal digit and would otherwise be read as part of the
  // \xff escape.
  s.sendLine(call(5, "echo",
                  "{\"text\":\"a\xff"
                  "b\xC3\"}"));
  auto a = s.readMessage();
  EXPECT_EQ(toolText(a),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // A lone surrogate escape is valid JSON and reads as U+FFFD too.
  s.sendLine(call(6, "echo", R"({"text":"x\udc00y"})"));
  EXPECT_EQ(toolText(s.readMessage()), "x\xEF\xBF\xBDy");
  s.closeInput();
  EXPECT_TRUE(s.result());
}

TEST_F(SessionServe, BatchBeforeInitializeIsAnsweredInOneLineInRequestOrder) {
  SessionRun s(*server_);
  s.sendLine("[" + request(1, "ping") + "," + notification("notifications/initialized") + "," + request(2, "ping") +
             "]");
  // Three messages went in but the array holds two answers, as the notification between the pings
  // leaves no entry.
  EXPECT_EQ(s.readLine(), "[" + pingAnswer(1) + "," + pingAnswer(2) + "]");
  // A batch of notifications only is not answered at all.
  s.sendLine("[" + notification("notifications/initialized") + "]");
  // Silence cannot be read, so a ping follows: had the batch of notifications been answered, its
  // line would come out first and the next readLine would not match.
  s.sendLine(request(3, "ping"));
  EXPECT_EQ(s.readLine(), pingAnswer(3));
  s.closeInput();
  EXPECT_TRUE(s.result());
  EXPECT_EQ(s.restOfOutput(), "");
}

// The answers wait for the slowest; their order is the order of the requests.
TEST_F(SessionServe, BatchAnswersKeepRequestOrderWhenTheFirstIsSlowest) {
  SessionRun s(*server_);
  handshake(s);
  // The first call takes 200 ms while the other two can finish at once, so answers put in order of
  // completion would have id 1 last.
  s.sendLine("[" + call(1, "wait", R"({"ms":200})") + "," + request(2, "ping") + "," + call(3, "wait", R"({"ms":0})") +
             "]");
  auto a = s.readMessage();
  ASSERT_TRUE(a.is_array()) << boost::json::serialize(a);
  ASSERT_EQ(a.as_array().size(), 3u);
  EXPECT_EQ(a.as_array()[0].at("id"), 1);
  EXPECT_EQ(toolText(a.as_array()[0]), "done");
  EXPECT_EQ(boost::json::serialize(a.as_array()[1]), pingAnswer(2));
  EXPECT_EQ(a.as_array()[2].at("id"), 3);
  s.closeInput();
  EXPECT_TRUE(s.result());
}

TEST_F(SessionServe, BatchIsRefusedFromProtocolVersion20250618) {
  const std::string batch = "[" + request(1, "ping") + "," + request(2, "ping") + "]";
  struct Case {
    std::string version;
    // When false, the batch must end the session with an error instead of being answered.
    bool accepted;
  };
  for (const auto& c :
       std::vector<Case>{{"2024-11-05", true}, {"2025-03-26", true}, {"2025-06-18", false}, {"2025-11-25", false}}) {
    SCOPED_TRACE(c.version);
    SessionRun s(*server_);
    handshake(s, c.version);
    s.sendLine(batch);
    if (c.accepted) {
      EXPECT_EQ(s.readLine(), "[" + pingAnswer(1) + "," + pingAnswer(2) + "]");
      s.closeInput();
      EXPECT_TRUE(s.result());
    } else {
      // The input is not closed on this branch; the refused batch has to end the session by
      // itself.
      auto r = s.result();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message,
                "JSON-RPC batching is not supported in 2025-06-18 and later (request version: " + c.version + ")");
    }
    EXPECT_EQ(s.restOfOutput(), "");
  }
}

TEST_F(SessionServe, IdHeldByAnEarlierUnansweredBatchEndsTheSession) {
  SessionRun s(*server_);
  handshake(s);
  // Waits 60 s, so the batch is still unanswered and holds id 5 when the next one arrives.
  s.sendLine("[" + call(5, "wait", R"({"ms":60000})") + "]");
  s.sendLine("[" + request(5, "ping") + "]");
  auto r = s.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, R"(duplicate message ID "5")");
  // The waiting call was cancelled by the end and its batch still answered.
  auto rest = s.restOfOutput();
  // Parsing takes exactly one JSON value, so a second output line, such as an answer to the
  // refused batch, would make it throw.
  auto v = boost::json::parse(rest);
  ASSERT_TRUE(v.is_array()) << rest;
  EXPECT_EQ(toolText(v.as_array()[0]), "cancelled");
}

// Once a batch has been answered its ids are free again.
TEST_F(SessionServe, AnsweredBatchReleasesItsIds) {
  SessionRun s(*server_);
  s.sendLine("[" + request(1, "ping") + "]");
  // Reading the answer before sending again is what the test rests on: until then id 1 may still
  // be held and the second batch would count as a duplicate.
  EXPECT_EQ(s.readLine(), "[" + pingAnswer(1) + "]");
  s.sendLine("[" + request(1, "ping") + "]");
  EXPECT_EQ(s.readLine(), "[" + pingAnswer(1) + "]");
  s.closeInput();
  EXPECT_TRUE(s.result());
}

TEST_F(SessionServe, ErrorEnvelope) {
  SessionRun s(*server_);
  // Before initialize: code 0 and a message with quotes, written with plain escaping.
  s.sendLine(request(4, "tools/list"));
  EXPECT_EQ(
      s.readLine(),
      R"({"jsonrpc":"2.0","id":4,"error":{"code":0,"message":"method \"tools/list\" is invalid during session initialization"}})");
  // An error with data carries it after the message.
  s.sendLine(request(
      5, "ping",
      R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01","io.modelcontextprotocol/clientCapabilities":{}}})"));
  auto a = s.readMessage();
  ASSERT_TRUE(a.is_object());
  const auto& e = a.at("error").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : e) keys.emplace_back(kv.key());
  // A parsed object keeps its members in the order of the text, so comparing the keys as a list
  // checks the order on the wire and that there are no others.
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "data"}));
  EXPECT_EQ(e.at("code"), -32022);
  s.closeInput();
  EXPECT_TRUE(s.result());
}

}  // namespace
}  // namespace dorivane::mcp::testing_session
