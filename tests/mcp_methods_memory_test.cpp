// A request that runs out of memory fails alone: wherever its handling meets
// std::bad_alloc (the handler, a tool's completion, the result's text), the
// request is answered once with -32603 "internal error: out of memory", and
// the session goes on with the requests around it.
#include <gtest/gtest.h>

#include <thread>

#include "mcp_methods_harness.h"
#include "mcp_session_harness.h"
#include "support/failing_allocations.h"

namespace dorivane::mcp {
namespace {

using testing::Harness;
using testing::req;

constexpr const char* kOutOfMemory = R"(error {"code":-32603,"message":"internal error: out of memory"})";

struct NoInput {};
const auto noRecord = record<NoInput>("noInput");

// Tools that meet a failed allocation at each point of a call.
void addFailingTools(Server& s, std::shared_ptr<ToolReply> kept) {
  s.addTool("fails_at_once", "", nullptr, noRecord,
            [](const CallContext&, const NoInput&, ToolReply) { throw std::bad_alloc(); });
  s.addTool("fails_after_its_answer", "", nullptr, noRecord, [](const CallContext&, const NoInput&, ToolReply reply) {
    reply(ToolResult{"done", false});
    throw std::bad_alloc();
  });
  // Keeps its reply for a completion that comes later, then fails.
  s.addTool("fails_before_its_completion", "", nullptr, noRecord,
            [kept](const CallContext&, const NoInput&, ToolReply reply) {
              *kept = std::move(reply);
              throw std::bad_alloc();
            });
  // Its answer is larger than the memory the test leaves it.
  s.addTool("answers_too_much", "", nullptr, noRecord, [](const CallContext&, const NoInput&, ToolReply reply) {
    std::string big(4 << 20, 'x');
    testing_support::FailAllocationsAbove limit(1 << 20);
    reply(ToolResult{std::move(big), false});
  });
  Prompt p;
  p.name = "fails_to_render";
  p.get = [](const RequestContext&, const PromptRequest&) -> Result<PromptResult> { throw std::bad_alloc(); };
  s.addPrompt(std::move(p));
  Resource r;
  r.uri = "test://fails";
  r.name = "fails";
  r.read = [](const RequestContext&, const std::string&, ReadReply) { throw std::bad_alloc(); };
  s.addResource(std::move(r));
}

TEST(OutOfMemory, FailsTheOneRequestOnce) {
  Harness h;
  auto kept = std::make_shared<ToolReply>();
  addFailingTools(h.server(), kept);
  h.initialize();
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  } cases[] = {
      {"a tool that fails at once", req("tools/call", R"({"name":"fails_at_once"})"), kOutOfMemory},
      {"a tool that fails after its answer", req("tools/call", R"({"name":"fails_after_its_answer"})"),
       R"({"content":[{"type":"text","text":"done"}]})"},
      {"a tool that fails before it completes", req("tools/call", R"({"name":"fails_before_its_completion"})"),
       kOutOfMemory},
      {"a result text that does not fit", req("tools/call", R"({"name":"answers_too_much"})"), kOutOfMemory},
      {"a prompt", req("prompts/get", R"({"name":"fails_to_render"})"), kOutOfMemory},
      {"a resource", req("resources/read", R"({"uri":"test://fails"})"), kOutOfMemory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = h.send(c.request);
    ASSERT_TRUE(o.answered());
    EXPECT_EQ(o.slot->calls, 1);
    EXPECT_EQ(o.text(), c.want);
    if (*kept) {
      // The completion the tool kept comes too late: the call has its answer.
      (*kept)(ToolResult{"late", false});
      *kept = nullptr;
      EXPECT_EQ(o.slot->calls, 1);
      EXPECT_EQ(o.text(), c.want);
    }
  }
  EXPECT_EQ(h.call(req("tools/call", R"({"name":"get_article","arguments":{"id":7}})")),
            R"({"content":[{"type":"text","text":"article 7"}]})");
}

// Through the stdio session: the answers before and after the failing call
// all come, the failing one with its error.
TEST(OutOfMemory, TheSessionGoesOn) {
  using namespace testing_session;
  Timers timers;
  auto s = makeServer(timers);
  addFailingTools(*s, std::make_shared<ToolReply>());
  SessionRun run(*s);
  run.sendLine(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
               R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  run.readMessage();
  run.sendLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait","arguments":{"ms":200}}})");
  run.sendLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"fails_at_once"}})");
  run.sendLine(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  std::map<std::string, std::string> answers;
  for (int i = 0; i < 3; ++i) {
    auto m = run.readMessage();
    ASSERT_TRUE(m.is_object()) << "answer " << i << " missing";
    answers[boost::json::serialize(m.at("id"))] = boost::json::serialize(m);
  }
  EXPECT_EQ(answers["2"],
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"internal error: out of memory"}})");
  EXPECT_EQ(answers["3"], R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(answers["1"], R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"done"}]}})");
  run.closeInput();
  EXPECT_TRUE(run.result().has_value());
}

}  // namespace
}  // namespace dorivane::mcp
