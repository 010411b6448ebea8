// Framing of the session input (FrameReader over a pipe) and the decoding of
// JSON-RPC messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "json/parse.h"
#include "mcp/reader.h"

namespace dorivane::mcp {
namespace {

using namespace std::chrono_literals;

// Writes to a pipe whose reader has stopped must fail, not end the test.
const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  // False when the reader has gone away.
  bool write(std::string_view s) const {
    while (!s.empty()) {
      auto n = ::write(w, s.data(), s.size());
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void closeRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// The next frame, waiting (as the session's loop does) whenever the reader
// asks for more input.
dorivane::Result<FrameReader::Frame> nextFrame(FrameReader& reader, int fd) {
  for (;;) {
    auto f = reader.next();
    if (!f || f->event != FrameReader::Event::NeedInput) return f;
    pollfd in{fd, POLLIN, 0};
    while (::poll(&in, 1, -1) < 0) {
    }
    reader.readable();
  }
}

// Reads everything from `input` (written whole, then end of input): the
// values compactly serialized, then "END" or "ERROR: <message>".
std::vector<std::string> readAll(const std::string& input) {
  Pipe p;
  std::thread writer([&] {
    p.write(input);
    p.closeWrite();
  });
  FrameReader reader(p.r);
  std::vector<std::string> out;
  for (;;) {
    auto f = nextFrame(reader, p.r);
    if (!f) {
      out.push_back("ERROR: " + f.error().message);
      break;
    }
    if (f->event == FrameReader::Event::End) {
      out.push_back("END");
      break;
    }
    out.push_back(boost::json::serialize(f->value));
  }
  p.closeRead();  // a writer still blocked on the rest of the input gets EPIPE
  writer.join();
  return out;
}

struct FramingCase {
  const char* name;
  std::string input;
  std::vector<std::string> expected;
};

TEST(SessionReader, Framing) {
  const std::string trailing = "ERROR: invalid trailing data at the end of stream";
  const std::vector<FramingCase> cases = {
      {"one per line", "{\"a\":1}\n{\"b\":2}\n", {R"({"a":1})", R"({"b":2})", "END"}},
      {"blank between two on one line", "{\"a\":1} {\"b\":2}\n", {trailing}},
      {"tab after a value", "{\"a\":1}\t\n", {trailing}},
      {"crlf", "{\"a\":1}\r\n{\"b\":2}\r\n", {R"({"a":1})", R"({"b":2})", "END"}},
      {"bare carriage returns", "{\"a\":1}\r{\"b\":2}\r", {R"({"a":1})", R"({"b":2})", "END"}},
      {"last without line feed", "{\"a\":1}\n{\"b\":2}", {R"({"a":1})", R"({"b":2})", "END"}},
      {"white space before and inside", " \n\t\r\n{\"a\":\n [1,\n2]\n}\n\n\n", {R"({"a":[1,2]})", "END"}},
      {"adjacent values", "{\"a\":1}{\"b\":2}\n", {trailing}},
      {"stray closing bracket", "{\"a\":1}}\n", {trailing}},
      {"brackets inside strings", "{\"a\":\"}]{[\",\"b\":\"\\\"}\"}\n", {R"({"a":"}]{[","b":"\"}"})", "END"}},
      {"escaped backslash before quote", "{\"a\":\"x\\\\\"}\n", {R"({"a":"x\\"})", "END"}},
      {"batch array", "[{\"a\":1},{\"b\":2}]\n", {R"([{"a":1},{"b":2}])", "END"}},
      {"empty input", "", {"END"}},
      {"only white space", " \n\r\n\t", {"END"}},
      {"ends inside a message", "{\"a\":", {"ERROR: unexpected EOF inside a JSON-RPC message"}},
      {"ends inside a string", "{\"a\":\"abc", {"ERROR: unexpected EOF inside a JSON-RPC message"}},
      {"ends inside an escape", "{\"a\":\"\\u12", {"ERROR: unexpected EOF inside a JSON-RPC message"}},
      {"served, then ends inside the next",
       "{\"a\":1}\n{",
       {R"({"a":1})", "ERROR: unexpected EOF inside a JSON-RPC message"}},
      {"not JSON", "hello\n", {"ERROR: invalid JSON input: invalid character 'h' looking for beginning of value"}},
      {"control byte",
       std::string("\x01\n"),
       {"ERROR: invalid JSON input: invalid character '\\x01' looking for beginning of value"}},
      {"a number", "42\n", {"ERROR: invalid message: a JSON-RPC message must be a JSON object or array"}},
      {"a string", "\"x\"\n", {"ERROR: invalid message: a JSON-RPC message must be a JSON object or array"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.input), c.expected);
  }
}

TEST(SessionReader, SyntaxErrorsEndTheStream) {
  for (std::string input :
       {"{\"a\":tru}\n", "{\"a\" 1}\n", "[1,]\n", "{\"a\":1]\n", "{\"a\":\"\\q\"}\n", "{\"a\":\"x\ny\"}\n"}) {
    SCOPED_TRACE(input);
    auto out = readAll(input);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].starts_with("ERROR: invalid JSON input: ")) << out[0];
  }
}

TEST(SessionReader, TextRepairs) {
  struct Case {
    std::string input;
    std::string text;  // the value of "a"
  };
  const std::vector<Case> cases = {
      {R"({"a":"\ud800"})", "\xEF\xBF\xBD"},
      {R"({"a":"x\udc00y"})", "x\xEF\xBF\xBDy"},
      {R"({"a":"\ud800\u0041"})",
       "\xEF\xBF\xBD"
       "A"},
      {R"({"a":"\ud800\ud800\udc00"})", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"({"a":"\ud800\n"})", "\xEF\xBF\xBD\n"},
      {R"({"a":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"a":"\\ud800"})", "\\ud800"},
      {"{\"a\":\"\xff\"}", "\xEF\xBF\xBD"},
      {"{\"a\":\"ok \xC3\xA9 \xC3\"}", "ok \xC3\xA9 \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Pipe p;
    p.write(c.input + "\n");
    p.closeWrite();
    FrameReader reader(p.r);
    auto f = nextFrame(reader, p.r);
    ASSERT_TRUE(f) << f.error().message;
    ASSERT_EQ(f->event, FrameReader::Event::Value);
    EXPECT_EQ(std::string(f->value.at("a").as_string()), c.text);
  }
  // Member names are repaired too, nested ones included.
  Pipe p;
  p.write("{\"k\xfe\":{\"\xff\":[\"\xfe\"]}}\n");
  p.closeWrite();
  FrameReader reader(p.r);
  auto f = nextFrame(reader, p.r);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(boost::json::serialize(f->value), "{\"k\xEF\xBF\xBD\":{\"\xEF\xBF\xBD\":[\"\xEF\xBF\xBD\"]}}");
}

// Reads one value written in two pieces, the first k bytes, then (a moment
// later, so that they arrive in two reads) the rest and a line feed.
dorivane::Result<FrameReader::Frame> readSplit(const std::string& msg, std::size_t k) {
  Pipe p;
  std::thread writer([&] {
    p.write(msg.substr(0, k));
    std::this_thread::sleep_for(1ms);
    p.write(msg.substr(k) + "\n");
    p.closeWrite();
  });
  FrameReader reader(p.r);
  auto f = nextFrame(reader, p.r);
  writer.join();
  return f;
}

// A value split at every byte across two reads reads the same as in one piece
// (escapes cut in the middle included).
TEST(SessionReader, SplitAnywhere) {
  const std::string msg = R"({"a":"\ud83d\ude00 \ud800 x\"y","b":[{"c":"]"}]})";
  const std::string expected = boost::json::serialize(boost::json::value{
      {"a", "\xF0\x9F\x98\x80 \xEF\xBF\xBD x\"y"}, {"b", boost::json::array{boost::json::object{{"c", "]"}}}}});
  for (std::size_t k = 1; k < msg.size(); ++k) {
    SCOPED_TRACE(k);
    auto f = readSplit(msg, k);
    ASSERT_TRUE(f) << f.error().message;
    ASSERT_EQ(f->event, FrameReader::Event::Value);
    EXPECT_EQ(boost::json::serialize(f->value), expected);
  }
}

// A byte outside UTF-8 is repaired wherever the reads cut the value, also
// when it comes in the last read, after a first that was all ASCII, and in a
// member name.
TEST(SessionReader, RepairsBytesOfAnyRead) {
  const std::string msg = "{\"a\":\"plain\",\"b\":[\"x\xff\"],\"c\xfe\":1}";
  const std::string expected = "{\"a\":\"plain\",\"b\":[\"x\xEF\xBF\xBD\"],\"c\xEF\xBF\xBD\":1}";
  for (std::size_t k = 1; k < msg.size(); ++k) {
    SCOPED_TRACE(k);
    auto f = readSplit(msg, k);
    ASSERT_TRUE(f) << f.error().message;
    ASSERT_EQ(f->event, FrameReader::Event::Value);
    EXPECT_EQ(boost::json::serialize(f->value), expected);
  }
}

// Numbers with fractions or exponents come out as the correctly rounded
// double, also when the number is split across reads (Boost's own reader
// misrounds some of these in the last place).
TEST(SessionReader, DecimalNumbersAreExact) {
  const char* texts[] = {"1.3927926388013963e-143", "0.1",  "2.2250738585072014e-308",
                         "9007199254740993.0",      "1e23", "8.98846567431158e307",
                         "0.30000000000000004"};
  for (const char* t : texts) {
    const std::string msg = std::string(R"({"v":)") + t + "}";
    for (std::size_t k : {msg.size() - 3, msg.size() - 1}) {
      SCOPED_TRACE(std::string(t) + " split at " + std::to_string(k));
      auto f = readSplit(msg, k);
      ASSERT_TRUE(f) << f.error().message;
      ASSERT_EQ(f->event, FrameReader::Event::Value);
      EXPECT_EQ(f->value.at("v").as_double(), std::strtod(t, nullptr));
    }
  }
}

// A complete value is returned without another read for the byte after it.
TEST(SessionReader, ValueWithoutLineFeedIsNotHeldBack) {
  Pipe p;
  p.write(R"({"a":1})");
  FrameReader reader(p.r);
  reader.readable();
  auto f = reader.next();
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_EQ(f->event, FrameReader::Event::Value);
  EXPECT_EQ(boost::json::serialize(f->value), R"({"a":1})");
}

// The reader reads only when told the input is readable, once each time, and
// keeps a partial value across the reads.
TEST(SessionReader, ReadsOnlyWhenToldAndKeepsThePartialValue) {
  Pipe p;
  p.write(R"({"a":)");
  FrameReader reader(p.r);
  auto f = reader.next();
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->event, FrameReader::Event::NeedInput);  // not told yet: nothing read
  reader.readable();
  f = reader.next();
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->event, FrameReader::Event::NeedInput);  // the one read is used, the value incomplete
  p.write("1}\n");
  f = reader.next();
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->event, FrameReader::Event::NeedInput);  // the new bytes wait for the next readable()
  reader.readable();
  f = reader.next();
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_EQ(f->event, FrameReader::Event::Value);
  EXPECT_EQ(boost::json::serialize(f->value), R"({"a":1})");
}

