// Content type and entry tools: paths with escaped keys, the three states of
// "fields", and free-form values written anew (sorted members, numbers as
// doubles in shortest form).
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace dorivane::server {
namespace {

using catalogue_test::CatalogueTest;
using catalogue_test::Expect;

TEST_F(CatalogueTest, ContentTypeRequests) {
  // Each row gives a label, the tool, its arguments, then the method, target and body expected. A
  // create sends `fields` as [] when given so, and leaves it out when null or absent. An update
  // sends both [] and null as given. An empty icon is dropped in either case, while an empty name
  // is sent.
  const Expect cases[] = {
      {"list", "list_content_types", nullptr, "GET", "/v1/content-type/", nullptr},
      {"get: key escaped as one segment", "get_content_type", R"({"key":"a/b c"})", "GET", "/v1/content-type/a%2Fb%20c",
       nullptr},
      {"get: empty key is the collection path", "get_content_type", R"({"key":""})", "GET", "/v1/content-type/",
       nullptr},
      {"create: [] is sent", "create_content_type", R"({"key":"k","name":"N","fields":[]})", "POST",
       "/v1/content-type/", R"({"fields":[],"key":"k","name":"N"})"},
      {"create: null fields left out", "create_content_type", R"({"key":"k","name":"N","fields":null})", "POST",
       "/v1/content-type/", R"({"key":"k","name":"N"})"},
      {"create: no fields, empty icon, empty key", "create_content_type", R"({"key":"","name":"N","icon":""})", "POST",
       "/v1/content-type/", R"({"key":"","name":"N"})"},
      {"create: definitions written anew", "create_content_type",
       R"({"key":"post","name":"Post","icon":"star","fields":[{"type":"text","key":"title","label":"<T>",
           "options":{"z":1,"a":2.50,"max":1e3,"list":[true,null,"x"]}}]})",
       "POST", "/v1/content-type/",
       R"({"fields":[{"key":"title","label":"\u003cT\u003e","options":{"a":2.5,"list":[true,null,"x"],"max":1000,)"
       R"("z":1},"type":"text"}],"icon":"star","key":"post","name":"Post"})"},
      {"update: null fields sent as null, no key in the body", "update_content_type",
       R"({"key":"k","name":"N","fields":null})", "PUT", "/v1/content-type/k", R"({"fields":null,"name":"N"})"},
      {"update: icon and fields", "update_content_type",
       R"({"key":"blog post","name":"N","icon":"i","fields":[{"key":"a"}]})", "PUT", "/v1/content-type/blog%20post",
       R"({"fields":[{"key":"a"}],"icon":"i","name":"N"})"},
      {"update: empty icon left out", "update_content_type", R"({"key":"k","name":"","icon":"","fields":[]})", "PUT",
       "/v1/content-type/k", R"({"fields":[],"name":""})"},
      {"delete", "delete_content_type", R"({"key":"k"})", "DELETE", "/v1/content-type/k", nullptr},
      {"delete: empty key", "delete_content_type", R"({"key":""})", "DELETE", "/v1/content-type/", nullptr},
  };
  // On an update the key appears in the path and not in the body, so these rows check the target
  // and the body together. Checking only one would miss a key sent twice or not at all.
  for (const auto& c : cases) expectRequest(c);
}

// Paging values below 1 and empty texts are left out of the query, as with `intQuery` and
// `textQuery`. The entry id gets no such treatment: 0 and -3 go into the path as they are, and it
// is left to the instance to answer for them.
TEST_F(CatalogueTest, EntryRequests) {
  // Free-form numbers pass through a double. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so it goes out as 9007199254740992. 12345678901234567891 keeps only the digits needed to
  // identify its double and is filled up with zeros. From 1e21 upwards the exponent form is used,
  // and 2.50 becomes 2.5.
  const Expect cases[] = {
      {"list: bare entry path", "list_entries", R"({"key":"blog post"})", "GET", "/v1/content-type/blog%20post/entry",
       nullptr},
      {"list: every parameter", "list_entries",
       R"({"key":"k","page":2,"size":50,"sort":"updated_at:desc","q":"red car"})", "GET",
       "/v1/content-type/k/entry?page=2&q=red+car&size=50&sort=updated_at%3Adesc", nullptr},
      {"list: no paging below one", "list_entries", R"({"key":"k","page":0,"size":-2,"sort":"","q":""})", "GET",
       "/v1/content-type/k/entry", nullptr},
      {"get", "get_entry", R"({"key":"blog post","id":7})", "GET", "/v1/content-type/blog%20post/entry/7", nullptr},
      {"get: negative id", "get_entry", R"({"key":"k","id":-3})", "GET", "/v1/content-type/k/entry/-3", nullptr},
      {"get: id 0", "get_entry", R"({"key":"k","id":0})", "GET", "/v1/content-type/k/entry/0", nullptr},
      {"create: empty data", "create_entry", R"({"key":"k","data":{}})", "POST", "/v1/content-type/k/entry",
       R"({"data":{}})"},
      {"create: values written anew", "create_entry",
       R"({"key":"k","data":{"title":"A & B","n":2.50,"tags":["x"],"nested":{"b":false,"a":null}}})", "POST",
       "/v1/content-type/k/entry",
       R"({"data":{"n":2.5,"nested":{"a":null,"b":false},"tags":["x"],"title":"A \u0026 B"}})"},
      {"create: integers beyond 2^53 go through double precision", "create_entry",
       R"({"key":"k","data":{"big":9007199254740993,"bigger":12345678901234567891,"huge":1e21,"tiny":1e-7}})", "POST",
       "/v1/content-type/k/entry",
       R"({"data":{"big":9007199254740992,"bigger":12345678901234567000,"huge":1e+21,"tiny":1e-7}})"},
      {"update: a null member is sent", "update_entry", R"({"key":"k","id":7,"data":{"title":null}})", "PUT",
       "/v1/content-type/k/entry/7", R"({"data":{"title":null}})"},
      {"delete", "delete_entry", R"({"key":"k","id":7})", "DELETE", "/v1/content-type/k/entry/7", nullptr},
  };
  for (const auto& c : cases) expectRequest(c);
}

