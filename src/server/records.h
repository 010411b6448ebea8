// The input records of the tools: one plain struct per distinct input, and
// beside it the Record that lists its fields (member, JSON key, value kind by
// member type, required mark, description). From that one list come the
// published "inputSchema" and the decoding of checked arguments (mcp/schema.h).
//
// The Records are namespace-scope constants with static storage duration:
// the tool registry keeps a pointer to each one for the life of the process.
// Several tools share one record; that is allowed and gives equal schemas.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp/schema.h"

namespace dorivane::server {

using mcp::field;
using mcp::Object;
using mcp::Optional;
using mcp::Required;

// ---- Shared records -------------------------------------------------------

struct emptyInput {};
// Inline gives the program one object for this constant however many source files include the
// header, so a pointer kept to it means the same record everywhere; a plain namespace-scope const
// would give each including file its own copy.
inline const auto emptyRecord = mcp::record<emptyInput>("emptyInput");

// A field has to be entered twice, as a member here and as a field() in the record below. A member
// missing from the record gets neither a schema entry nor a decoded value, so it would keep its
// initial value whatever the caller sent.
struct articleIDInput {
  int64_t ID = 0;
};
// The record's name is passed as text, so renaming the struct does not change it. The member
// pointer is what ties the JSON key "id" to the place where the decoded number is stored.
inline const auto articleIDRecord =
    mcp::record<articleIDInput>("articleIDInput", field("ID", "id", &articleIDInput::ID, Required, "article id"));

// ---- Article reading ------------------------------------------------------

struct listArticlesInput {
  // The zero initializers matter for optional numbers: without them, a default-initialized struct
  // would hold an indeterminate value when the caller leaves the key out. A plain int64_t also has
  // no state for "absent", so an omitted page and an explicit 0 look alike, which works because
  // pages count from 1.
  int64_t Page = 0;
  int64_t Size = 0;
  // Published under the short key "q", not "query"; listMediaInput and listEntriesInput do the
  // same.
  std::string Query;
  std::string Status;
  std::string Sort;
  std::string Site;
  std::string SEO;
  std::string Lang;
  std::string Format;
  std::string Group;
  // Has a meaning only together with Group. For example, group=story, tab=missing and lang=fr asks
  // for the stories that have no French version; the same tab without a language names nothing to
  // be missing.
  std::string Tab;
  int64_t Author = 0;
};
// Page and Size have the same member type, so swapping their pointers would still compile and
// would silently send each value to the other member. Check each JSON key against its pointer when
// editing this list. Allowed values such as the four page sizes appear here as description text,
// since the member types are plain numbers and strings.
inline const auto listArticlesRecord = mcp::record<listArticlesInput>(
    "listArticlesInput", field("Page", "page", &listArticlesInput::Page, Optional, "page number from 1"),
    field("Size", "size", &listArticlesInput::Size, Optional, "page size: 5, 25, 50 or 100"),
    field("Query", "q", &listArticlesInput::Query, Optional, "text matched in the title"),
    field("Status", "status", &listArticlesInput::Status, Optional, "online or draft"),
    field("Sort", "sort", &listArticlesInput::Sort, Optional, "field:direction, e.g. title:asc or updated_at:desc"),
    field("Site", "site", &listArticlesInput::Site, Optional, "site key"),
    field("SEO", "seo", &listArticlesInput::SEO, Optional, "ready, suggestions or hidden"),
    field("Lang", "lang", &listArticlesInput::Lang, Optional, "language tag of the versions to list, e.g. en or pt-BR"),
    field("Format", "format", &listArticlesInput::Format, Optional, "body format: markdown, html or json"),
    field("Group", "group", &listArticlesInput::Group, Optional,
          "story to list one row per story instead of one per version"),
    field("Tab", "tab", &listArticlesInput::Tab, Optional,
          "with group=story: all or missing (stories lacking the language given in lang)"),
    field("Author", "author", &listArticlesInput::Author, Optional, "byline id, see list_authors"));

// ID names one article, which is one language version; the story that groups the versions has an
// id of its own, taken by the inputs with a StoryID member.
struct getArticleInput {
  int64_t ID = 0;
  // This chooses the form of the body that is read. The writing inputs take HTML, so a body
  // fetched in order to be edited and sent back has to be read as html.
  std::string Format;
};
inline const auto getArticleRecord = mcp::record<getArticleInput>(
    "getArticleInput", field("ID", "id", &getArticleInput::ID, Required, "article id"),
    field("Format", "format", &getArticleInput::Format, Optional, "body format: markdown, html or json"));

// ---- Article writing ------------------------------------------------------

struct createArticleInput {
  std::string Title;
  std::string Body;
  std::string Site;
  std::string Lang;
};
// Site and Lang can be plain strings because an empty text is no usable site key or language tag,
// so it can stand for "omitted". With both left out, the article goes to the default site in that
// site's starting language.
inline const auto createArticleRecord = mcp::record<createArticleInput>(
    "createArticleInput", field("Title", "title", &createArticleInput::Title, Required, "3 to 200 characters"),
    field("Body", "body", &createArticleInput::Body, Required, "HTML body"),
    field("Site", "site", &createArticleInput::Site, Optional, "site key to create on; the default site when omitted"),
    field("Lang", "lang", &createArticleInput::Lang, Optional,
          "language tag, e.g. fr or pt-BR; the starting language of the site when omitted"));

// Apart from ID, the members are std::optional so that an absent key stays distinct from an empty,
// zero or false value. With plain members, a call changing just the title would look the same as
// one that also sets an empty body and noindex to false.
struct updateArticleInput {
  int64_t ID = 0;
  std::optional<std::string> Title;
  std::optional<std::string> Body;
  // Three cases: no value means the caller sent no slug, an empty string asks for a new one made
  // from the title, and other text is the new slug itself.
  std::optional<std::string> Slug;
  // A numeric id, unlike the site keys that the other inputs use, and limited to a story with a
  // single version. moveStoryInput names the story and the destination by key instead.
  std::optional<int64_t> SiteID;
  // The list replaces the old one and its order counts. To add author 9 behind author 4, send [4,
  // 9]; sending [9] alone drops author 4, and [] leaves no author at all.
  std::optional<std::vector<int64_t>> AuthorIDs;
  // Guards against overwriting another save. If the caller read revision 7 and sends 7, the save
  // goes through while the article is still at 7; once someone else has saved, it is refused with
  // 409 and the caller has to read again.
  std::optional<int64_t> IfRevision;
  std::optional<std::string> Excerpt;
  std::optional<std::string> SEOTitle;
  std::optional<std::string> SEODescription;
  std::optional<int64_t> CoverImageID;
  std::optional<std::string> CoverImageAlt;
  std::optional<std::string> SocialTitle;
  std::optional<std::string> SocialDescription;
  std::optional<int64_t> SocialImageID;
  std::optional<std::string> CanonicalURL;
  std::optional<bool> Noindex;
  // Another whole list: an empty vector clears the dismissed codes, which is why it must remain
  // distinct from a key that was not sent.
  std::optional<std::vector<std::string>> SEODismissed;
};
inline const auto updateArticleRecord = mcp::record<updateArticleInput>(
    "updateArticleInput", field("ID", "id", &updateArticleInput::ID, Required, "article id"),
    field("Title", "title", &updateArticleInput::Title, Optional, "3 to 200 characters"),
    field("Body", "body", &updateArticleInput::Body, Optional, "new HTML body, replaces the old one"),
    field("Slug", "slug", &updateArticleInput::Slug, Optional, "new slug; empty regenerates it from the title"),
    field("SiteID", "site_id", &updateArticleInput::SiteID, Optional,
          "id of the site to move a single-version story to"),
    field("AuthorIDs", "author_ids", &updateArticleInput::AuthorIDs, Optional,
          "the whole ordered list of byline ids; [] removes every author"),
    field("IfRevision", "if_revision", &updateArticleInput::IfRevision, Optional,
          "revision read earlier; the save is refused with 409 revision_conflict if it changed"),
    field("Excerpt", "excerpt", &updateArticleInput::Excerpt, Optional, "300 characters"),
    field("SEOTitle", "seo_title", &updateArticleInput::SEOTitle, Optional, "120 characters"),
    field("SEODescription", "seo_description", &updateArticleInput::SEODescription, Optional, "meta description"),
    field("CoverImageID", "cover_image_id", &updateArticleInput::CoverImageID, Optional, "an existing image id"),
    field("CoverImageAlt", "cover_image_alt", &updateArticleInput::CoverImageAlt, Optional, "200 characters"),
    field("SocialTitle", "social_title", &updateArticleInput::SocialTitle, Optional, "120 characters"),
    field("SocialDescription", "social_description", &updateArticleInput::SocialDescription, Optional,
          "320 characters"),
    field("SocialImageID", "social_image_id", &updateArticleInput::SocialImageID, Optional, "an existing image id"),
    field("CanonicalURL", "canonical_url", &updateArticleInput::CanonicalURL, Optional,
          "empty or an absolute https URL"),
    field("Noindex", "noindex", &updateArticleInput::Noindex, Optional, "hide the article from search engines"),
    field("SEODismissed", "seo_dismissed", &updateArticleInput::SEODismissed, Optional,
          "SEO suggestion codes to dismiss; [] clears them"));

// Body is a plain string here and an optional in updateArticleInput: it is required in this input,
// so there is no "not sent" case to tell apart.
struct updateArticleBodyInput {
  int64_t ID = 0;
  std::string Body;
};
inline const auto updateArticleBodyRecord = mcp::record<updateArticleBodyInput>(
    "updateArticleBodyInput", field("ID", "id", &updateArticleBodyInput::ID, Required, "article id"),
    field("Body", "body", &updateArticleBodyInput::Body, Required, "new HTML body, replaces the old one"));

// ---- Scheduling -----------------------------------------------------------

inline constexpr std::string_view kPublishAtDescription =
    "RFC 3339 instant with an offset or Z, or a wall-clock time without offset read in the site time zone";

// PublishAt stays text because its meaning can depend on the site. "2030-05-01T09:00:00Z" fixes an
// instant by itself, while "2030-05-01T09:00:00" becomes one only once the site's time zone is
// known, and the record does not have that.
struct scheduleArticleInput {
  int64_t ID = 0;
  std::string PublishAt;
  std::optional<std::string> IfPublishAt;
};
// The shared description is constexpr, so it is initialized before any dynamic initialization
// starts and can be used here whatever order the records are built in.
inline const auto scheduleArticleRecord = mcp::record<scheduleArticleInput>(
    "scheduleArticleInput", field("ID", "id", &scheduleArticleInput::ID, Required, "article id"),
    field("PublishAt", "publish_at", &scheduleArticleInput::PublishAt, Required, kPublishAtDescription),
    field("IfPublishAt", "if_publish_at", &scheduleArticleInput::IfPublishAt, Optional,
          "the publish_at you last read, or null when you saw no schedule; omit for last write wins"));

struct scheduleStoryInput {
  int64_t StoryID = 0;
  std::string PublishAt;
  // Names the versions to schedule by article id, not by language. The limits, 1 to 50 ids without
  // repeats, are given in the description; the vector type itself would also hold an empty list or
  // the same id twice.
  std::optional<std::vector<int64_t>> Versions;
};
inline const auto scheduleStoryRecord = mcp::record<scheduleStoryInput>(
    "scheduleStoryInput", field("StoryID", "story_id", &scheduleStoryInput::StoryID, Required, "story id"),
    field("PublishAt", "publish_at", &scheduleStoryInput::PublishAt, Required, kPublishAtDescription),
    field("Versions", "versions", &scheduleStoryInput::Versions, Required,
          "1 to 50 distinct article ids of the story"));

// ---- Sites, stories and translations --------------------------------------

struct siteKeyInput {
  std::string Key;
};
inline const auto siteKeyRecord =
    mcp::record<siteKeyInput>("siteKeyInput", field("Key", "key", &siteKeyInput::Key, Required, "site key"));

struct storyIDInput {
  int64_t StoryID = 0;
};
inline const auto storyIDRecord = mcp::record<storyIDInput>(
    "storyIDInput", field("StoryID", "story_id", &storyIDInput::StoryID, Required, "story id"));

// The page sizes differ from those of the article and media lists: 500 is offered here and 5 is
// not, so the descriptions cannot be shared.
struct sitemapInput {
  std::string Key;
  int64_t Page = 0;
  int64_t Size = 0;
};
inline const auto sitemapRecord =
    mcp::record<sitemapInput>("sitemapInput", field("Key", "key", &sitemapInput::Key, Required, "site key"),
                              field("Page", "page", &sitemapInput::Page, Optional, "page number from 1"),
                              field("Size", "size", &sitemapInput::Size, Optional, "25, 50, 100 or 500"));

// ID may be any version of the story, since it serves to find the story. It is also the source of
// the copy when no other version is named.
struct createTranslationInput {
  int64_t ID = 0;
  std::string Lang;
  std::string Title;
  // Required because a bool cannot show that it was left out: an omitted copy would read as false
  // and quietly create an empty translation where a duplicate was wanted.
  bool Copy = false;
  // With id 12, copy true and no source, version 12 is copied; with source_article_id 15, version
  // 15 is. The link to Copy is written in the description, because each field carries its own
  // required mark independently of the others.
  std::optional<int64_t> SourceArticleID;
};
inline const auto createTranslationRecord = mcp::record<createTranslationInput>(
    "createTranslationInput",
    field("ID", "id", &createTranslationInput::ID, Required, "id of any version of the story"),
    field("Lang", "lang", &createTranslationInput::Lang, Required, "language tag of the new version, e.g. fr or pt-BR"),
    field("Title", "title", &createTranslationInput::Title, Required, "3 to 200 characters"),
    field("Copy", "copy", &createTranslationInput::Copy, Required,
          "required: true duplicates the source, false creates an empty translation"),
    field("SourceArticleID", "source_article_id", &createTranslationInput::SourceArticleID, Optional,
          "version to copy from, only with copy true; defaults to id"));

struct moveStoryInput {
  int64_t StoryID = 0;
  std::string Site;
};
inline const auto moveStoryRecord = mcp::record<moveStoryInput>(
    "moveStoryInput", field("StoryID", "story_id", &moveStoryInput::StoryID, Required, "story id"),
    field("Site", "site", &moveStoryInput::Site, Required, "key of the destination site"));

// ---- Public reads ---------------------------------------------------------

struct lookupPublicArticleInput {
  std::string Site;
  std::string Lang;
  std::string Slug;
  std::string Format;
};
inline const auto lookupPublicArticleRecord = mcp::record<lookupPublicArticleInput>(
    "lookupPublicArticleInput", field("Site", "site", &lookupPublicArticleInput::Site, Required, "site key"),
    field("Lang", "lang", &lookupPublicArticleInput::Lang, Required, "language tag"),
    field("Slug", "slug", &lookupPublicArticleInput::Slug, Required, "article slug"),
    field("Format", "format", &lookupPublicArticleInput::Format, Optional, "body format: markdown, html or json"));

struct resolvePublicStoryInput {
  std::string Site;
  int64_t StoryID = 0;
  std::string Lang;
  // Takes the word "default", not a language tag. If lang=de is not published, fallback=default
  // serves the version in the site's default language.
  std::string Fallback;
  std::string Format;
};
inline const auto resolvePublicStoryRecord = mcp::record<resolvePublicStoryInput>(
    "resolvePublicStoryInput", field("Site", "site", &resolvePublicStoryInput::Site, Required, "site key"),
    field("StoryID", "story_id", &resolvePublicStoryInput::StoryID, Required, "story id"),
    field("Lang", "lang", &resolvePublicStoryInput::Lang, Optional,
          "language tag; the site default language when omitted"),
    field("Fallback", "fallback", &resolvePublicStoryInput::Fallback, Optional,
          "default to serve the default-language version when lang is not published"),
    field("Format", "format", &resolvePublicStoryInput::Format, Optional, "body format: markdown, html or json"));

// ---- Media ----------------------------------------------------------------

struct listMediaInput {
  std::string Query;
  std::string Filter;
  std::string Sort;
  int64_t Page = 0;
  int64_t Size = 0;
};
inline const auto listMediaRecord = mcp::record<listMediaInput>(
    "listMediaInput", field("Query", "q", &listMediaInput::Query, Optional, "search text"),
    field("Filter", "filter", &listMediaInput::Filter, Optional, "all, unused or duplicates"),
    field("Sort", "sort", &listMediaInput::Sort, Optional, "newest, oldest, name, largest or total_size"),
    field("Page", "page", &listMediaInput::Page, Optional, "page number from 1"),
    field("Size", "size", &listMediaInput::Size, Optional, "page size: 5, 25, 50 or 100"));

// The file comes either from Path or from Base64 with Filename. A required mark applies to a field
// in every call and cannot express such a choice, so all three are optional, and a call with none
// of them still satisfies the marks.
struct uploadMediaInput {
  std::string Path;
  std::string Base64;
  std::string Filename;
};
inline const auto uploadMediaRecord = mcp::record<uploadMediaInput>(
    "uploadMediaInput",
    field("Path", "path", &uploadMediaInput::Path, Optional, "path of a local PNG, JPEG, WEBP or SVG file"),
    field("Base64", "base64", &uploadMediaInput::Base64, Optional, "base64 file content, instead of path"),
    field("Filename", "filename", &uploadMediaInput::Filename, Optional, "file name, required with base64"));

struct mediaIDInput {
  int64_t ID = 0;
};
inline const auto mediaIDRecord =
    mcp::record<mediaIDInput>("mediaIDInput", field("ID", "id", &mediaIDInput::ID, Required, "image id"));

// ---- Content types --------------------------------------------------------

struct contentTypeKeyInput {
  std::string Key;
};
inline const auto contentTypeKeyRecord = mcp::record<contentTypeKeyInput>(
    "contentTypeKeyInput", field("Key", "key", &contentTypeKeyInput::Key, Required, "content type key"));

struct createContentTypeInput {
  std::string Key;
  std::string Name;
  std::string Icon;
  // Each definition is a free JSON object, as its options depend on the field's type. The keys a
  // definition may have are therefore told to the caller in the description, not by members of a
  // struct.
  std::optional<std::vector<Object>> Fields;
};
inline const auto createContentTypeRecord = mcp::record<createContentTypeInput>(
    "createContentTypeInput", field("Key", "key", &createContentTypeInput::Key, Required, "content type key"),
    field("Name", "name", &createContentTypeInput::Name, Required, "display name"),
    field("Icon", "icon", &createContentTypeInput::Icon, Optional, "icon name"),
    field("Fields", "fields", &createContentTypeInput::Fields, Optional,
          "field definitions: key, label, type, cms_visibility and the options of the type"));

struct updateContentTypeInput {
  std::string Key;
  std::string Name;
  std::string Icon;
  std::optional<std::vector<Object>> Fields;
};
// Unlike on creation, fields is required: the list replaces the stored one, so the caller has to
// state it in full. To add a field to a type that has two, send all three definitions.
inline const auto updateContentTypeRecord = mcp::record<updateContentTypeInput>(
    "updateContentTypeInput", field("Key", "key", &updateContentTypeInput::Key, Required, "content type key"),
    field("Name", "name", &updateContentTypeInput::Name, Required, "display name"),
    field("Icon", "icon", &updateContentTypeInput::Icon, Optional, "icon name"),
    field("Fields", "fields", &updateContentTypeInput::Fields, Required,
          "the whole list of field definitions; replaces the stored one"));

// ---- Entries --------------------------------------------------------------

struct listEntriesInput {
  std::string Key;
  int64_t Page = 0;
  int64_t Size = 0;
  std::string Sort;
  std::string Query;
};
// This size description names no fixed set of values, unlike the ones for articles, media and the
// sitemap.
inline const auto listEntriesRecord = mcp::record<listEntriesInput>(
    "listEntriesInput", field("Key", "key", &listEntriesInput::Key, Required, "content type key"),
    field("Page", "page", &listEntriesInput::Page, Optional, "page number from 1"),
    field("Size", "size", &listEntriesInput::Size, Optional, "page size"),
    field("Sort", "sort", &listEntriesInput::Sort, Optional, "field:direction, e.g. updated_at:desc"),
    field("Query", "q", &listEntriesInput::Query, Optional, "search text"));

// An entry is addressed by its content type's key together with its id, so both are required, here
// and in updateEntryInput.
struct entryIDInput {
  std::string Key;
  int64_t ID = 0;
};
inline const auto entryIDRecord =
    mcp::record<entryIDInput>("entryIDInput", field("Key", "key", &entryIDInput::Key, Required, "content type key"),
                              field("ID", "id", &entryIDInput::ID, Required, "entry id"));

struct createEntryInput {
  std::string Key;
  // The optional lets the struct tell "no object" from an empty object {}. The Required mark is
  // separate from the member type: it says that the key has to be among the arguments.
  std::optional<Object> Data;
};
inline const auto createEntryRecord = mcp::record<createEntryInput>(
    "createEntryInput", field("Key", "key", &createEntryInput::Key, Required, "content type key"),
    field("Data", "data", &createEntryInput::Data, Required, "field values by field key"));

struct updateEntryInput {
  std::string Key;
  int64_t ID = 0;
  // Replaces the values as a whole, so a caller changing one field sends the others along as well.
  // A null is kept as a value: {"subtitle": null} writes null to subtitle and is not the same as
  // leaving the key out.
  std::optional<Object> Data;
};
inline const auto updateEntryRecord = mcp::record<updateEntryInput>(
    "updateEntryInput", field("Key", "key", &updateEntryInput::Key, Required, "content type key"),
    field("ID", "id", &updateEntryInput::ID, Required, "entry id"),
    field("Data", "data", &updateEntryInput::Data, Required,
          "the whole field values by field key; a key sent as null is written as null"));

}  // namespace dorivane::server