// A message of `size` bytes: {"a":"xxx...x"}
std::string messageOfSize(std::size_t size) {
  const std::string head = R"({"a":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(SessionReader, SizeLimit) {
  {
    auto out = readAll(messageOfSize(kMaxMessageBytes) + "\n");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].size(), kMaxMessageBytes);
    EXPECT_EQ(out[1], "END");
  }
  {
    auto out = readAll(messageOfSize(kMaxMessageBytes + 1) + "\n");
    EXPECT_EQ(out,
              std::vector<std::string>{"ERROR: inbound JSON-RPC frame exceeded the configured maximum line length"});
  }
  // Leading white space does not count toward the message.
  {
    auto out = readAll(std::string(1000, '\n') + messageOfSize(kMaxMessageBytes) + "\n");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], "END");
  }
}

TEST(SessionReader, NestingLimit) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']') + "\n"; };
  auto ok = readAll(nested(1000));
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[1], "END");
  const std::string tooDeep = "ERROR: invalid JSON input: nesting exceeds the maximum depth of 1000";
  EXPECT_EQ(readAll(nested(1001)), std::vector<std::string>{tooDeep});
  EXPECT_EQ(readAll(std::string(1000000, '[')), std::vector<std::string>{tooDeep});
  EXPECT_EQ(readAll(nested(1000000)), std::vector<std::string>{tooDeep});
}

