// The session around the workflows, against the sandbox: the documentation
// resource is the instance's text, fetched with the key; with a wrong key the
// instance's 401 reaches the assistant while the public reads, which send no
// key, still work.
#include <gtest/gtest.h>

#include "sandbox_fixture.h"

namespace sandbox_test {
namespace {

TEST_F(SandboxTest, DocumentationResourceIsTheInstanceText) {
  json::object answer = session_->request("resources/read", json::object{{"uri", "dorivane://docs/llms-full.txt"}});
  ASSERT_TRUE(answer.contains("result")) << json::serialize(answer);
  auto contents = objects(answer.at("result").as_object(), "contents");
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(text(contents[0], "uri"), "dorivane://docs/llms-full.txt");
  EXPECT_EQ(text(contents[0], "mimeType"), "text/plain");
  std::string docs = text(contents[0], "text");
  EXPECT_EQ(docs.rfind("# Dorivane sandbox\n", 0), 0) << docs.substr(0, 200);
  // Sent as received, not trimmed.
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(docs.back(), '\n');
}

TEST(SandboxWrongKey, RefusedExceptPublicReads) {
  SandboxInstance sandbox;
  ASSERT_EQ(sandbox.start(), "");
  const std::string wrong = "wrong-" + randomKey();
  McpSession session(sandbox.url(), wrong);
  ASSERT_EQ(session.handshake(), "");

  ToolResult sites = session.callTool("list_sites", {});
  EXPECT_TRUE(sites.isError);
  EXPECT_EQ(sites.status(), 401) << sites;
  EXPECT_EQ(sites.errorCode(), "unauthorized") << sites;

  json::object docs = session.request("resources/read", json::object{{"uri", "dorivane://docs/llms-full.txt"}});
  ASSERT_TRUE(docs.contains("error")) << json::serialize(docs);
  const json::object& err = docs.at("error").as_object();
  EXPECT_EQ(member(err, "code"), json::value(0));
  EXPECT_EQ(text(err, "message").rfind("the instance did not serve its documentation: HTTP 401: ", 0), 0)
      << json::serialize(err);

  // The public reads send no key at all, so the wrong one does not matter.
  ToolResult page =
      session.callTool("lookup_public_article", {{"site", "blog"}, {"lang", "en"}, {"slug", "welcome-to-the-sandbox"}});
  EXPECT_FALSE(page.isError) << page;
  EXPECT_EQ(text(page.body(), "title"), "Welcome to the sandbox");
  ToolResult story = session.callTool("resolve_public_story", {{"site", "blog"}, {"story_id", 1}, {"lang", "fr"}});
  EXPECT_FALSE(story.isError) << story;
  EXPECT_EQ(text(story.body(), "lang"), "fr");

  EXPECT_EQ(session.close(), 0);
  EXPECT_EQ(session.transcript().find(wrong), std::string::npos);
  EXPECT_EQ(session.stderrText().find(wrong), std::string::npos);
  EXPECT_EQ(sandbox.stop(), 0) << sandbox.log();
}

}  // namespace
}  // namespace sandbox_test
