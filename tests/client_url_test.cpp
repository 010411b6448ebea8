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

// The scheme and host an exchange's target takes from the client's origin
// are those libcurl's parse gives, for every URL that starts with the base
// URL and "/"; a URL that only shares the base URL's first bytes (another
// host, a port, a query) is parsed.
TEST(ClientTarget, OriginGivesWhatTheParseGives) {
  ASSERT_NE(loadCurl(), nullptr) << curlLoadError();
  const std::string bases[] = {"http://cms.test", "HTTPS://CMS.Test:8443/api", "http://user:pw@cms.test/a/b",
                               "http://[::1]:8080", "http://127.0.0.1:9"};
  const std::string tails[] = {
      "", "/v1/article/7", "/v1/x?page=2&size=25", "/a b/%41#frag", "x/y", ":99/x", "?q=1", ".evil/x", "@evil/x"};
  for (const std::string& base : bases) {
    auto made = parseTarget("Get", base + "/");
    ASSERT_TRUE(made) << base;
    const Origin origin{base, made->scheme, made->host};
    for (const std::string& tail : tails) {
      SCOPED_TRACE(base + tail);
      auto parsed = parseTarget("Get", base + tail);
      auto fromOrigin = parseTarget("Get", base + tail, &origin);
      ASSERT_EQ(parsed.has_value(), fromOrigin.has_value());
      if (!parsed) continue;
      EXPECT_EQ(fromOrigin->text, base + tail);
      EXPECT_EQ(fromOrigin->scheme, parsed->scheme);
      EXPECT_EQ(fromOrigin->host, parsed->host);
    }
  }
  // The origin is taken only below its prefix and "/": a marked host shows
  // where it was.
  const Origin marked{"http://a", "http", "from-origin"};
  const struct {
    std::string url;
    std::string host;
  } cases[] = {{"http://a/x", "from-origin"}, {"http://a/", "from-origin"}, {"http://ab/x", "ab"},
               {"http://a:80/x", "a"},        {"http://a?q", "a"},          {"http://a", "a"}};
  for (const auto& c : cases) {
    auto t = parseTarget("Get", c.url, &marked);
    ASSERT_TRUE(t) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
  }
}

}  // namespace
}  // namespace dorivane::client::detail
