// Rules of the sandbox store for content types, entries and the image
// library, on the seeded "event" type (fields title, code unique, starts_on,
// kind select, seats, poster media, featured hidden, source readonly) and
// the four seeded images (1 and 4 hold the same bytes; 1 is a cover image).
#include <gtest/gtest.h>

#include "store.h"
#include "tests/fixture.h"

namespace sandbox {
namespace {

// Sends requests to a freshly seeded store and compares the status, the error code and, where
// given, the message or the stored values. StoreTest's constructor seeds one store per test; Call
// turns a target and body into a Request, and Send hands it to Store::Handle and parses the reply
// into an Answer. The refusal table seeds again before each row, so its rows are independent. The
// other tests build on their own earlier writes, so the order of their steps matters. Uploads
// carry file parts, which Call can't attach, so they go from MakeUpload straight to Send.
struct Case {
  const char* name;
  const char* method;
  const char* path;
  // A nullptr is sent as an empty body, except for the row whose body the loop builds from the
  // stored type.
  const char* body;
  int status;
  const char* code;
  const char* message;  // expected message, or nullptr to skip
};

// Each row fixes both the status and the code, so the kinds of refusal stay apart: a malformed key
// is 400, a bad field or value 422, a clash with stored data 409.
TEST_F(StoreTest, ContentTypeAndEntryRefusals) {
  const Case cases[] = {
      {"key with a capital", "POST", "/v1/content-type/", R"({"key":"Blog","name":"Blog"})", 400,
       "invalid_content_type_key", nullptr},
      {"empty key", "POST", "/v1/content-type/", R"({"key":"","name":"Blog"})", 400, "invalid_content_type_key",
       nullptr},
      {"key taken", "POST", "/v1/content-type/", R"({"key":"event","name":"Again"})", 409, "content_type_key_taken",
       nullptr},
      {"unknown field type", "POST", "/v1/content-type/",
       R"({"key":"car","name":"Car","fields":[{"key":"tint","type":"color"}]})", 422, "invalid_field", nullptr},
      {"select without options", "POST", "/v1/content-type/",
       R"({"key":"car","name":"Car","fields":[{"key":"make","type":"select"}]})", 422, "invalid_field", nullptr},
      {"relation to an unknown type", "POST", "/v1/content-type/",
       R"({"key":"car","name":"Car","fields":[{"key":"owner","type":"relation","content_type":"person"}]})", 422,
       "invalid_field", nullptr},
      {"update without fields", "PUT", "/v1/content-type/event", R"({"name":"Event","fields":null})", 422,
       "invalid_field", nullptr},
      {"number field becomes a date", "PUT", "/v1/content-type/event", nullptr, 409, "schema_incompatible",
       "entry 1: seats: must be a date YYYY-MM-DD"},
      {"delete a type with entries", "DELETE", "/v1/content-type/event", nullptr, 409, "content_type_has_entries",
       nullptr},
      {"unknown type", "GET", "/v1/content-type/nope/entry", nullptr, 404, "content_type_not_found", nullptr},
      {"required field missing", "POST", "/v1/content-type/event/entry", R"({"data":{"code":"x1"}})", 422,
       "invalid_entry", "title: required"},
      {"wrong kind of value", "POST", "/v1/content-type/event/entry",
       R"({"data":{"title":"T","code":"x1","seats":"many"}})", 422, "invalid_entry", "seats: must be a number"},
      {"below the minimum", "POST", "/v1/content-type/event/entry", R"({"data":{"title":"T","code":"x1","seats":-1}})",
       422, "invalid_entry", "seats: must be at least 0"},
      {"option not in the list", "POST", "/v1/content-type/event/entry",
       R"({"data":{"title":"T","code":"x1","kind":"party"}})", 422, "invalid_entry",
       "kind: must be one of talk, workshop, meetup"},
      {"not a date", "POST", "/v1/content-type/event/entry",
       R"({"data":{"title":"T","code":"x1","starts_on":"2027-02-30"}})", 422, "invalid_entry",
       "starts_on: must be a date YYYY-MM-DD"},
      {"unknown image", "POST", "/v1/content-type/event/entry", R"({"data":{"title":"T","code":"x1","poster":99}})",
       422, "invalid_entry", "poster: no image 99"},
      {"unknown field", "POST", "/v1/content-type/event/entry", R"({"data":{"title":"T","code":"x1","colour":"red"}})",
       422, "invalid_entry", "colour: unknown field"},
      {"required field sent as null", "PUT", "/v1/content-type/event/entry/1",
       R"({"data":{"title":null,"code":"launch"}})", 422, "invalid_entry", "title: required"},
      {"unique value used", "POST", "/v1/content-type/event/entry", R"({"data":{"title":"T","code":"launch"}})", 409,
       "unique_violation", nullptr},
      {"entry that does not exist", "GET", "/v1/content-type/event/entry/99", nullptr, 404, "entry_not_found", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeding again keeps a row that wrongly succeeds from changing what later rows see.
    Reset();
    std::string body = c.body ? c.body : "";
    // The row is found by its name, so renaming it in the table means changing this string too;
    // otherwise an empty body is sent. The body is the stored field list with just the type of
    // seats changed, which leaves the number held by entry 1 as the reason for the conflict.
    if (std::string(c.name) == "number field becomes a date") {
      json::object type = Call("GET", "/v1/content-type/event").json.as_object();
      for (auto& f : type["fields"].as_array())
        if (f.at("key") == "seats") f.as_object()["type"] = "date";
      body = json::serialize(json::object{{"name", "Event"}, {"fields", type["fields"]}});
    }
    auto r = Call(c.method, c.path, body);
    EXPECT_EQ(r.status, c.status) << r.text;
    EXPECT_EQ(r.code(), c.code) << r.text;
    // Messages are compared where they name the field and the rule; the other rows fix the code
    // alone.
    if (c.message) {
      EXPECT_EQ(r.json.at("message").as_string(), c.message);
    }
    // The seed has two entries. A refused create that was stored after all would make the total 3.
    EXPECT_EQ(Call("GET", "/v1/content-type/event/entry").json.at("total").as_int64(), 2);  // nothing was written
  }
}

// Create and update treat an absent key differently: create fills in defaults, while update clears
// editable fields and keeps the stored values of readonly and hidden ones.
TEST_F(StoreTest, EntryWritesFillDefaultsAndKeepReadonlyValues) {
  // Create: omitted fields with a default take it, whatever their visibility.
  auto created = Call("POST", "/v1/content-type/event/entry", R"({"data":{"title":"Meetup","code":"m1","seats":2.5}})");
  // Stops the test here on a refusal, because the error body would have no "data" to read below.
  ASSERT_EQ(created.status, 201) << created.text;
  // Comparing the text fixes the order of the keys as well as the values. The omitted kind,
  // featured and source get their defaults, while starts_on and poster have none and stay absent.
  // Boost.JSON writes the double 2.5 as 2.5E0.
  EXPECT_EQ(json::serialize(created.json.at("data")),
            R"({"title":"Meetup","code":"m1","kind":"talk","seats":2.5E0,"featured":false,"source":"sandbox"})");

  // Update of entry 2 (source "import", featured false): the absent readonly and
  // hidden keys keep their stored values; absent editable keys are cleared; a
  // key sent as null is written as null.
  auto updated =
      Call("PUT", "/v1/content-type/event/entry/2", R"({"data":{"title":"Workshop","code":"i18n-ws","poster":null}})");
  ASSERT_EQ(updated.status, 200) << updated.text;
  // The omitted kind is gone rather than set back to its default "talk", so defaults are not
  // applied on update.
  EXPECT_EQ(json::serialize(updated.json.at("data")),
            R"({"title":"Workshop","code":"i18n-ws","poster":null,"featured":false,"source":"import"})");
  // A readonly field may be written when sent, and an entry may keep its own unique value.
  auto own = Call("PUT", "/v1/content-type/event/entry/2", R"({"data":{"title":"W","code":"i18n-ws","source":"x"}})");
  EXPECT_EQ(own.json.at("data").at("source").as_string(), "x");
}

// The steps share one store, and each accepted schema stays in force for the next step. The entry
// write further down sends "room", which exists only because the schema with a default was
// accepted first.
TEST_F(StoreTest, SchemaChangesAreCheckedAgainstStoredEntries) {
  json::object type = Call("GET", "/v1/content-type/event").json.as_object();
  // Each variant below is built from this original list or from a copy of it, so a change tried in
  // one step doesn't leak into an unrelated one.
  json::array fields = type["fields"].as_array();
  auto put = [&](const json::array& f) {
    // The update carries the complete field list, so a field left out of it counts as removed.
    return Call("PUT", "/v1/content-type/event", json::serialize(json::object{{"name", "Event"}, {"fields", f}}));
  };
  // Visibility alone never conflicts.
  json::array vis = fields;
  for (auto& f : vis) f.as_object()["cms_visibility"] = "hidden";
  EXPECT_EQ(put(vis).status, 200);
  // A new required field without a default breaks the stored entries; with a default it does not.
  json::array added = fields;
  added.push_back(json::object{{"key", "room"}, {"type", "text"}, {"required", true}});
  // Neither stored entry has a room, so the required field would make both invalid.
  EXPECT_EQ(put(added).code(), "schema_incompatible");
  added.back().as_object()["default"] = "Main hall";
  EXPECT_EQ(put(added).status, 200);
  // Removing a field that holds values conflicts.
  json::array removed;
  // Built from the original list, so it lacks seats and also the room added above.
  for (const auto& f : fields)
    if (f.at("key") != "seats") removed.push_back(f);
  EXPECT_EQ(put(removed).code(), "schema_incompatible");
  // Making a field unique needs distinct stored values: once both entries are talks, kind cannot be unique.
  ASSERT_EQ(Call("PUT", "/v1/content-type/event/entry/2",
                 R"({"data":{"title":"Translation workshop","code":"i18n-ws","kind":"talk","room":"Main hall"}})")
                .status,
            200);
  // Starts from the schema now in force, which leaves uniqueness of kind as the one difference
  // being judged.
  json::array unique = added;
  for (auto& f : unique)
    if (f.at("key") == "kind") f.as_object()["unique"] = true;
  EXPECT_EQ(put(unique).code(), "schema_incompatible");
  // An empty type can go.
  ASSERT_EQ(Call("POST", "/v1/content-type/", R"({"key":"note","name":"Note"})").status, 201);
  // The same request on "event" is refused while it has entries; "note" has none.
  EXPECT_EQ(Call("DELETE", "/v1/content-type/note").status, 204);
  EXPECT_EQ(Call("GET", "/v1/content-type/note").status, 404);
}

// Two seeded entries and six created ones make the total of 8 expected below.
TEST_F(StoreTest, EntryListPagesSortsAndSearches) {
  // Seats fall from 10 to 5 as ids rise, so ordering by seats is the reverse of creation order and
  // can't be matched by accident. For i = 5 the body has title "Evening 5", code "e5" and seats 5,
  // which is why e5 leads the ascending sort.
  for (int i = 0; i < 6; ++i)
    Call("POST", "/v1/content-type/event/entry",
         R"({"data":{"title":"Evening )" + std::to_string(i) + R"(","code":"e)" + std::to_string(i) + R"(","seats":)" +
             std::to_string(10 - i) + "}}");
  struct Q {
    const char* query;
    // Counts the matches before paging, while items is the length of the returned page: 8 entries
    // in pages of 3 leave 2 on page 3.
    int64_t total;
    size_t items;
    // A nullptr skips the check on rows that are not about order.
    const char* first_code;
  } cases[] = {
      {"", 8, 8, nullptr},
      {"size=3&page=3", 8, 2, nullptr},
      {"sort=seats:asc", 8, 8, "e5"},
      {"sort=seats:desc", 8, 8, "launch"},
      {"q=evening&sort=id:asc", 6, 6, "e0"},
      {"q=WORKSHOP", 1, 1, "i18n-ws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Call("GET", std::string("/v1/content-type/event/entry?") + c.query);
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.json.at("total").as_int64(), c.total);
    // Must hold before the first item is read below.
    ASSERT_EQ(r.json.at("items").as_array().size(), c.items);
    if (c.first_code) {
      EXPECT_EQ(r.json.at("items").at(0).at("data").at("code").as_string(), c.first_code);
    }
  }
  EXPECT_EQ(Call("GET", "/v1/content-type/event/entry?sort=colour:asc").code(), "invalid_sort");
  EXPECT_EQ(Call("GET", "/v1/content-type/event/entry?size=500").code(), "invalid_size");
}

// The last, empty path segment stands for the trailing slash: Call splits "/v1/media/" into the
// same three segments.
Request MakeUpload(const std::string& filename, const std::string& type, const std::string& content) {
  Request r;
  r.method = "POST";
  r.path = {"v1", "media", ""};
  r.parts = std::vector<Upload>{{"file", filename, type, content}};
  return r;
}

// The two accepted uploads get ids 5 (a.png) and 6 (d.svg), after the four seeded images. The
// lists further down depend on those ids and on refused uploads leaving nothing behind.
TEST_F(StoreTest, MediaUploadValidatesAndListsFilterAndSort) {
  // The length is given explicitly: 8 signature bytes and 10 digits make 18, the size the answer
  // must report.
  const std::string png("\x89PNG\r\n\x1a\n0123456789", 18);
  struct U {
    const char* name;
    const char* type;
    std::string content;
    int status;
    // Empty for an accepted upload, since code() returns "" when the answer has no "error" member.
    const char* code;
  } uploads[] = {
      {"a.png", "image/png", png, 201, ""},
      {"a.gif", "image/gif", "GIF89a", 415, "unsupported_media_type"},
      {"fake.png", "image/png", "not a png", 422, "invalid_file"},
      {"empty.png", "image/png", "", 422, "invalid_file"},
      {"d.svg", "image/svg+xml", "<svg xmlns='http://www.w3.org/2000/svg'/>", 201, ""},
  };
  for (const auto& u : uploads) {
    SCOPED_TRACE(u.name);
    auto r = Send(MakeUpload(u.name, u.type, u.content));
    EXPECT_EQ(r.status, u.status) << r.text;
    EXPECT_EQ(r.code(), u.code);
    if (u.status == 201) {
      EXPECT_EQ(r.json.at("filename").as_string(), u.name);
      EXPECT_EQ(r.json.at("size").as_int64(), static_cast<int64_t>(u.content.size()));
    }
  }
  // A JSON body without parts is refused. The path has no empty last segment here, so the form
  // without a trailing slash reaches the upload rules too.
  Request none;
  none.method = "POST";
  none.path = {"v1", "media"};
  none.body = "{}";
  EXPECT_EQ(Send(none).code(), "multipart_required");

  // Joins the ids of one page in the order returned, each followed by a space, so one string
  // comparison checks both membership and order.
  auto ids = [&](const std::string& query) {
    std::string out;
    Answer page = Call("GET", "/v1/media/?" + query);
    for (const auto& m : page.json.at("items").as_array()) out += std::to_string(m.at("id").as_int64()) + " ";
    return out;
  };
  EXPECT_EQ(ids(""), "6 5 4 3 2 1 ");
  // Six images in pages of 5 leave only id 6 for page 2.
  EXPECT_EQ(ids("sort=oldest&size=5"), "1 2 3 4 5 ");
  EXPECT_EQ(ids("sort=oldest&size=5&page=2"), "6 ");
  EXPECT_EQ(ids("filter=duplicates&sort=oldest"), "1 4 ");
  EXPECT_EQ(ids("filter=unused&q=harbour"), "4 ");  // 1 is article 1's cover
  // The refused fake.png and empty.png don't appear, and a.png (5) sorts before the two seeded
  // files.
  EXPECT_EQ(ids("sort=name&q=.png"), "5 4 1 ");
  EXPECT_EQ(Call("GET", "/v1/media/?filter=big").code(), "invalid_filter");
  // Images 1 and 4 hold the same bytes, yet only the one used as a cover is protected. The second
  // delete of 4 shows that the first one really removed it.
  EXPECT_EQ(Call("DELETE", "/v1/media/1").code(), "media_in_use");
  EXPECT_EQ(Call("DELETE", "/v1/media/4").status, 204);
  EXPECT_EQ(Call("DELETE", "/v1/media/4").code(), "media_not_found");
}

}  // namespace
}  // namespace sandbox
