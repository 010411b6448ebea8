// The audit line: a table of traces and the exact lines they make; texts
// escaped as JSON and cut at the cap on a character's end; and, through the
// method layer with a pass-through key in the request's context, that neither
// the key nor the arguments nor the answer ever reach the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mcp_methods_harness.h"
#include "ops/audit.h"

namespace {

using dorivane::mcp::CallTrace;
using dorivane::ops::appendAuditLine;
using dorivane::ops::kAuditTextCap;
using namespace std::chrono_literals;

// 2027-01-03T02:40:00.123Z, plus a few microseconds the line does not show.
const auto kAt = std::chrono::sys_days(std::chrono::year(2027) / 1 / 3) + 2h + 40min + 123456us;

CallTrace call(std::string tool) {
  CallTrace t;
  t.method = "tools/call";
  t.id = "7";
  t.toolName = std::move(tool);
  return t;
}

std::string line(const CallTrace& t, std::string_view fallback = "user:alice",
                 std::chrono::system_clock::time_point at = kAt) {
  std::string out;
  appendAuditLine(out, t, fallback, at);
  return out;
}

TEST(AuditLine, Table) {
  struct Case {
    const char* name;
    CallTrace trace;
    std::string fallback;
    std::string want;
  };
  std::vector<Case> cases;
  {
    // Over standard input: the local user, the handshake's client, the
    // JSON-RPC id.
    CallTrace t = call("get_article");
    t.clientName = "claude-code";
    t.clientVersion = "2.1.0";
    t.readOnly = true;
    t.status = 200;
    t.duration = 12345us;
    cases.push_back({"stdio", t, "user:alice",
                     R"({"time":"2027-01-03T02:40:00.123Z","principal":"user:alice",)"
                     R"("client":{"name":"claude-code","version":"2.1.0"},"id":7,"tool":"get_article",)"
                     R"("readOnly":true,"deleting":false,"outcome":"ok","status":200,"durationMs":12.345})"});
  }
  {
    // Over HTTP: the trace's principal wins, the session, the request id
    // and the JSON-RPC id; no client member without a name or version.
    CallTrace t = call("delete_media");
    t.id = "\"a-1\"";
    t.principal = "key:0123456789abcdef";
    t.sessionId = "5f3c";
    t.requestId = "req-9";
    t.deleting = true;
    t.status = 404;
    t.outcome = CallTrace::Outcome::ToolError;
    t.duration = 1500ms;
    cases.push_back({"http session", t, "",
                     R"({"time":"2027-01-03T02:40:00.123Z","principal":"key:0123456789abcdef","session":"5f3c",)"
                     R"("request":"req-9","id":"a-1","tool":"delete_media","readOnly":false,"deleting":true,)"
                     R"("outcome":"tool_error","status":404,"durationMs":1500.000})"});
  }
  {
    // Refused before the instance was asked: no status; a text id as written;
    // a version alone.
    CallTrace t = call("no_such_tool");
    t.id = "\"abc\"";
    t.principal = "addr:127.0.0.1";
    t.clientVersion = "0.1";
    t.outcome = CallTrace::Outcome::Refused;
    t.errorCode = -32602;
    t.duration = 999ns;
    cases.push_back({"refused", t, "user:alice",
                     R"({"time":"2027-01-03T02:40:00.123Z","principal":"addr:127.0.0.1",)"
                     R"("client":{"version":"0.1"},"id":"abc","tool":"no_such_tool","readOnly":false,)"
                     R"("deleting":false,"outcome":"refused","durationMs":0.000})"});
  }
  {
    // Cancelled, with no principal at all (an HTTP trace has one; nothing is
    // made up).
    CallTrace t = call("list_articles");
    t.outcome = CallTrace::Outcome::Cancelled;
    t.readOnly = true;
    t.duration = 2ms + 7us;
    cases.push_back({"cancelled", t, "",
                     R"({"time":"2027-01-03T02:40:00.123Z","id":7,"tool":"list_articles","readOnly":true,)"
                     R"("deleting":false,"outcome":"cancelled","durationMs":2.007})"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line(c.trace, c.fallback), c.want + "\n");
  }
}

TEST(AuditLine, TimeIsUtcWithMillisecondsCutNotRounded) {
  struct Case {
    std::chrono::system_clock::time_point at;
    const char* want;
  };
  using std::chrono::sys_days;
  using std::chrono::year;
  const Case cases[] = {
      {sys_days(year(2028) / 2 / 29) + 23h + 59min + 59s + 999999us, "2028-02-29T23:59:59.999Z"},
      {sys_days(year(1970) / 1 / 1), "1970-01-01T00:00:00.000Z"},
      {sys_days(year(2027) / 12 / 31) + 9h + 5min + 7s + 40ms, "2027-12-31T09:05:07.040Z"},
  };
  for (const auto& c : cases) {
    const std::string l = line(call("t"), "", c.at);
    EXPECT_EQ(l.substr(0, 35), std::string(R"({"time":")") + c.want + "\",") << l;
  }
}

// Texts are written as the JSON writer spells them, whatever bytes they hold.
TEST(AuditLine, TextsAreEscaped) {
  CallTrace t = call("a\"b\\c\n\x01\xe2\x80\xa8<&>\xff");
  t.clientName = "name\twith\rcontrols";
  t.principal = "sub:o'neil \"x\"";
  const std::string l = line(t);
  EXPECT_NE(l.find(R"("tool":"a\"b\\c\n\u0001\u2028<&>\ufffd")"), std::string::npos) << l;
  EXPECT_NE(l.find(R"("client":{"name":"name\twith\rcontrols"})"), std::string::npos) << l;
  EXPECT_NE(l.find(R"("principal":"sub:o'neil \"x\"")"), std::string::npos) << l;
  const auto v = boost::json::parse(l);
  EXPECT_EQ(v.at("tool").as_string(), "a\"b\\c\n\x01\xe2\x80\xa8<&>\xef\xbf\xbd");
  // One line: the only line feed is the last byte.
  EXPECT_EQ(l.find('\n'), l.size() - 1);
}

// What a client sends is cut at the cap, never inside a character, so no
// client makes huge lines: the tool's name, the client's name and version, a
// text id, a number id (written as a text then).
TEST(AuditLine, ClientTextsAreCapped) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    const char* name;
    std::string text;
    std::string kept;
  };
  const Case texts[] = {
      {"ascii", std::string(1000, 'a'), std::string(kAuditTextCap, 'a')},
      {"at the cap", std::string(kAuditTextCap, 'b'), std::string(kAuditTextCap, 'b')},
      // The character that crosses the cap goes whole.
      {"character across the cap", std::string(kAuditTextCap - 1, 'c') + euro + "tail",
       std::string(kAuditTextCap - 1, 'c')},
      {"character ending at the cap", std::string(kAuditTextCap - 3, 'd') + euro + "tail",
       std::string(kAuditTextCap - 3, 'd') + euro},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.name);
    CallTrace t = call(c.text);
    t.clientName = c.text;
    t.clientVersion = c.text;
    t.id = '"' + c.text + '"';
    const auto v = boost::json::parse(line(t));
    EXPECT_EQ(v.at("tool").as_string(), c.kept);
    EXPECT_EQ(v.at("client").at("name").as_string(), c.kept);
    EXPECT_EQ(v.at("client").at("version").as_string(), c.kept);
    EXPECT_EQ(v.at("id").as_string(), c.kept);
  }
  // An id whose JSON text is long only through its escapes is cut on its
  // contents, and still reads as a text.
  CallTrace t = call("t");
  std::string escaped = "\"";
  for (int i = 0; i < 100; ++i) escaped += "\\u0001";
  escaped += '"';
  t.id = escaped;
  auto v = boost::json::parse(line(t));
  EXPECT_EQ(v.at("id").as_string(), std::string(100, '\x01'));
  // A number id beyond the cap is its digits, cut, as a text.
  t.id = std::string(400, '9');
  v = boost::json::parse(line(t));
  EXPECT_EQ(v.at("id").as_string(), std::string(kAuditTextCap, '9'));
  // The whole line stays bounded however long the texts were.
  t = call(std::string(100000, '\x01'));
  t.clientName = t.clientVersion = t.toolName;
  t.requestId = t.sessionId = t.principal = t.toolName;
  EXPECT_LT(line(t).size(), 6 * 6 * kAuditTextCap + 400);
}

TEST(AuditLine, LocalPrincipalNamesTheEffectiveUser) {
  const std::string p = dorivane::ops::localPrincipal();
  const std::string uid = std::to_string(::geteuid());
  // "user:NAME" when the user database knows it, else the number.
  if (p.starts_with("uid:"))
    EXPECT_EQ(p, "uid:" + uid);
  else
    EXPECT_TRUE(p.starts_with("user:") && p.size() > 5) << p;
}

// Through the method layer: a call in pass-through style (its key in the
// context), with arguments and answers that hold secrets, and other methods
// beside it. Only tools/call makes lines, and no line holds what the call
// carried.
TEST(AuditLine, NothingTheCallCarriesReachesTheLog) {
  namespace mt = dorivane::mcp::testing;
  const auto path = std::filesystem::path(::testing::TempDir()) / ("audit-secrets-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  auto log = dorivane::ops::AuditLog::open(path.string(), dorivane::ops::AuditMode::Stdio, "user:alice");
  ASSERT_TRUE(log.has_value()) << log.error().message;

  mt::Harness h;
  const std::string key = "sk-live-PASS-THROUGH-KEY-0042";
  h.server().addTool("echo_secret", "Echoes a secret.", nullptr, mt::tagsRecord,
                     [](const dorivane::mcp::CallContext&, const mt::TagsInput& in, dorivane::mcp::ToolReply reply) {
                       dorivane::mcp::ToolResult r{"the answer holds ANSWER-SECRET and " + in.Note.value_or(""), false};
                       r.status = 201;
                       reply(std::move(r));
                     });
  h.server().observe(log->get());
  h.initialize();
  auto send = [&](const std::string& text) {
    auto v = boost::json::parse(text);
    dorivane::mcp::Message m;
    m.hasId = true;
    dorivane::mcp::makeId(v.at("id"), nullptr, m.id);
    m.method = std::string(v.at("method").as_string());
    m.hasParams = true;
    m.params = v.at("params");
    dorivane::mcp::RequestContext ctx;
    ctx.apiKey = key;
    ctx.principal = "key:0123456789abcdef";
    auto slot = std::make_shared<mt::Slot>();
    h.methods().accept(
        h.state, std::move(m), std::move(ctx), [](std::string) {},
        [slot](dorivane::Result<std::string> r) { slot->fill(std::move(r)); });
    EXPECT_EQ(slot->calls, 1) << text;
  };
  send(mt::req("tools/call", R"({"name":"echo_secret","arguments":{"note":"ARGUMENT-SECRET"}})", "1"));
  send(mt::req("tools/call", R"({"name":"get_article","arguments":{"id":424242}})", "2"));
  send(mt::req("tools/list", "{}", "3"));
  send(mt::req("ping", "{}", "4"));
  log->reset();

  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  const auto first = boost::json::parse(lines[0]);
  EXPECT_EQ(first.at("tool"), "echo_secret");
  EXPECT_EQ(first.at("status"), 201);
  EXPECT_EQ(first.at("principal"), "key:0123456789abcdef");
  EXPECT_EQ(first.at("client").at("name"), "t");
  EXPECT_EQ(boost::json::parse(lines[1]).at("tool"), "get_article");
  for (const auto& l : lines)
    for (const std::string& secret : {key, std::string("ARGUMENT-SECRET"), std::string("ANSWER-SECRET"),
                                      std::string("424242"), std::string("arguments"), std::string("note")})
      EXPECT_EQ(l.find(secret), std::string::npos) << secret << " in " << l;
  std::filesystem::remove(path);
}

}  // namespace
