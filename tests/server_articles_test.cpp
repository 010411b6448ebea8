// Article reading, writing and scheduling tools: the exact request each call
// sends, and the calls refused before any request.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace dorivane::server {
namespace {

using catalogue_test::CatalogueTest;
using catalogue_test::Expect;

// The refusal text for an update that carries no change. The sandbox test for stale revisions
// spells out the same sentence, so a change of wording has to be made in both places.
constexpr const char* kNoFields = "at least one field to change is required besides id and if_revision";

// Pins the query string of the reading tools. Optional list filters that are empty, zero or
// negative are dropped, so page 0, size -5 and author 0 together give a bare /v1/article/. An id
// is part of the path instead and keeps its sign: -7 becomes /v1/article/-7.
TEST_F(CatalogueTest, ArticleReadingRequests) {
  // Columns: label, tool, arguments as JSON text, then the expected method, target and body;
  // nullptr means no arguments or no body. Query keys are expected in alphabetical order whatever
  // order the call used, and values form-encoded: a space becomes +, the two UTF-8 bytes of é
  // become %C3%A9, and the colon in title:asc becomes %3A. An id written 7.0 counts as the integer
  // 7. The SEO check differs from the other calls without content in that it posts {}.
  const Expect cases[] = {
      {"no arguments, no query at all", "list_articles", nullptr, "GET", "/v1/article/", nullptr},
      {"empty object", "list_articles", "{}", "GET", "/v1/article/", nullptr},
      {"zero and negative numbers are not sent", "list_articles", R"({"page":0,"size":-5,"author":0})", "GET",
       "/v1/article/", nullptr},
      {"page 2", "list_articles", R"({"page":2})", "GET", "/v1/article/?page=2", nullptr},
      {"empty status is not sent", "list_articles", R"({"status":""})", "GET", "/v1/article/", nullptr},
      {"story grouping", "list_articles", R"({"group":"story","tab":"missing","lang":"pt-BR"})", "GET",
       "/v1/article/?group=story&lang=pt-BR&tab=missing", nullptr},
      {"form encoding", "list_articles", R"({"q":"café au lait"})", "GET", "/v1/article/?q=caf%C3%A9+au+lait", nullptr},
      {"values pass untouched", "list_articles", R"({"tab":"review","size":7})", "GET",
       "/v1/article/?size=7&tab=review", nullptr},
      {"every parameter, in key order", "list_articles",
       R"({"page":3,"size":25,"q":"x","status":"draft","sort":"title:asc","site":"blog","seo":"ready","lang":"en",
           "format":"html","group":"story","tab":"all","author":4})",
       "GET",
       "/v1/article/"
       "?author=4&format=html&group=story&lang=en&page=3&q=x&seo=ready&site=blog&size=25&sort=title%3Aasc&status=draft&"
       "tab=all",
       nullptr},
      {"get with format", "get_article", R"({"id":7,"format":"markdown"})", "GET", "/v1/article/7?format=markdown",
       nullptr},
      {"get without format", "get_article", R"({"id":7})", "GET", "/v1/article/7", nullptr},
      {"get with a fractional-free float id", "get_article", R"({"id":7.0})", "GET", "/v1/article/7", nullptr},
      {"negative id", "get_article", R"({"id":-7,"format":""})", "GET", "/v1/article/-7", nullptr},
      {"seo check posts an empty object", "check_seo", R"({"id":7})", "POST", "/v1/article/7/seo/check", "{}"},
      {"authors", "list_authors", nullptr, "GET", "/v1/author/", nullptr},
  };
  for (const auto& c : cases) expectRequest(c);
}

