// The "write_and_publish_article" workflow run step by step through the real
// server against the sandbox, and the refusals an assistant meets on the way:
// a stale if_revision, a schedule in the past, a schedule guard that no
// longer matches.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "sandbox_fixture.h"

namespace sandbox_test {
namespace {

// A body long enough (over fifty words) that the SEO check no longer finds it
// too short, with markup and an ampersand that must survive the round trip.
const std::string kLongBody =
    "<h2>Why solar roofs</h2><p>Small towns have plenty of roof space &amp; short distances, which makes shared "
    "<strong>solar roofs</strong> a practical first step. A school, a sports hall and a few barns can cover the "
    "needs of a whole street on sunny days. The council can lease the roofs, a local cooperative can run the panels, "
    "and the households that join pay a fixed price for ten years. This article walks through the numbers, the "
    "permits and the first three projects that worked.</p>";

std::vector<std::string> suggestionCodes(const json::object& report) {
  std::vector<std::string> codes;
  for (const auto& s : objects(report, "suggestions")) codes.push_back(text(s, "code"));
  return codes;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// RFC 3339 UTC text of now plus `seconds`, whole seconds.
std::string utcIn(int64_t seconds) {
  std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

TEST_F(SandboxTest, WriteAndPublishWorkflow) {
  // The prompt names the tools in the order the steps below use them.
  std::string prompt = promptText("write_and_publish_article", {{"topic", "solar roofs"}});
  ASSERT_NE(prompt.find("about solar roofs for"), std::string::npos) << prompt;
  size_t at = 0;
  for (const char* tool : {"create_article", "check_seo", "update_article_body", "publish_article"}) {
    size_t next = prompt.find(tool, at);
    ASSERT_NE(next, std::string::npos) << tool << " missing or out of order in: " << prompt;
    at = next;
  }

  // create_article: a draft on the default site, in its starting language.
  json::object draft =
      ok("create_article", {{"title", "Solar roofs for small towns"}, {"body", "<p>Roofs are big.</p>"}});
  int64_t id = integer(draft, "id");
  ASSERT_GT(id, 0);
  EXPECT_EQ(text(draft, "status"), "draft");
  EXPECT_EQ(integer(draft, "revision"), 1);
  EXPECT_EQ(text(draft, "site"), "blog");
  EXPECT_EQ(text(draft, "lang"), "en");
  EXPECT_EQ(text(draft, "slug"), "solar-roofs-for-small-towns");

  // A draft is not public yet.
  ToolResult hidden =
      callTool("lookup_public_article", {{"site", "blog"}, {"lang", "en"}, {"slug", text(draft, "slug")}});
  EXPECT_TRUE(hidden.isError) << hidden;
  EXPECT_EQ(hidden.status(), 404) << hidden;

  // check_seo finds the short body.
  json::object seo = ok("check_seo", {{"id", id}});
  EXPECT_EQ(integer(seo, "article_id"), id);
  EXPECT_TRUE(has(suggestionCodes(seo), "body_too_short")) << json::serialize(seo);

  // update_article_body fixes it; the markup arrives as sent.
  json::object fixed = ok("update_article_body", {{"id", id}, {"body", kLongBody}});
  EXPECT_EQ(integer(fixed, "revision"), 2);
  EXPECT_EQ(text(fixed, "body"), kLongBody);

  json::object seo2 = ok("check_seo", {{"id", id}});
  EXPECT_FALSE(has(suggestionCodes(seo2), "body_too_short")) << json::serialize(seo2);
  EXPECT_EQ(integer(seo2, "revision"), 2);

  // publish_article, then the public read shows what visitors get.
  json::object online = ok("publish_article", {{"id", id}});
  EXPECT_EQ(text(online, "status"), "online");
  EXPECT_TRUE(member(online, "published_at").is_string()) << json::serialize(online);

  json::object page = ok("lookup_public_article", {{"site", "blog"}, {"lang", "en"}, {"slug", text(draft, "slug")}});
  EXPECT_EQ(integer(page, "id"), id);
  EXPECT_EQ(text(page, "title"), "Solar roofs for small towns");
  EXPECT_EQ(text(page, "body"), kLongBody);

  json::object markdown = ok("lookup_public_article",
                             {{"site", "blog"}, {"lang", "en"}, {"slug", text(draft, "slug")}, {"format", "markdown"}});
  EXPECT_EQ(text(markdown, "format"), "markdown");
  EXPECT_NE(text(markdown, "body").find("**solar roofs**"), std::string::npos) << json::serialize(markdown);
}

TEST_F(SandboxTest, StaleRevisionIsRefusedAndChangesNothing) {
  json::object draft = ok("create_article", {{"title", "Harbour walks"}, {"body", "<p>First.</p>"}});
  int64_t id = integer(draft, "id");
  ASSERT_GT(id, 0);
  ASSERT_EQ(integer(ok("update_article_body", {{"id", id}, {"body", "<p>Second.</p>"}}), "revision"), 2);

  // An edit based on revision 1 comes too late.
  ToolResult stale = callTool("update_article", {{"id", id}, {"title", "Stale edit"}, {"if_revision", 1}});
  EXPECT_TRUE(stale.isError);
  EXPECT_EQ(stale.status(), 409) << stale;
  EXPECT_EQ(stale.errorCode(), "revision_conflict") << stale;

  json::object now = ok("get_article", {{"id", id}});
  EXPECT_EQ(text(now, "title"), "Harbour walks");
  EXPECT_EQ(text(now, "body"), "<p>Second.</p>");
  EXPECT_EQ(integer(now, "revision"), 2);

  // Re-read and retry, as the tool description says.
  json::object saved = ok("update_article", {{"id", id}, {"title", "Harbour walks, updated"}, {"if_revision", 2}});
  EXPECT_EQ(text(saved, "title"), "Harbour walks, updated");
  EXPECT_EQ(integer(saved, "revision"), 3);

  // A call with nothing to change is refused by the server before any request.
  ToolResult nothing = callTool("update_article", {{"id", id}, {"if_revision", 3}});
  EXPECT_TRUE(nothing.isError);
  EXPECT_EQ(nothing.text, "at least one field to change is required besides id and if_revision");
  EXPECT_EQ(integer(ok("get_article", {{"id", id}}), "revision"), 3);
}

TEST_F(SandboxTest, ScheduleInThePastIsRefused) {
  json::object draft = ok("create_article", {{"title", "Autumn programme"}, {"body", "<p>Soon.</p>"}});
  int64_t id = integer(draft, "id");
  ASSERT_GT(id, 0);

  for (std::string past : {std::string("2020-01-01T09:00:00Z"), utcIn(-60)}) {
    SCOPED_TRACE(past);
    ToolResult r = callTool("schedule_article", {{"id", id}, {"publish_at", past}});
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.status(), 422) << r;
    EXPECT_EQ(r.errorCode(), "schedule_in_past") << r;
  }
  json::object after = ok("get_article", {{"id", id}});
  EXPECT_TRUE(member(after, "publish_at").is_null()) << json::serialize(after);
  EXPECT_EQ(text(after, "status"), "draft");
}

TEST_F(SandboxTest, ScheduleGuardReachesTheInstance) {
  json::object draft = ok("create_article", {{"title", "Winter market"}, {"body", "<p>Stalls.</p>"}});
  int64_t id = integer(draft, "id");
  ASSERT_GT(id, 0);

  // if_publish_at null: "I saw no schedule", true at first.
  std::string first = utcIn(86400);
  json::object planned = ok("schedule_article", {{"id", id}, {"publish_at", first}, {"if_publish_at", nullptr}});
  EXPECT_EQ(text(planned, "publish_at"), first);

  // Null again now that a schedule exists: the null reached the instance as
  // null (not left out), which refuses it.
  ToolResult changed =
      callTool("schedule_article", {{"id", id}, {"publish_at", utcIn(2 * 86400)}, {"if_publish_at", nullptr}});
  EXPECT_EQ(changed.status(), 409) << changed;
  EXPECT_EQ(changed.errorCode(), "schedule_changed") << changed;

  // The time last read passes the guard; a wall-clock time is read in the
  // site's zone (blog: +01:00) and answered in UTC.
  json::object moved =
      ok("schedule_article", {{"id", id}, {"publish_at", "2030-06-01T09:00:00"}, {"if_publish_at", first}});
  EXPECT_EQ(text(moved, "publish_at"), "2030-06-01T08:00:00Z");

  // Without the guard the last write wins.
  std::string last = utcIn(3 * 86400);
  EXPECT_EQ(text(ok("schedule_article", {{"id", id}, {"publish_at", last}}), "publish_at"), last);

  json::object after = ok("get_article", {{"id", id}});
  EXPECT_EQ(text(after, "publish_at"), last);
  EXPECT_EQ(text(after, "status"), "draft");
}

}  // namespace
}  // namespace sandbox_test
