// Site, story and translation tools, and the two public reads that go out
// without the API key.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace dorivane::server {
namespace {

using catalogue_test::CatalogueTest;
using catalogue_test::Expect;
using testing_support::Recorded;
using testing_support::Reply;

// Calls the site, story, translation and public-read tools and compares the HTTP requests they
// cause, and the results they return, with fixed expectations. The tables pair a tool and its JSON
// arguments with the method, raw target and body that must reach the fake instance. That instance
// records into one list for the whole test, so the list is emptied before a call whose requests
// are counted. The last test goes the other way: its own handler picks a status and body, and the
// tool's result is checked.
TEST_F(CatalogueTest, SiteStoryAndTranslationRequests) {
  // Targets are compared as sent, so a slash inside a key must arrive as %2F to stay in one
  // segment, while an empty key leaves two slashes in a row. Page 0 and size -1 add no query. Body
  // members come in alphabetical order whatever the order of the arguments: lang, title, copy goes
  // out as copy, lang, title, and the id moves into the path. A null source is dropped like a
  // missing one, but 0 is sent.
  const Expect cases[] = {
      {"sites, trailing slash", "list_sites", nullptr, "GET", "/v1/site/", nullptr},
      {"languages: key is one segment", "get_site_languages", R"({"key":"a b/c"})", "GET",
       "/v1/site/a%20b%2Fc/languages", nullptr},
      {"languages: empty key", "get_site_languages", R"({"key":""})", "GET", "/v1/site//languages", nullptr},
      {"sitemap: key escaped, paging", "get_sitemap", R"({"key":"a b/c","page":2,"size":50})", "GET",
       "/v1/site/a%20b%2Fc/sitemap?page=2&size=50", nullptr},
      {"sitemap: no paging below one", "get_sitemap", R"({"key":"blog","page":0,"size":-1})", "GET",
       "/v1/site/blog/sitemap", nullptr},
      {"sitemap: empty key", "get_sitemap", R"({"key":""})", "GET", "/v1/site//sitemap", nullptr},
      {"translation without source", "create_translation", R"({"id":3,"lang":"fr","title":"Titre","copy":false})",
       "POST", "/v1/article/3/translations", R"({"copy":false,"lang":"fr","title":"Titre"})"},
      {"translation with null source", "create_translation",
       R"({"id":3,"lang":"fr","title":"Titre","copy":false,"source_article_id":null})", "POST",
       "/v1/article/3/translations", R"({"copy":false,"lang":"fr","title":"Titre"})"},
      {"translation with source", "create_translation",
       R"({"id":3,"lang":"pt-BR","title":"T","copy":true,"source_article_id":12})", "POST",
       "/v1/article/3/translations", R"({"copy":true,"lang":"pt-BR","source_article_id":12,"title":"T"})"},
      {"translation: source 0 is given", "create_translation",
       R"({"id":3,"lang":"fr","title":"T","copy":false,"source_article_id":0})", "POST", "/v1/article/3/translations",
       R"({"copy":false,"lang":"fr","source_article_id":0,"title":"T"})"},
      {"move with an empty site", "move_story", R"({"story_id":4,"site":""})", "POST", "/v1/story/4/move",
       R"({"site":""})"},
      {"move", "move_story", R"({"story_id":4,"site":"news & views"})", "POST", "/v1/story/4/move",
       R"({"site":"news \u0026 views"})"},
      {"delete story", "delete_story", R"({"story_id":9})", "DELETE", "/v1/story/9", nullptr},
  };
  for (const auto& c : cases) expectRequest(c);
}

TEST_F(CatalogueTest, TranslationCopyIsRequired) {
  instance_.clear();
  auto r = run("create_translation", R"({"id":3,"lang":"fr","title":"T"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("copy"), std::string::npos) << r.error().message;
  // The missing argument has to be caught before anything is sent; an error that came back from
  // the instance would leave a recorded request here.
  EXPECT_TRUE(instance_.requests().empty());
}

// Has no method or body, since the loop below demands GET and an empty body of each row.
struct PublicCase {
  const char* label;
  const char* tool;
  const char* args;
  const char* target;
};

TEST_F(CatalogueTest, PublicReadsSendNoKey) {
  // Query parameters are sorted by name: lang, fallback, format in the arguments becomes fallback,
  // format, lang. An empty text adds no parameter, and with none left there is no question mark
  // either. A story_id of -1 goes into the path unchanged.
  const PublicCase cases[] = {
      {"lookup, no format", "lookup_public_article", R"({"site":"blog","lang":"pt-BR","slug":"hello"})",
       "/v1/public/site/blog/lang/pt-BR/article/hello"},
      {"lookup, empty format is absent", "lookup_public_article",
       R"({"site":"blog","lang":"en","slug":"hello","format":""})", "/v1/public/site/blog/lang/en/article/hello"},
      {"lookup, segments escaped", "lookup_public_article",
       R"({"site":"my site","lang":"en/us","slug":"a/b","format":"markdown"})",
       "/v1/public/site/my%20site/lang/en%2Fus/article/a%2Fb?format=markdown"},
      {"resolve, every parameter sorted", "resolve_public_story",
       R"({"site":"blog","story_id":12,"lang":"fr","fallback":"default","format":"markdown"})",
       "/v1/public/site/blog/story/12?fallback=default&format=markdown&lang=fr"},
      {"resolve, no query", "resolve_public_story", R"({"site":"blog","story_id":12})",
       "/v1/public/site/blog/story/12"},
      {"resolve, empty texts are absent", "resolve_public_story",
       R"({"site":"a/b","story_id":-1,"lang":"","fallback":"","format":""})", "/v1/public/site/a%2Fb/story/-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this the requests of earlier rows would add up and the count of one would fail from
    // the second row on.
    instance_.clear();
    auto r = run(c.tool, c.args);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto reqs = instance_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, c.target);
    // The lookup ignores the case of header names, so the key cannot slip by under another
    // spelling such as "authorization".
    EXPECT_FALSE(reqs[0].header("Authorization").has_value());
    EXPECT_FALSE(reqs[0].header("Content-Type").has_value());
    EXPECT_EQ(reqs[0].body, "");
  }
}

TEST_F(CatalogueTest, PublicReadResults) {
  instance_.respond([](const Recorded& r) {
    // The slug is the last segment of the path, so the slug "missing" selects the 404 and "hello"
    // the 200.
    if (r.path.find("/missing") != std::string::npos) return catalogue_test::answer(404, "{\"error\":\"not_found\"}\n");
    return catalogue_test::answer(200, "\n  {\"title\":\"Hello\"}  \n");
  });
  auto ok = run("lookup_public_article", R"({"site":"blog","lang":"en","slug":"hello"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->text, "{\"title\":\"Hello\"}");
  EXPECT_FALSE(ok->isError);
  auto missing = run("lookup_public_article", R"({"site":"blog","lang":"en","slug":"missing"})");
  // An HTTP error status is still a value, marked by isError and prefixed with the status; the
  // error side of the result stays unused here. The line break that ended the body is gone, as is
  // the white space around the 200 body above.
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->text, "HTTP 404: {\"error\":\"not_found\"}");
  EXPECT_TRUE(missing->isError);
}

}  // namespace
}  // namespace dorivane::server
