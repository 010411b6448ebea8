// The assembled server: identity, instructions, the catalogue in registration
// order with its annotation sets and input records, then the resource and
// the prompts.
#include <gtest/gtest.h>

#include <set>

#include "server/docs.h"
#include "server/records.h"
#include "server_fixture.h"

namespace dorivane::server {
namespace {

using catalogue_test::CatalogueTest;
using catalogue_test::SafeCatalogueTest;

// `None` means that the tool has no annotation object at all. `Idempotent` is a different case:
// the object is there, but its destructive hint is left unset.
enum Set { ReadOnly, NonDestructive, IdempotentNonDestructive, Idempotent, Destructive, None };

// `record` is the name of the input record, not of a C++ type. The same name opens the decoder's
// error messages, as in "createEntryInput.data", so renaming a record changes texts that callers
// see.
struct Row {
  const char* name;
  Set set;
  const char* record;
};

// The catalogue in registration order; the last five exist only with the
// destructive switch.
const Row kCatalogue[] = {
    {"list_articles", ReadOnly, "listArticlesInput"},
    {"get_article", ReadOnly, "getArticleInput"},
    {"create_article", NonDestructive, "createArticleInput"},
    {"update_article", NonDestructive, "updateArticleInput"},
    {"update_article_body", Idempotent, "updateArticleBodyInput"},
    {"publish_article", IdempotentNonDestructive, "articleIDInput"},
    {"unpublish_article", IdempotentNonDestructive, "articleIDInput"},
    {"schedule_article", IdempotentNonDestructive, "scheduleArticleInput"},
    {"cancel_article_schedule", IdempotentNonDestructive, "articleIDInput"},
    {"retry_article_schedule", NonDestructive, "articleIDInput"},
    {"schedule_story", IdempotentNonDestructive, "scheduleStoryInput"},
    {"check_seo", ReadOnly, "articleIDInput"},
    {"list_authors", ReadOnly, "emptyInput"},
    {"get_site_languages", ReadOnly, "siteKeyInput"},
    {"create_translation", NonDestructive, "createTranslationInput"},
    {"move_story", NonDestructive, "moveStoryInput"},
    {"list_media", ReadOnly, "listMediaInput"},
    {"upload_media", NonDestructive, "uploadMediaInput"},
    {"list_sites", ReadOnly, "emptyInput"},
    {"get_sitemap", ReadOnly, "sitemapInput"},
    {"lookup_public_article", ReadOnly, "lookupPublicArticleInput"},
    {"resolve_public_story", ReadOnly, "resolvePublicStoryInput"},
    {"list_content_types", ReadOnly, "emptyInput"},
    {"get_content_type", ReadOnly, "contentTypeKeyInput"},
    {"create_content_type", NonDestructive, "createContentTypeInput"},
    {"update_content_type", IdempotentNonDestructive, "updateContentTypeInput"},
    {"list_entries", ReadOnly, "listEntriesInput"},
    {"get_entry", ReadOnly, "entryIDInput"},
    {"create_entry", NonDestructive, "createEntryInput"},
    {"update_entry", IdempotentNonDestructive, "updateEntryInput"},
    {"delete_content_type", Destructive, "contentTypeKeyInput"},
    {"delete_entry", Destructive, "entryIDInput"},
    {"delete_article", None, "articleIDInput"},
    {"delete_media", None, "mediaIDInput"},
    {"delete_story", Destructive, "storyIDInput"},
};

// Checks one tool's hints against its set. A failed `ASSERT` returns from this function only, so
// `expectCatalogue` goes on to the next tool.
void expectSet(const mcp::Tool& t, Set set) {
  SCOPED_TRACE(t.name);
  if (set == None) {
    EXPECT_EQ(t.annotations, nullptr);
    return;
  }
  ASSERT_NE(t.annotations, nullptr);
  const auto& a = *t.annotations;
  EXPECT_EQ(a.title, "");
  EXPECT_FALSE(a.openWorldHint.has_value());
  // These two hints are compared for every set, so they must also be false where the set does not
  // call for them. A tool that changes things but claims to be read-only fails here.
  EXPECT_EQ(a.readOnlyHint, set == ReadOnly);
  EXPECT_EQ(a.idempotentHint, set == Idempotent || set == IdempotentNonDestructive);
  // The destructive hint has three states: true, false and not given. For the sets under
  // `default`, `ReadOnly` and `Idempotent`, it must be absent, and an explicit false would fail.
  // So `update_article_body`, which overwrites the old text, makes no claim to be harmless.
  switch (set) {
    case NonDestructive:
    case IdempotentNonDestructive:
      EXPECT_EQ(a.destructiveHint, std::optional<bool>(false));
      break;
    case Destructive:
      EXPECT_EQ(a.destructiveHint, std::optional<bool>(true));
      break;
    default:
      EXPECT_FALSE(a.destructiveHint.has_value());
  }
}

// Compares the tools with the first `count` rows of `kCatalogue`, which works for both server
// forms because the switch only adds rows at the end. With 30 the check stops after
// `update_entry`. A new tool that does not depend on the switch must go before
// `delete_content_type`, and both counts must be raised.
void expectCatalogue(const mcp::Server& srv, std::size_t count) {
  // The size is asserted first, because the loop indexes `tools()` up to `count`.
  ASSERT_EQ(srv.tools().size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& t = srv.tools()[i];
    EXPECT_EQ(t.name, kCatalogue[i].name) << "position " << i + 1;
    expectSet(t, kCatalogue[i].set);
    ASSERT_NE(t.input, nullptr);
    EXPECT_EQ(t.input->name, kCatalogue[i].record) << t.name;
    EXPECT_FALSE(t.description.empty()) << t.name;
    EXPECT_TRUE(t.invoke) << t.name;
  }
}

TEST_F(CatalogueTest, AllThirtyFiveWithTheSwitch) { expectCatalogue(*server_, 35); }

TEST_F(SafeCatalogueTest, ThirtyWithoutTheSwitchAndNoDeletes) {
  expectCatalogue(*server_, 30);
  // `rfind` with position 0 can match only at the start of the name, so it returns 0 exactly when
  // the name begins with "delete_".
  for (const auto& t : server_->tools()) EXPECT_NE(t.name.rfind("delete_", 0), 0u) << t.name;
  for (const char* name : {"delete_content_type", "delete_entry", "delete_article", "delete_media", "delete_story"})
    EXPECT_EQ(server_->findTool(name), nullptr) << name;
}

TEST_F(CatalogueTest, SharedAnnotationObjects) {
  // Compares addresses and not contents: two equal sets held in separate objects count as
  // different here. The lookup is dereferenced directly, so the name must be a registered tool.
  auto ann = [&](const char* name) { return server_->findTool(name)->annotations.get(); };
  // One Read-only set and one Idempotent non-destructive set for all their tools.
  for (const auto& r : kCatalogue) {
    if (r.set == ReadOnly) {
      EXPECT_EQ(ann(r.name), ann("list_articles")) << r.name;
    }
    if (r.set == IdempotentNonDestructive) {
      EXPECT_EQ(ann(r.name), ann("publish_article")) << r.name;
    }
  }
  // Two separate Non-destructive sets: the tools that add, and those that change.
  for (const char* n : {"create_translation", "upload_media", "create_content_type", "create_entry"})
    EXPECT_EQ(ann(n), ann("create_article")) << n;
  for (const char* n : {"retry_article_schedule", "move_story"}) EXPECT_EQ(ann(n), ann("update_article")) << n;
  // `expectSet` finds the same hints in both of these, so only the address can tell the two sets
  // apart.
  EXPECT_NE(ann("create_article"), ann("update_article"));
  // Destructive sets are made where they are used.
  EXPECT_NE(ann("delete_story"), ann("delete_entry"));
  EXPECT_NE(ann("delete_entry"), ann("delete_content_type"));
}

TEST_F(CatalogueTest, SomeDescriptionsVerbatim) {
  EXPECT_EQ(server_->findTool("get_article")->description, "Get one article.");
  EXPECT_EQ(server_->findTool("delete_media")->description, "Permanently delete an image.");
  EXPECT_EQ(server_->findTool("upload_media")->description, "Upload an image from a local path or base64 content.");
  EXPECT_EQ(server_->findTool("update_article_body")->description,
            "Replace the body of an article. The previous body is overwritten. Body only: use update_article for the "
            "title, slug, authors, site, SEO fields or if_revision.");
  // Every description is distinct: no row took another row's text.
  std::set<std::string> seen;
  // `insert` reports false in `second` when the text is already in the set, and the tool named in
  // the failure is the later of the two.
  for (const auto& t : server_->tools()) EXPECT_TRUE(seen.insert(t.description).second) << t.name;
}

TEST_F(CatalogueTest, IdentityInstructionsResourceAndPrompts) {
  EXPECT_EQ(server_->info().name, "dorivane");
  EXPECT_EQ(server_->info().version, "v3.10.4-beta");
  EXPECT_EQ(server_->instructions(),
            "Tools for a Dorivane instance. Read the dorivane://docs/llms-full.txt resource for the API rules. "
            "Articles are created as drafts; ask before publishing.");
  EXPECT_EQ(server_->instructions().size(), 152u);
  // The sizes are asserted before the elements are read, so a missing resource or prompt fails the
  // test without an access past the end.
  ASSERT_EQ(server_->resources().size(), 1u);
  EXPECT_EQ(server_->resources()[0].uri, "dorivane://docs/llms-full.txt");
  EXPECT_EQ(server_->resources()[0].name, "llms-full.txt");
  ASSERT_EQ(server_->prompts().size(), 2u);
  EXPECT_EQ(server_->prompts()[0].name, "write_and_publish_article");
  EXPECT_EQ(server_->prompts()[1].name, "migrate_to_localization");
}

// The published text is compared byte for byte, so the order of members counts as well. A record
// without fields leaves out "properties" and "required" altogether, and both records refuse
// arguments they do not know.
TEST(Records, SharedRecordsPublishTheirFixedSchemas) {
  EXPECT_EQ(mcp::publishSchema(emptyRecord.schema()), R"({"type":"object","additionalProperties":false})");
  EXPECT_EQ(mcp::publishSchema(articleIDRecord.schema()),
            R"({"type":"object","properties":{"id":{"type":"integer","description":"article id"}},)"
            R"("required":["id"],"additionalProperties":false})");
}

TEST(Records, NullableKindsWhereTheHandlersNeedThem) {
  // The handlers tell a given value from none only through these kinds.
  auto kind = [](const mcp::RecordSchema& s, std::string_view key) {
    // An unknown key gives an empty optional, which equals no kind. A renamed or removed field
    // therefore fails the comparison.
    for (const auto& f : s.fields)
      if (f.key == key) return std::optional<mcp::Kind>(f.kind);
    return std::optional<mcp::Kind>();
  };
  // The kind has to admit null, because null and a missing key mean different things for this
  // field. `hasArgument` is tested with this same key for telling the two apart.
  EXPECT_EQ(kind(scheduleArticleRecord.schema(), "if_publish_at"), mcp::Kind::TextOrNull);
  EXPECT_EQ(kind(updateArticleRecord.schema(), "author_ids"), mcp::Kind::IntegerList);
  EXPECT_EQ(kind(updateArticleRecord.schema(), "seo_dismissed"), mcp::Kind::TextList);
  EXPECT_EQ(kind(updateArticleRecord.schema(), "noindex"), mcp::Kind::BooleanOrNull);
  EXPECT_EQ(kind(createTranslationRecord.schema(), "source_article_id"), mcp::Kind::IntegerOrNull);
  EXPECT_EQ(kind(scheduleStoryRecord.schema(), "versions"), mcp::Kind::IntegerList);
  EXPECT_EQ(kind(updateContentTypeRecord.schema(), "fields"), mcp::Kind::ObjectList);
  EXPECT_EQ(kind(updateEntryRecord.schema(), "data"), mcp::Kind::Object);
  // Only id is required in an update; nothing in an upload.
  for (const auto& f : updateArticleRecord.schema().fields) EXPECT_EQ(f.required, f.key == "id") << f.key;
  for (const auto& f : uploadMediaRecord.schema().fields) EXPECT_FALSE(f.required) << f.key;
}

// The index is sorted by name, whereas `tools()` keeps the order of registration, where
// `list_articles` comes first and `update_entry` last in this form of the server. Here
// "upload_media" comes after "update_entry" because "l" sorts after "d".
TEST_F(SafeCatalogueTest, FirstAndLastByName) {
  const auto& idx = server_->toolIndex();
  EXPECT_EQ(idx.begin()->first, "cancel_article_schedule");
  EXPECT_EQ(idx.rbegin()->first, "upload_media");
}

}  // namespace
}  // namespace dorivane::server