// Pins the bodies of the writing tools. The id moves into the path and stays out of the body,
// whose keys are expected in alphabetical order. For updates, being given is what counts, not
// being non-empty: [], "", 0 and false are all sent, since each can be a real change such as
// removing every author, while null is treated as not given.
TEST_F(CatalogueTest, ArticleWritingRequests) {
  const Expect cases[] = {
      {"create: title and body always, empty site left out", "create_article", R"({"title":"Hi","body":"","site":""})",
       "POST", "/v1/article/", R"({"body":"","title":"Hi"})"},
      {"create: site and lang", "create_article", R"({"title":"T","body":"b","site":"blog","lang":"pt-BR"})", "POST",
       "/v1/article/", R"({"body":"b","lang":"pt-BR","site":"blog","title":"T"})"},
      {"update: [] removes every author", "update_article", R"({"id":5,"author_ids":[]})", "PATCH", "/v1/article/5",
       R"({"author_ids":[]})"},
      {"update: authors in the given order", "update_article", R"({"id":5,"author_ids":[3,1,3]})", "PATCH",
       "/v1/article/5", R"({"author_ids":[3,1,3]})"},
      {"update: false is sent", "update_article", R"({"id":5,"noindex":false})", "PATCH", "/v1/article/5",
       R"({"noindex":false})"},
      {"update: empty slug is sent", "update_article", R"({"id":5,"slug":""})", "PATCH", "/v1/article/5",
       R"({"slug":""})"},
      {"update: revision guard with a change", "update_article", R"({"id":5,"title":"New","if_revision":12})", "PATCH",
       "/v1/article/5", R"({"if_revision":12,"title":"New"})"},
      {"update: zero id fields are sent", "update_article", R"({"id":5,"site_id":0,"cover_image_id":9})", "PATCH",
       "/v1/article/5", R"({"cover_image_id":9,"site_id":0})"},
      {"update: [] clears the dismissals", "update_article", R"({"id":5,"seo_dismissed":[]})", "PATCH", "/v1/article/5",
       R"({"seo_dismissed":[]})"},
      {"update: a null field is left out beside a given one", "update_article", R"({"id":5,"title":null,"body":"b"})",
       "PATCH", "/v1/article/5", R"({"body":"b"})"},
      {"update: every field", "update_article",
       R"({"id":5,"title":"T","body":"<b>","slug":"s","site_id":2,"author_ids":[1],"if_revision":3,"excerpt":"e",
           "seo_title":"st","seo_description":"sd","cover_image_id":4,"cover_image_alt":"ca","social_title":"so",
           "social_description":"sod","social_image_id":6,"canonical_url":"https://x/","noindex":true,
           "seo_dismissed":["a","b"]})",
       "PATCH", "/v1/article/5",
       R"({"author_ids":[1],"body":"\u003cb\u003e","canonical_url":"https://x/","cover_image_alt":"ca",)"
       R"("cover_image_id":4,"excerpt":"e","if_revision":3,"noindex":true,"seo_description":"sd",)"
       R"("seo_dismissed":["a","b"],"seo_title":"st","site_id":2,"slug":"s","social_description":"sod",)"
       R"("social_image_id":6,"social_title":"so","title":"T"})"},
      {"update body: HTML-safe escaping", "update_article_body", R"({"id":5,"body":"<p>x</p>"})", "PATCH",
       "/v1/article/5", R"({"body":"\u003cp\u003ex\u003c/p\u003e"})"},
      {"update body: empty body is sent", "update_article_body", R"({"id":5,"body":""})", "PATCH", "/v1/article/5",
       R"({"body":""})"},
      {"publish", "publish_article", R"({"id":5})", "PATCH", "/v1/article/5/publish", nullptr},
      {"unpublish", "unpublish_article", R"({"id":5})", "PATCH", "/v1/article/5/unpublish", nullptr},
      {"delete", "delete_article", R"({"id":5})", "DELETE", "/v1/article/5", nullptr},
  };
  for (const auto& c : cases) expectRequest(c);
}

// if_revision is only a guard and null counts as absent, so neither makes an update worth sending.
// Compare {"id":5,"author_ids":null}, refused here, with {"id":5,"author_ids":[]}, which the
// writing test expects to go out as a change.
TEST_F(CatalogueTest, UpdateArticleWithNothingToChangeSendsNothing) {
  for (const char* args : {R"({"id":5})", R"({"id":5,"if_revision":3})", R"({"id":5,"title":null})",
                           R"({"id":5,"author_ids":null})", R"({"id":5,"seo_dismissed":null,"noindex":null})"})
    expectLocalError("update_article", args, kNoFields);
}

