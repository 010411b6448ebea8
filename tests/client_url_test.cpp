// The URL of an exchange: base URL, path and the form-encoded query.
#include <gtest/gtest.h>

#include "client/url.h"

namespace dorivane::client::detail {
namespace {

struct QueryCase {
  Query query;
  std::string encoded;
};

TEST(ClientQuery, FormEncoding) {
  const std::vector<QueryCase> cases = {
      {{}, ""},
      {{{"size", {"25"}}, {"page", {"2"}}}, "page=2&size=25"},
      {{{"q", {"a b&c/\xC3\xA9"}}}, "q=a+b%26c%2F%C3%A9"},
      {{{"k", {"b", "a", "b"}}}, "k=b&k=a&k=b"},
      {{{"a b", {"1+1=2"}}}, "a+b=1%2B1%3D2"},
      {{{"keep", {"-_.~AZaz09"}}}, "keep=-_.~AZaz09"},
      {{{"empty", {""}}}, "empty="},
      {{{"none", {}}, {"x", {"1"}}}, "x=1"},
      // Keys in byte order: upper case before lower case, "_" between them.
      {{{"b", {"1"}}, {"B", {"2"}}, {"_", {"3"}}}, "B=2&_=3&b=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeQuery(c.query), c.encoded);
}

TEST(ClientQuery, RequestURL) {
  const Query none;
  const Query paged = {{"size", {"25"}}, {"page", {"2"}}};
  const Query keyOnly = {{"k", {}}};
  struct Case {
    const Query* query;
    std::string url;
  } cases[] = {
      {nullptr, "http://cms.test/api/v1/article/"},
      {&none, "http://cms.test/api/v1/article/"},  // no key: no "?"
      {&paged, "http://cms.test/api/v1/article/?page=2&size=25"},
      {&keyOnly, "http://cms.test/api/v1/article/?"},  // a key without values still asks for a query
  };
  for (const auto& c : cases) EXPECT_EQ(requestURL("http://cms.test/api", "/v1/article/", c.query), c.url);
}

// What libcurl holds of a parsed URL, part by part ("-" for a part it has not).
std::string parts(CURLU* u) {
  std::string out;
  for (CURLUPart part : {CURLUPART_URL, CURLUPART_SCHEME, CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_HOST,
                         CURLUPART_PORT, CURLUPART_PATH, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    char* value = nullptr;
    if (curl().url_get(u, part, &value, 0) == CURLUE_OK && value != nullptr) {
      out += value;
      curl().free(value);
    } else {
      out += '-';
    }
    out += '\n';
  }
  return out;
}

// What an exchange's target takes from the client's origin (scheme, host,
// and the parts copied from the parsed base URL) is what libcurl's parse of
// the whole URL gives, for every URL that starts with the base URL and "/";
// a URL that only shares the base URL's first bytes (another host, a port, a
// query) is parsed. The handle of one target below the origin serves the
// next one with nothing of its own left in it (a query, a path).
TEST(ClientTarget, OriginGivesWhatTheParseGives) {
  ASSERT_NE(loadCurl(), nullptr) << curlLoadError();
  const std::string bases[] = {"http://cms.test",     "HTTPS://CMS.Test:8443/api", "http://user:pw@cms.test/a/b",
                               "http://[::1]:8080",   "http://127.0.0.1:9",        "http://cms.test/a%20b/~c",
                               "http://cms.test/./x", "http://cms.test/a b",       "http://cms.test/a?q=1",
                               "http://cms.test#f"};
  const std::string tails[] = {"",
                               "/v1/article/7",
                               "/v1/x?page=2&size=25",
                               "/v1/y",
                               "/v1/x?q=a+b%26c%2F%C3%A9&k=",
                               "/a b/%41#frag",
                               "/~u/a-b_c.d!$&'()*+,;=:@/%7e/%7E%C3%A9",
                               "/x?",
                               "/x?a=b#f",
                               "/x?a=%2",
                               "/x?a/b=c",
                               "/x/./y",
                               "/x/../y",
                               "/.well-known",
                               "/a%zz",
                               "/a%4",
                               "/a%",
                               "/\xC3\xA9",
                               "/a\\b",
                               "//other/x",
                               "x/y",
                               ":99/x",
                               "?q=1",
                               ".evil/x",
                               "@evil/x"};
  std::size_t copied = 0;
  std::size_t reused = 0;
  for (const std::string& base : bases) {
    auto origin = makeOrigin(base);
    ASSERT_TRUE(origin) << base;
    UrlHandle spare;
    for (const std::string& tail : tails) {
      SCOPED_TRACE(base + tail);
      auto parsed = parseTarget("Get", base + tail);
      auto fromOrigin = parseTarget("Get", base + tail, &*origin);
      ASSERT_EQ(parsed.has_value(), fromOrigin.has_value());
      if (!parsed) continue;
      if (fromOrigin->belowOrigin) {
        EXPECT_EQ(fromOrigin->handle, nullptr);
        reused += spare ? 1 : 0;
        ASSERT_TRUE(placeTarget(*fromOrigin, *origin, std::move(spare)));
      }
      EXPECT_EQ(fromOrigin->text, base + tail);
      EXPECT_EQ(fromOrigin->scheme, parsed->scheme);
      EXPECT_EQ(fromOrigin->host, parsed->host);
      EXPECT_EQ(parts(fromOrigin->handle.get()), parts(parsed->handle.get()));
      if (fromOrigin->belowOrigin) spare = std::move(fromOrigin->handle);
    }
    if (origin->base) ++copied;
  }
  EXPECT_GT(reused, 0U);
  // The plain bases are copied rather than parsed; a base with a space, a
  // dot segment, a query or a fragment never is.
  EXPECT_EQ(copied, 6U);
}

// The origin is taken only below its prefix and "/", with and without its
// parsed base URL: a marked host shows where it was, and a marked port on
// the parsed base which targets were copied from it.
TEST(ClientTarget, OriginOnlyBelowItsPrefix) {
  ASSERT_NE(loadCurl(), nullptr) << curlLoadError();
  auto copying = makeOrigin("http://a");
  ASSERT_TRUE(copying);
  ASSERT_TRUE(copying->base);
  copying->host = "from-origin";
  ASSERT_EQ(curl().url_set(copying->base.get(), CURLUPART_PORT, "4321", 0), CURLUE_OK);
  const Origin parsing{"http://a", "http", "from-origin"};
  const struct {
    std::string url;
    std::string host;
    bool copied;
  } cases[] = {{"http://a/x", "from-origin", true},
               {"http://a/", "from-origin", true},
               {"http://a/x?q=1", "from-origin", true},
               {"http://a/x?q=%2F", "from-origin", false},
               {"http://a/./x", "from-origin", false},
               {"http://a/x y", "from-origin", false},
               {"http://ab/x", "ab", false},
               {"http://a:80/x", "a", false},
               {"http://a?q", "a", false},
               {"http://a", "a", false}};
  for (const Origin* origin : {static_cast<const Origin*>(&*copying), &parsing})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.url);
      auto t = parseTarget("Get", c.url, origin);
      ASSERT_TRUE(t);
      EXPECT_EQ(t->belowOrigin, c.copied && origin == &*copying);
      if (t->belowOrigin) {
        ASSERT_TRUE(placeTarget(*t, *origin));
      }
      EXPECT_EQ(t->host, c.host);
      EXPECT_EQ(t->text, c.url);
      const bool marked = parts(t->handle.get()).find("\n4321\n") != std::string::npos;
      EXPECT_EQ(marked, c.copied && origin == &*copying);
    }
}

}  // namespace
}  // namespace dorivane::client::detail