TEST(SessionReader, ErrorIsFinal) {
  Pipe p;
  p.write("{\"a\":1} x\n{\"b\":2}\n");
  p.closeWrite();
  FrameReader reader(p.r);
  auto f = nextFrame(reader, p.r);
  ASSERT_FALSE(f);
  auto g = nextFrame(reader, p.r);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, f.error().message);
}

boost::json::value parsed(std::string_view s) { return boost::json::parse(s); }

TEST(SessionDecode, Requests) {
  struct Case {
    const char* text;
    bool hasId;
    std::string id;  // serialized
    bool hasParams;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true, "1", false},
      {R"({"jsonrpc":"2.0","id":1.9,"method":"ping"})", true, "1", false},
      {R"({"jsonrpc":"2.0","id":-1.9,"method":"ping"})", true, "-1", false},
      {R"({"jsonrpc":"2.0","id":2e0,"method":"ping"})", true, "2", false},
      {R"({"jsonrpc":"2.0","id":1e300,"method":"ping"})", true, "1e300", false},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})", true, "18446744073709551615", false},
      {R"({"jsonrpc":"2.0","id":"7","method":"ping"})", true, R"("7")", false},
      {R"({"jsonrpc":"2.0","id":"","method":"ping"})", true, R"("")", false},
      {R"({"jsonrpc":"2.0","id":null,"method":"x","params":null})", false, "", true},
      {R"({"jsonrpc":"2.0","method":"x","params":{"a":1}})", false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json::IdTexts ids;
    auto v = json::parse(c.text, &ids);
    ASSERT_TRUE(v);
    auto d = decodeMessage(std::move(*v), &ids);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_FALSE(d->isResponse);
    EXPECT_EQ(d->message.hasId, c.hasId);
    if (c.hasId) {
      std::string written;
      d->message.id.appendJSON(written);
      EXPECT_EQ(written, c.id);
    }
    EXPECT_EQ(d->message.hasParams, c.hasParams);
  }
  auto d = decodeMessage(parsed(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"x"}})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->message.method, "tools/call");
  EXPECT_EQ(boost::json::serialize(d->message.params), R"({"name":"x"})");
}