// The rows cover a wrong type (text for author), an unknown argument, a fractional id, a missing
// id, and a name in the wrong case: "ID" does not stand in for "id".
TEST_F(CatalogueTest, ArgumentChecksRunBeforeAnyRequest) {
  // The texts are the argument check's; what matters here is that nothing is sent.
  struct Case {
    const char* tool;
    const char* args;
  } cases[] = {
      {"list_articles", R"({"author":"3"})"}, {"list_authors", R"({"x":1})"},
      {"get_article", R"({"id":7.5})"},       {"get_article", "{}"},
      {"check_seo", R"({"ID":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    // Empties the record first, so that the check for no requests below speaks of this call alone.
    instance_.clear();
    auto r = run(c.tool, c.args);
    // Has to be an ASSERT: error() may be read only when there is no value, and the next check
    // reads it.
    ASSERT_FALSE(r.has_value());
    // Compares the prefix only, since rfind with position 0 can match nowhere but at the start.
    // The detail after it may change freely.
    EXPECT_EQ(r.error().message.rfind("validating \"arguments\": ", 0), 0u) << r.error().message;
    EXPECT_TRUE(instance_.requests().empty());
  }
}

// Times travel as the text given, with no parsing or zone conversion on the way: "x", "t" and an
// empty publish_at all reach the request, and +01:00 is kept. Judging them is left to the
// instance.
TEST_F(CatalogueTest, SchedulingRequests) {
  // if_publish_at has three distinct states: left out means no guard, null is sent as null and
  // claims that no schedule was seen, and text is sent as it is, even when empty. Dropping null
  // here, as update_article does, would turn a guarded call into an unguarded one. For stories,
  // versions keeps its order and repeats, so [9,3,3,1] arrives unchanged, and null stays distinct
  // from [].
  const Expect cases[] = {
      {"if_publish_at omitted: last write wins", "schedule_article", R"({"id":5,"publish_at":"2026-11-16T09:00:00"})",
       "PATCH", "/v1/article/5/schedule", R"({"publish_at":"2026-11-16T09:00:00"})"},
      {"if_publish_at null: no schedule seen", "schedule_article",
       R"({"id":5,"publish_at":"2026-11-16T09:00:00Z","if_publish_at":null})", "PATCH", "/v1/article/5/schedule",
       R"({"if_publish_at":null,"publish_at":"2026-11-16T09:00:00Z"})"},
      {"if_publish_at empty text", "schedule_article", R"({"id":5,"publish_at":"x","if_publish_at":""})", "PATCH",
       "/v1/article/5/schedule", R"({"if_publish_at":"","publish_at":"x"})"},
      {"if_publish_at a time, unchanged", "schedule_article",
       R"({"id":5,"publish_at":"2026-11-16T09:00:00+01:00","if_publish_at":"2026-11-15T08:00:00Z"})", "PATCH",
       "/v1/article/5/schedule",
       R"({"if_publish_at":"2026-11-15T08:00:00Z","publish_at":"2026-11-16T09:00:00+01:00"})"},
      {"empty publish_at, id 0", "schedule_article", R"({"id":0,"publish_at":""})", "PATCH", "/v1/article/0/schedule",
       R"({"publish_at":""})"},
      {"cancel", "cancel_article_schedule", R"({"id":5})", "DELETE", "/v1/article/5/schedule", nullptr},
      {"retry", "retry_article_schedule", R"({"id":5})", "POST", "/v1/article/5/schedule/retry", nullptr},
      {"story: empty versions", "schedule_story", R"({"story_id":4,"publish_at":"t","versions":[]})", "POST",
       "/v1/story/4/schedule", R"({"publish_at":"t","versions":[]})"},
      {"story: null versions", "schedule_story", R"({"story_id":4,"publish_at":"t","versions":null})", "POST",
       "/v1/story/4/schedule", R"({"publish_at":"t","versions":null})"},
      {"story: repeats kept in order, negative id", "schedule_story",
       R"({"story_id":-3,"publish_at":"t","versions":[9,3,3,1]})", "POST", "/v1/story/-3/schedule",
       R"({"publish_at":"t","versions":[9,3,3,1]})"},
  };
  for (const auto& c : cases) expectRequest(c);
}

// Leaving versions out is refused locally, although the scheduling test lets both null and []
// through. The caller has to state the value, even an empty one.
TEST_F(CatalogueTest, ScheduleStoryVersionsAreRequired) {
  instance_.clear();
  auto r = run("schedule_story", R"({"story_id":4,"publish_at":"t"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(instance_.requests().empty());
}

}  // namespace
}  // namespace dorivane::server
