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

}  // namespace
}  // namespace dorivane::client::detail