// A required value must be present and of the right shape: `data` may be neither missing, null nor
// an array, and each element of `fields` must be an object. For `update_content_type` a missing
// `fields` is refused although an explicit null is accepted, so a caller cannot send null by
// forgetting the field.
TEST_F(CatalogueTest, RequiredFreeFormValuesAreChecked) {
  struct Case {
    const char* tool;
    const char* args;
  } cases[] = {
      {"create_entry", R"({"key":"k"})"},
      {"create_entry", R"({"key":"k","data":null})"},
      {"update_entry", R"({"key":"k","id":1,"data":[]})"},
      {"update_content_type", R"({"key":"k","name":"N"})"},
      {"create_content_type", R"({"key":"k","name":"N","fields":[1]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    // The instance keeps a record of what it received. Clearing it for each row means that the
    // check for no requests speaks of this call alone.
    instance_.clear();
    auto r = run(c.tool, c.args);
    // A refused argument is an error of the `Result`, not a tool result with `isError` set, which
    // is the form used for answers from the instance.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(instance_.requests().empty());
  }
}

// A number beyond the double range cannot be written again: it is refused
// before anything is sent, wherever it stands, never sent as null.
TEST_F(CatalogueTest, NumbersBeyondTheDoubleRangeAreRefused) {
  // The message names the record and its top-level field, however deep the number stands: the
  // 1e999 inside `data.a.b` is still reported as updateEntryInput.data. The limit is about
  // 1.797e308, so 2e308 already counts as infinite. Free-form values are reported as float64 and
  // integer arguments as int64, which is why 1.5e300, a valid double, is refused as an id.
  struct Case {
    const char* tool;
    const char* args;
    const char* message;
  } cases[] = {
      {"create_entry", R"({"key":"k","data":{"a":1e400}})",
       "json: cannot unmarshal number +Inf into field createEntryInput.data of type float64"},
      {"create_entry", R"({"key":"k","data":{"a":-1e400}})",
       "json: cannot unmarshal number -Inf into field createEntryInput.data of type float64"},
      {"update_entry", R"({"key":"k","id":7,"data":{"a":{"b":[1,{"c":1e999}]}}})",
       "json: cannot unmarshal number +Inf into field updateEntryInput.data of type float64"},
      {"create_content_type", R"({"key":"k","name":"N","fields":[{"key":"f","max":1e400}]})",
       "json: cannot unmarshal number +Inf into field createContentTypeInput.fields of type float64"},
      {"update_content_type", R"({"key":"k","name":"N","fields":[{"key":"f"},{"options":[2e308]}]})",
       "json: cannot unmarshal number +Inf into field updateContentTypeInput.fields of type float64"},
      // An integer argument gets the decoder's range message, as 1.5e300 does.
      {"get_article", R"({"id":1e400})",
       "json: cannot unmarshal number +Inf into field getArticleInput.id of type int64"},
      {"get_article", R"({"id":1.5e300})",
       "json: cannot unmarshal number 1.5e+300 into field getArticleInput.id of type int64"},
      {"get_entry", R"({"key":"k","id":-1e400})",
       "json: cannot unmarshal number -Inf into field entryIDInput.id of type int64"},
  };
  // Each row must be turned down with exactly this text. Sending such a number as null would
  // silently replace the caller's value with an empty one.
  for (const auto& c : cases) expectLocalError(c.tool, c.args, c.message);
  // The largest finite doubles still go out as written.
  expectRequest({"largest double", "create_entry", R"({"key":"k","data":{"a":1.7976931348623157e308,"b":-5e-324}})",
                 "POST", "/v1/content-type/k/entry", R"({"data":{"a":1.7976931348623157e+308,"b":-5e-324}})"});
}

}  // namespace
}  // namespace dorivane::server
