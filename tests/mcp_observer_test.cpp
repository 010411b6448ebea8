// What the method layer tells the operator's instruments: one trace per
// request with an id, started and finished once each, whatever became of
// the request (a result, a tool error, a refusal, a cancellation, or an
// answer dropped by its handler), with the tool's facts and the instance's
// status.
#include <mutex>
#include <vector>

#include "mcp_methods_harness.h"

namespace dorivane::mcp::testing {
namespace {

struct Recorder final : Observer {
  std::mutex mu;
  int starts = 0;
  std::vector<CallTrace> ends;
  void started(const CallTrace&) noexcept override {
    std::lock_guard lock(mu);
    ++starts;
  }
  void finished(const CallTrace& t) noexcept override {
    std::lock_guard lock(mu);
    ends.push_back(t);
  }
};

TEST(Observers, EveryRequestIsTracedOnceWithItsOutcome) {
  Harness h(false);
  Recorder rec;
  h.server().observe(&rec);
  auto readOnly = std::make_shared<ToolAnnotations>();
  readOnly->readOnlyHint = true;
  h.server().addTool("get_thing", "", readOnly, emptyRecord, [](const CallContext&, const EmptyInput&, ToolReply r) {
    ToolResult t{"ok", false};
    t.status = 200;
    r(std::move(t));
  });
  h.server().addTool("delete_thing", "", nullptr, emptyRecord, [](const CallContext&, const EmptyInput&, ToolReply r) {
    ToolResult t{"HTTP 404: gone", true};
    t.status = 404;
    r(std::move(t));
  });
  h.server().addTool("failing", "", nullptr, emptyRecord, [](const CallContext&, const EmptyInput&, ToolReply r) {
    r(std::unexpected(Error("transport failed")));
  });
  h.server().addTool("dropping", "", nullptr, emptyRecord,
                     [](const CallContext&, const EmptyInput&, ToolReply) {});  // never answers
  std::optional<ToolReply> held;
  h.server().addTool("waiting", "", nullptr, emptyRecord,
                     [&held](const CallContext&, const EmptyInput&, ToolReply r) { held = std::move(r); });
  h.initialize();
  {
    std::lock_guard lock(rec.mu);
    ASSERT_EQ(rec.ends.size(), 1u);
    EXPECT_EQ(rec.ends[0].method, "initialize");
    rec.ends.clear();
    rec.starts = 0;
  }

  struct Case {
    const char* label;
    std::string msg;
    CallTrace::Outcome outcome;
    int errorCode;
    const char* tool;
    bool readOnly, deleting;
    int status;
  };
  const Case cases[] = {
      {"a result", req("tools/call", R"({"name":"get_thing"})", "1"), CallTrace::Outcome::Ok, 0, "get_thing", true,
       false, 200},
      {"a tool error", req("tools/call", R"({"name":"delete_thing"})", "2"), CallTrace::Outcome::ToolError, 0,
       "delete_thing", false, true, 404},
      {"a handler's failure", req("tools/call", R"({"name":"failing"})", "3"), CallTrace::Outcome::ToolError, 0,
       "failing", false, false, 0},
      {"arguments refused", req("tools/call", R"({"name":"get_thing","arguments":[]})", "4"),
       CallTrace::Outcome::ToolError, 0, "get_thing", true, false, 0},
      {"an unknown tool", req("tools/call", R"({"name":"nope"})", "5"), CallTrace::Outcome::Refused, -32602, "nope",
       false, false, 0},
      {"dropped unanswered", req("tools/call", R"({"name":"dropping"})", "6"), CallTrace::Outcome::Refused, -32603,
       "dropping", false, false, 0},
      {"another method", req("ping", "", "7"), CallTrace::Outcome::Ok, 0, "", false, false, 0},
      {"an unknown method", req("made/up", "", "8"), CallTrace::Outcome::Refused, -32601, "", false, false, 0},
  };
  for (const auto& c : cases) {
    auto o = h.send(c.msg);
    // A dropped answer is the transport's to give (its internal error); the
    // observers hear of it all the same.
    EXPECT_EQ(o.answered(), c.errorCode != -32603) << c.label;
    std::lock_guard lock(rec.mu);
    ASSERT_EQ(rec.ends.size(), 1u) << c.label;
    const CallTrace& t = rec.ends.back();
    EXPECT_EQ(rec.starts, 1) << c.label;
    EXPECT_EQ(t.outcome, c.outcome) << c.label;
    EXPECT_EQ(t.errorCode, c.errorCode) << c.label;
    EXPECT_EQ(t.toolName, c.tool) << c.label;
    EXPECT_EQ(t.readOnly, c.readOnly) << c.label;
    EXPECT_EQ(t.deleting, c.deleting) << c.label;
    EXPECT_EQ(t.status, c.status) << c.label;
    // The handshake's client, on every request after it.
    EXPECT_EQ(t.clientName, "t") << c.label;
    EXPECT_EQ(t.clientVersion, "1") << c.label;
    rec.ends.clear();
    rec.starts = 0;
  }

  // Cancelled while it runs: the answer that comes after says so.
  std::stop_source cancel;
  auto o = h.send(req("tools/call", R"({"name":"waiting"})", "9"), cancel.get_token());
  ASSERT_FALSE(o.answered());
  cancel.request_stop();
  ASSERT_TRUE(held.has_value());
  (*held)(std::unexpected(Error("context canceled")));
  std::lock_guard lock(rec.mu);
  ASSERT_EQ(rec.ends.size(), 1u);
  EXPECT_EQ(rec.ends[0].outcome, CallTrace::Outcome::Cancelled);
  EXPECT_EQ(rec.ends[0].id, "9");
}

}  // namespace
}  // namespace dorivane::mcp::testing