TEST(SessionDecode, ResponsesAndFaults) {
  auto r = decodeMessage(parsed(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->isResponse);
  r = decodeMessage(parsed(R"({"jsonrpc":"2.0","id":"a","method":"","error":{"code":1,"message":"m"}})"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->isResponse);

  struct Case {
    const char* text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", R"(invalid message version tag "1.0"; expected "2.0")"},
      {R"({"id":1,"method":"ping"})", R"(invalid message version tag ""; expected "2.0")"},
      {R"({"jsonrpc":2.0,"id":1,"method":"ping"})", R"(invalid message version tag "2E0"; expected "2.0")"},
      {R"({"jsonrpc":"2.0 ","id":1,"method":"ping"})", R"(invalid message version tag "2.0 "; expected "2.0")"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", "parse error: invalid id type boolean"},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", "parse error: invalid id type object"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", "parse error: invalid id type array"},
      {R"({"jsonrpc":"2.0","result":{}})", "invalid request"},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", "invalid request"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", "invalid message: \"method\" must be a string, not number"},
      {R"(5)", "invalid message: a JSON-RPC message must be a JSON object, not number"},
      {R"([])", "invalid message: a JSON-RPC message must be a JSON object, not array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = decodeMessage(parsed(c.text));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, c.error);
  }
}

// The id of a request as its answer writes it, and the key the session's
// tables know it by.
struct IdCase {
  std::string id;       // the JSON text of the id
  std::string written;  // the answer's "id"
};

RequestId readId(const std::string& message, std::size_t place = 0) {
  json::IdTexts ids;
  auto v = json::parse(message, &ids);
  EXPECT_TRUE(v) << message;
  if (!v) return {};
  boost::json::value one = v->is_array() ? v->get_array().at(place) : *v;
  auto d = decodeMessage(std::move(one), &ids, place);
  EXPECT_TRUE(d) << message;
  return d ? d->message.id : RequestId{};
}

std::string written(const RequestId& id) {
  std::string out;
  id.appendJSON(out);
  return out;
}

std::string request(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"; }

TEST(SessionDecode, IdsAreAnsweredExactly) {
  const std::string tenThousandDigits = "9" + std::string(9999, '1');
  const std::vector<IdCase> cases = {
      // Inside the int64 range: the integer, a fraction cut off, computed on
      // the text (a double would round the last two).
      {"7", "7"},
      {"7.0", "7"},
      {"7e0", "7"},
      {"-0.5", "0"},
      {"0.5e1", "5"},
      {"12e-1", "1"},
      {"1e-400", "0"},
      {"1e18", "1000000000000000000"},
      {"9007199254740993.5", "9007199254740993"},
      {"9223372036854775807.9", "9223372036854775807"},
      {"-9223372036854775808.5", "-9223372036854775808"},
      {"123456789012345678901234567890e-20", "1234567890"},
      // Beyond it: the text exactly as the request wrote it.
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"18446744073709551616", "18446744073709551616"},
      {"1e308", "1e308"},
      {"1E+308", "1E+308"},
      {"1e400", "1e400"},
      {"-1.5e400", "-1.5e400"},
      {"1e999999999", "1e999999999"},
      {tenThousandDigits, tenThousandDigits},
      {R"("7")", R"("7")"},
      {R"("a\"b")", R"("a\"b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 40));
    EXPECT_EQ(written(readId(request(c.id))), c.written);
    // The same inside a batch, at the place of each message.
    const std::string batch = "[" + request("1") + "," + request(c.id) + "]";
    EXPECT_EQ(written(readId(batch, 1)), c.written);
    EXPECT_EQ(written(readId(batch, 0)), "1");
  }
}

TEST(SessionDecode, IdKeysTellRequestsApart) {
  const std::string big = "1" + std::string(400, '0');
  // Equal numbers are one request however they are written; anything else is
  // another.
  const std::vector<std::vector<std::string>> same = {
      {"7", "7.0", "7.9", "70e-1"},
      {"1e308", "1.0e308", "10e307", "1" + std::string(308, '0'), "1.00e308"},
      {"9223372036854775808", "9223372036854775808.5", "9.223372036854775808e18"},
      {big, "1e400"},
  };
  std::vector<std::string> keys;
  for (const auto& group : same) {
    const std::string key = readId(request(group[0])).key();
    for (const auto& id : group) EXPECT_EQ(readId(request(id)).key(), key) << id;
    keys.push_back(key);
  }
  for (const char* other : {"1e307", "1.0000000000000001e308", "9223372036854775809", R"("7")", R"("1e308")", "8"})
    keys.push_back(readId(request(other)).key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << "two requests share a key";
}

// A duplicate "id" member: the last one counts, its text with it.
TEST(SessionDecode, LastIdMemberCounts) {
  EXPECT_EQ(written(readId(R"({"jsonrpc":"2.0","id":1e400,"id":5,"method":"ping"})")), "5");
  EXPECT_EQ(written(readId(R"({"jsonrpc":"2.0","id":5,"id":1e400,"method":"ping"})")), "1e400");
  EXPECT_EQ(written(readId(R"({"jsonrpc":"2.0","id":2e400,"id":"x","id":1e400,"method":"ping"})")), "1e400");
  // Only the message's own id: an "id" deeper inside is not one.
  EXPECT_EQ(written(readId(R"({"jsonrpc":"2.0","params":{"id":3e400,"a":[{"id":4e400}]},"id":1e300,"method":"x"})")),
            "1e300");
}

// notifications/cancelled names its request by the same exact id.
TEST(SessionDecode, CancelledNamesTheExactId) {
  auto cancels = [](const std::string& message, std::size_t place = 0) -> std::string {
    json::IdTexts ids;
    auto v = json::parse(message, &ids);
    EXPECT_TRUE(v) << message;
    boost::json::value one = v->is_array() ? v->get_array().at(place) : *v;
    auto d = decodeMessage(std::move(one), &ids, place);
    EXPECT_TRUE(d) << message;
    return d && d->cancels ? written(*d->cancels) : "<none>";
  };
  auto note = [](const std::string& params) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":)" + params + "}";
  };
  EXPECT_EQ(cancels(note(R"({"requestId":1e308})")), "1e308");
  EXPECT_EQ(cancels(note(R"({"requestId":7.5})")), "7");
  EXPECT_EQ(cancels(note(R"({"requestId":"a"})")), R"("a")");
  EXPECT_EQ(cancels(note(R"({"requestId":true})")), "<none>");
  EXPECT_EQ(cancels(note(R"({"reason":"x"})")), "<none>");
  EXPECT_EQ(cancels(note(R"({"requestId":2e400,"requestId":1e400})")), "1e400");
  // A later params member replaces the earlier one, requestId and all.
  EXPECT_EQ(cancels(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1e400},)"
                    R"("params":{"requestId":9}})"),
            "9");
  EXPECT_EQ(cancels("[" + request("1") + "," + note(R"({"requestId":3e400})") + "]", 1), "3e400");
  EXPECT_EQ(cancels(R"({"jsonrpc":"2.0","method":"ping","params":{"requestId":1e400}})"), "<none>");
}

}  // namespace
}  // namespace dorivane::mcp
