// Test fixture for the tool catalogue: the real registry built by New against
// a recording fake instance. A call goes the way tools/call takes it: the
// published argument check, then the tool's invoke with the raw arguments in
// the context, and the test waits for the one reply.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "client/client.h"
#include "json/parse.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "server/server.h"
#include "support/fake_instance.h"

namespace dorivane::server::catalogue_test {

inline constexpr const char* kKey = "secret-key";

// What a request case expects at the instance. body nullptr: no body bytes
// and no Content-Type header.
struct Expect {
  const char* label;
  const char* tool;
  const char* args;  // JSON text of the arguments; nullptr: no "arguments" member
  const char* method;
  const char* target;  // path and "?query" exactly as sent
  const char* body;
};

// An answer of the fake instance.
inline testing_support::Reply answer(int status, std::string body, std::string contentType = "application/json") {
  testing_support::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

// Runs one tool call as tools/call does: the argument check, then the tool's
// invoke with the raw arguments in the context; waits for the one reply. The
// error is the argument check's or the handler's.
inline Result<mcp::ToolResult> runTool(const mcp::Server& srv, std::stop_token stop, std::string_view tool,
                                       const char* argsJSON) {
  const mcp::Tool* t = srv.findTool(tool);
  if (t == nullptr) return fail("no tool " + std::string(tool));
  std::optional<boost::json::value> raw;
  if (argsJSON != nullptr) {
    auto parsed = json::parse(argsJSON);
    if (!parsed) return fail("bad test arguments: " + parsed.error().message);
    raw = std::move(*parsed);
  }
  mcp::Object args;
  if (raw && raw->is_object()) args = raw->as_object();
  if (auto ok = mcp::checkArguments(*t->input, args); !ok) return std::unexpected(ok.error());
  mcp::CallContext ctx;
  ctx.stop = stop;
  ctx.arguments = raw ? &*raw : nullptr;
  auto done = std::make_shared<std::promise<Result<mcp::ToolResult>>>();
  auto future = done->get_future();
  t->invoke(ctx, args, [done](Result<mcp::ToolResult> r) { done->set_value(std::move(r)); });
  // Longer than the exchange's own 60-second limit, which must end any call
  // first: this wait only keeps a lost reply from hanging the suite (an 8 MiB
  // answer takes seconds under the sanitizers on a busy machine).
  if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) return fail("no reply");
  auto r = future.get();
  if (r && r->escaped) {
    // Text escaped as it arrived, behind the result's head: read back as the
    // JSON string it must form.
    std::string escaped = std::move(*r->escaped).take();
    r->escaped.reset();
    if (!escaped.starts_with(mcp::kToolResultHead)) return fail("escaped result text has no head: " + escaped);
    escaped.erase(0, mcp::kToolResultHead.size());
    if (!r->text.empty()) return fail("a result with escaped text has a plain text too: " + r->text);
    auto decoded = json::parse("\"" + escaped + "\"");
    if (!decoded || !decoded->is_string()) return fail("escaped result text is no JSON string: " + escaped);
    r->text = std::string(decoded->get_string());
  }
  return r;
}

class CatalogueTest : public ::testing::Test {
 protected:
  explicit CatalogueTest(bool allowDestructive = true)
      : client_(client::NewClient(instance_.url(), kKey)), server_(New(client_, "v3.10.4-beta", allowDestructive)) {}

  Result<mcp::ToolResult> run(std::string_view tool, const char* argsJSON) {
    return runTool(*server_, stop_.get_token(), tool, argsJSON);
  }

  // Runs the case and checks the one request the instance received.
  void expectRequest(const Expect& c) {
    SCOPED_TRACE(c.label);
    instance_.clear();
    auto r = run(c.tool, c.args);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->text, "{}");
    EXPECT_FALSE(r->isError);
    auto reqs = instance_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& q = reqs[0];
    EXPECT_EQ(q.method, c.method);
    EXPECT_EQ(q.target, c.target);
    EXPECT_EQ(q.header("Authorization").value_or("<none>"), std::string("Bearer ") + kKey);
    if (c.body == nullptr) {
      EXPECT_EQ(q.body, "");
      EXPECT_FALSE(q.header("Content-Type").has_value()) << *q.header("Content-Type");
    } else {
      EXPECT_EQ(q.body, c.body);
      EXPECT_EQ(q.header("Content-Type").value_or("<none>"), "application/json");
    }
  }

  // Runs a call that must fail locally with exactly this text, sending nothing.
  void expectLocalError(const char* tool, const char* args, std::string_view message) {
    SCOPED_TRACE(std::string(tool) + " " + (args ? args : "<no arguments>"));
    instance_.clear();
    auto r = run(tool, args);
    ASSERT_FALSE(r.has_value()) << r->text;
    EXPECT_EQ(r.error().message, message);
    EXPECT_TRUE(instance_.requests().empty());
  }

  testing_support::FakeInstance instance_;
  std::shared_ptr<client::Client> client_;
  std::unique_ptr<mcp::Server> server_;
  std::stop_source stop_;
};

class SafeCatalogueTest : public CatalogueTest {
 protected:
  SafeCatalogueTest() : CatalogueTest(false) {}
};

}  // namespace dorivane::server::catalogue_test
