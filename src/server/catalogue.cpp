// The tool catalogue in registration order, one row per tool: name,
// annotation set, input record, description, and either the request shape or
// the operation of `server` that serves it. Registration order does not show
// to the client (lists are sorted by name) but is kept fixed all the same.
//
// Paths: {id} and {story_id} are written in decimal ("-" for negatives);
// keys, site keys and other texts in a path are escaped as one segment.
#include "server/catalogue.h"

#include "server/records.h"

namespace dorivane::server {

namespace {

// Builds one immutable annotation set. An empty destructive leaves destructiveHint without a
// value, which is not the same as false: false states that the tool is non-destructive, no value
// states nothing. The result is const because several tools may hold the same set.
std::shared_ptr<const mcp::ToolAnnotations> hintSet(std::optional<bool> destructive, bool idempotent, bool readOnly) {
  mcp::ToolAnnotations a;
  a.destructiveHint = destructive;
  a.idempotentHint = idempotent;
  a.readOnlyHint = readOnly;
  return std::make_shared<const mcp::ToolAnnotations>(std::move(a));
}

}  // namespace

// Keeps the server and the controls by reference and shares ownership of self, since each handler
// registered later copies self_ and so keeps the object alive after the catalogue is gone. The
// shared sets must be made here, before the first add, because annotations() hands out these
// pointers as they are.
Catalogue::Catalogue(mcp::Server& srv, std::shared_ptr<const server> self, const Controls& controls)
    : srv_(srv), self_(std::move(self)), controls_(controls) {
  // One Read-only set, two separate Non-destructive sets (the tools that add
  // something and those that change something) and one Idempotent
  // non-destructive set; the client cannot tell shared from separate sets.
  readOnly_ = hintSet(std::nullopt, false, true);
  creates_ = hintSet(false, false, false);
  changes_ = hintSet(false, false, false);
  idempotentNonDestructive_ = hintSet(false, true, false);
}

// Maps a row's hint to its set. Both add overloads call this before asking the controls, so the
// controls judge a tool by the very set that is then registered with it.
std::shared_ptr<const mcp::ToolAnnotations> Catalogue::annotations(Hints hints) const {
  switch (hints) {
    case Hints::ReadOnly:
      return readOnly_;
    case Hints::Creates:
      return creates_;
    case Hints::Changes:
      return changes_;
    case Hints::IdempotentNonDestructive:
      return idempotentNonDestructive_;
    case Hints::Idempotent:  // made where used
      return hintSet(std::nullopt, true, false);
    case Hints::Destructive:  // made where used
      return hintSet(true, false, false);
    // None leaves the switch and ends in the null pointer below. With no default label, a compiler
    // that checks enum switches can point out a new Hints value without a case; until it gets one,
    // that value would yield null too.
    case Hints::None:
      break;
  }
  return nullptr;
}

namespace {

using H = Hints;
// Short names for the third entry of a body row. A row without that entry gets When::Always, so an
// empty text is still sent as "" and an optional without a value as null.
constexpr When IfNotEmpty = When::IfNotEmpty;
constexpr When IfGiven = When::IfGiven;

// Path suffixes after an article or story id.
template <class Rec>
PathOf<Rec> article(const char* suffix) {
  // The lambda keeps the pointer, not a copy of the text, and runs at each call of the tool, so
  // suffix must live as long as the registered handler; the string literals used below do. With ID
  // 7 and "/publish" the path is "/v1/article/7/publish", and an empty suffix gives the article
  // itself. Rec appears in no parameter type, so each use has to name it.
  return [suffix](const Rec& in) { return articlePath(in.ID) + suffix; };
}
// Same as article(), but reads StoryID instead of ID, so it fits only records that have that
// member.
template <class Rec>
PathOf<Rec> story(const char* suffix) {
  return [suffix](const Rec& in) { return storyPath(in.StoryID) + suffix; };
}

}  // namespace

// Adds the rows one by one through a catalogue that lives only during this function. That is
// enough, because the handlers capture their own copy of self and of the shape or operation, and
// nothing of the catalogue. The controls are read during registration only, so changing them
// afterwards does not add or remove a tool.
void registerTools(mcp::Server& srv, std::shared_ptr<const server> self, const Controls& controls) {
  Catalogue c(srv, std::move(self), controls);
  using L = listArticlesInput;
  using G = getArticleInput;
  using A = articleIDInput;

  // The type of each member pointer picks the rule for its parameter: a text is left out when
  // empty, a number when it is zero or negative. A call that gives only lang "en" therefore sends
  // lang=en and nothing else, and the API applies its own defaults. When no parameter is left, the
  // call gets a null query.
  c.add("list_articles", H::ReadOnly, listArticlesRecord,
        "List one page of articles with total and counts. group=story lists one row per story (with coverage and "
        "missing_langs) instead of one per version; with it, tab=all (default) or tab=missing lists the stories that "
        "lack the language in lang. tab=review currently has no tracked data and the API rejects it with 400. author "
        "filters by byline id.",
        {.method = "GET",
         .path = "/v1/article/",
         .query = {{"page", &L::Page},
                   {"size", &L::Size},
                   {"q", &L::Query},
                   {"status", &L::Status},
                   {"sort", &L::Sort},
                   {"site", &L::Site},
                   {"seo", &L::SEO},
                   {"lang", &L::Lang},
                   {"format", &L::Format},
                   {"group", &L::Group},
                   {"tab", &L::Tab},
                   {"author", &L::Author}}});
  // The empty suffix gives the bare article path. The id travels in the path only, and format
  // becomes a query parameter when it is not empty.
  c.add("get_article", H::ReadOnly, getArticleRecord, "Get one article.",
        {.method = "GET", .path = article<G>(""), .query = {{"format", &G::Format}}});
  // title and body are sent even when empty, while an empty site or lang is left out, so that the
  // API picks its default instead of reading "" as a key. Title "A" with an empty body, no site
  // and lang "fr" sends title "A", body "" and lang "fr".
  c.add("create_article", H::Creates, createArticleRecord,
        "Create a draft article. site is the site key (default site when omitted) and lang the language tag (the site "
        "starting language when omitted). 409 target_site_deleted means the site was deleted meanwhile: pick another "
        "site. 409 setup_required means the language setup of that site is not done: a human owner must run it in the "
        "app.",
        {.method = "POST",
         .path = "/v1/article/",
         .body = {{"title", &createArticleInput::Title},
                  {"body", &createArticleInput::Body},
                  {"site", &createArticleInput::Site, IfNotEmpty},
                  {"lang", &createArticleInput::Lang, IfNotEmpty}}});
  // Served by its own operation through the second add overload. A shape cannot express this tool:
  // its body members have no optional text type, and the generic handler sends every record it
  // gets, so it has no place to refuse a call that names no field to change.
  c.add("update_article", H::Changes, updateArticleRecord,
        "Change an article: title, body, slug, site_id, author_ids, SEO fields and if_revision. At least one field "
        "besides id is required; absent fields are untouched. site_id moves only single-version stories: 409 "
        "story_move_required means use move_story. if_revision guards concurrent edits: 409 revision_conflict means "
        "re-read with get_article and retry.",
        &server::updateArticle);
  // The row uses the default When::Always, so an empty body is sent as "" and not dropped. The
  // Idempotent hint leaves destructiveHint without a value, unlike the publish rows below, which
  // state false.
  c.add("update_article_body", H::Idempotent, updateArticleBodyRecord,
        "Replace the body of an article. The previous body is overwritten. Body only: use update_article for the "
        "title, slug, authors, site, SEO fields or if_revision.",
        {.method = "PATCH",
         .path = article<updateArticleBodyInput>(""),
         .body = {{"body", &updateArticleBodyInput::Body}}});
  // With no body members and emptyObject unset, the PATCH goes out without bytes and without a
  // content type; the path alone says what to do.
  c.add("publish_article", H::IdempotentNonDestructive, articleIDRecord, "Make an article visible to everyone.",
        {.method = "PATCH", .path = article<A>("/publish")});
  c.add("unpublish_article", H::IdempotentNonDestructive, articleIDRecord,
        "Make an article a draft again: it disappears from the public API. Only the given version changes, not its "
        "other languages.",
        {.method = "PATCH", .path = article<A>("/unpublish")});
  // if_publish_at gives null and absent different meanings. No When value can keep them apart,
  // since an optional is empty in both cases: Always would write null for both and IfGiven would
  // leave out both. The row therefore names an operation, which also gets the call context with
  // the raw arguments.
  c.add("schedule_article", H::IdempotentNonDestructive, scheduleArticleRecord,
        "Schedules a draft version to be published at publish_at; needs content.publish; only the given language "
        "version changes. publish_at is an RFC 3339 instant with an offset or Z, or a wall-clock time without offset "
        "such as 2026-11-16T09:00:00 read in the site's time zone (the server resolves gaps and overlaps); it must be "
        "in the future (422 schedule_in_past); answers always carry UTC. Scheduling again replaces the time; sending "
        "the same time changes nothing. if_publish_at is the publish_at you last read: when it differs the answer is "
        "409 schedule_changed with the current schedule; null means you saw no schedule; omit it for last write wins. "
        "Errors: 422 language_disabled, 409 slug_taken, already_published.",
        &server::scheduleArticle);
  // A DELETE request, yet marked non-destructive and placed above the allowDestructive check: it
  // removes a pending or failed schedule, not the article, so it does not depend on that switch.
  c.add("cancel_article_schedule", H::IdempotentNonDestructive, articleIDRecord,
        "Cancels a pending schedule or dismisses a failed one on one language version. It is a no-op when there is "
        "none, and 409 schedule_fired when it already ran. Needs content.publish.",
        {.method = "DELETE", .path = article<A>("/schedule")});
  // Marked Changes and not idempotent, unlike the schedule rows above: after a successful retry
  // the version no longer has a failed schedule, so the same call again is answered with 409.
  c.add("retry_article_schedule", H::Changes, articleIDRecord,
        "Publishes now a version whose schedule failed or was missed. 409 schedule_not_failed otherwise (422 "
        "language_disabled and 409 slug_taken when the cause still holds). Needs content.publish.",
        {.method = "POST", .path = article<A>("/schedule/retry")});
  // Story 12 gives "/v1/story/12/schedule". The versions go into the body in the order given, as
  // integers. Failures of single versions come inside a 200 answer, which is why the description
  // tells the client to read each result.
  c.add("schedule_story", H::IdempotentNonDestructive, scheduleStoryRecord,
        "Applies one publish_at to 1 to 50 distinct versions (article ids) of one story; there is no all-or-nothing. "
        "The answer is 200 with one result per version (status scheduled or failed, with its error), so read every "
        "result. story_id comes from get_article or list_articles group=story. publish_at has the forms of "
        "schedule_article. Needs content.publish on each version.",
        {.method = "POST",
         .path = story<scheduleStoryInput>("/schedule"),
         .body = {{"publish_at", &scheduleStoryInput::PublishAt}, {"versions", &scheduleStoryInput::Versions}}});
  // emptyObject makes the handler send "{}"; without it a POST with no body members would carry
  // neither bytes nor a content type. The tool is marked read-only in spite of the POST, as it
  // checks the saved article and sends no text of its own.
  c.add("check_seo", H::ReadOnly, articleIDRecord, "Check the SEO of the saved article and list suggestions.",
        {.method = "POST", .path = article<A>("/seo/check"), .emptyObject = true});
  c.add("list_authors", H::ReadOnly, emptyRecord,
        "List the bylines usable in author_ids and in the author filter of list_articles.",
        {.method = "GET", .path = "/v1/author/"});
  // sitePath escapes the key before the suffix is added, so the slash of "/languages" remains a
  // separator while one inside the key does not become one.
  c.add("get_site_languages", H::ReadOnly, siteKeyRecord,
        "Read the languages of a site: default, enabled languages, counts and needs_setup. Call it first before "
        "translating. needs_setup true means the site has no confirmed default language: a human owner must run the "
        "language setup in the app, it cannot be done with these tools.",
        {.method = "GET", .path = [](const siteKeyInput& in) { return sitePath(in.Key) + "/languages"; }});
  // copy is a plain boolean and is written even when false. source_article_id is left out when
  // absent or null, so the API falls back to the article in the path. Id 7 with lang "de", title
  // "T" and copy false posts those three members to "/v1/article/7/translations", with no
  // source_article_id.
  c.add("create_translation", H::Creates, createTranslationRecord,
        "Add a language version to the story of article id, in the same site, as an offline draft. copy true "
        "duplicates the source (body, SEO fields, authors); source_article_id picks the version to copy, only with "
        "copy true, and defaults to id. copy is required: false creates an empty translation. 409 setup_required means "
        "the language setup of the site is not done: a human owner must run it in the app. 409 language_exists, 422 "
        "language_not_enabled and 404 source_unavailable explain other refusals.",
        {.method = "POST",
         .path = article<createTranslationInput>("/translations"),
         .body = {{"lang", &createTranslationInput::Lang},
                  {"title", &createTranslationInput::Title},
                  {"copy", &createTranslationInput::Copy},
                  {"source_article_id", &createTranslationInput::SourceArticleID, IfGiven}}});
  // The target site is a body member here, so its key is sent as plain JSON text without path
  // escaping; only the story id is in the path.
  c.add("move_story", H::Changes, moveStoryRecord,
        "Move every language version of a story to another site in one transaction. The target site must exist and "
        "have every language of the story enabled (422 language_not_enabled otherwise) and no address already used in "
        "the same language (409 slug_conflict). The key's user needs content.update on every version of the story (403 "
        "missing_permission). Call get_site_languages on the target site first. Returns story_id, site, site_id and "
        "article_ids.",
        {.method = "POST", .path = story<moveStoryInput>("/move"), .body = {{"site", &moveStoryInput::Site}}});
  // The record's names and the API's differ in places: the member Query is sent as q. The text in
  // the row is what the API sees, so renaming a record member does not change the request.
  c.add("list_media", H::ReadOnly, listMediaRecord, "List one page of the image library.",
        {.method = "GET",
         .path = "/v1/media/",
         .query = {{"q", &listMediaInput::Query},
                   {"filter", &listMediaInput::Filter},
                   {"sort", &listMediaInput::Sort},
                   {"page", &listMediaInput::Page},
                   {"size", &listMediaInput::Size}}});
  // A shape can only send JSON made from record fields. Reading a local file or taking base64
  // content needs code of its own, hence an operation.
  c.add("upload_media", H::Creates, uploadMediaRecord, "Upload an image from a local path or base64 content.",
        &server::uploadMedia);
  c.add("list_sites", H::ReadOnly, emptyRecord, "List the sites.", {.method = "GET", .path = "/v1/site/"});
  // The key goes into the path, page and size into the query. A page or size that is not above
  // zero is left out, so the API's own paging applies.
  c.add("get_sitemap", H::ReadOnly, sitemapRecord, "Read the public sitemap of a site.",
        {.method = "GET",
         .path = [](const sitemapInput& in) { return sitePath(in.Key) + "/sitemap"; },
         .query = {{"page", &sitemapInput::Page}, {"size", &sitemapInput::Size}}});
  // This tool must go out without the API key, and a Shape has no field to ask for that, so it is
  // served by an operation, as is the next one. Turning either into a plain row would send it
  // through the generic call path.
  c.add("lookup_public_article", H::ReadOnly, lookupPublicArticleRecord,
        "Read the published article of a site at an exact lang and slug, as an anonymous visitor sees it. No fallback "
        "to another language. Sends no API key.",
        &server::lookupPublicArticle);
  c.add("resolve_public_story", H::ReadOnly, resolvePublicStoryRecord,
        "Read the published version of a story as an anonymous visitor sees it, in lang. With fallback=default the "
        "default-language version is served when lang is not published (the answer says so). Sends no API key.",
        &server::resolvePublicStory);
  c.add("list_content_types", H::ReadOnly, emptyRecord,
        "List the custom content types with their fields. Each field carries cms_visibility editable, readonly or "
        "hidden; a field without it reads as editable. Visibility is a CMS-editor setting only: this tool reads every "
        "field.",
        {.method = "GET", .path = "/v1/content-type/"});
  // Shares its record and path with delete_content_type below; only the method differs. A change
  // to contentTypeKeyRecord therefore changes the input of both tools.
  c.add("get_content_type", H::ReadOnly, contentTypeKeyRecord,
        "Read one custom content type by key, with its fields. Each field carries cms_visibility editable, readonly or "
        "hidden; a field without it reads as editable.",
        {.method = "GET", .path = [](const contentTypeKeyInput& in) { return contentTypePath(in.Key); }});
  // icon is left out when empty and fields when absent or null, but a given empty list is sent as
  // []. The field objects are copied whole, so members this program does not know still reach the
  // API.
  c.add("create_content_type", H::Creates, createContentTypeRecord,
        "Create a custom content type with a key, a name, an optional icon and optional fields. Field types are text, "
        "richtext, number, boolean, date, select, media and relation. Each field may carry cms_visibility editable, "
        "readonly or hidden. Fields are sent untouched: the API is the only validator (400 invalid_content_type_key, "
        "409 content_type_key_taken, 422 invalid_field).",
        {.method = "POST",
         .path = "/v1/content-type/",
         .body = {{"key", &createContentTypeInput::Key},
                  {"name", &createContentTypeInput::Name},
                  {"icon", &createContentTypeInput::Icon, IfNotEmpty},
                  {"fields", &createContentTypeInput::Fields, IfGiven}}});
  // "fields" always, null when the argument was null; the key travels in the path only.
  c.add("update_content_type", H::IdempotentNonDestructive, updateContentTypeRecord,
        "Update a custom content type. PUT replaces the whole schema: name and fields are required, so read the type "
        "with get_content_type first and send every field back. Changing only a cms_visibility is never "
        "schema_incompatible. 409 schema_incompatible means a change conflicts with stored entries. There is no "
        "revision guard.",
        {.method = "PUT",
         .path = [](const updateContentTypeInput& in) { return contentTypePath(in.Key); },
         .body = {{"name", &updateContentTypeInput::Name},
                  {"fields", &updateContentTypeInput::Fields},
                  {"icon", &updateContentTypeInput::Icon, IfNotEmpty}}});
  // The key selects the collection through the path and is not repeated in the query. The entry
  // path is built on the content type path, so the key is escaped there once; escaping it here as
  // well would encode it twice.
  c.add("list_entries", H::ReadOnly, listEntriesRecord,
        "List one page of the entries of a content type. sort is field:direction, e.g. updated_at:desc, and q is a "
        "text search.",
        {.method = "GET",
         .path = [](const listEntriesInput& in) { return entryPath(in.Key); },
         .query = {{"page", &listEntriesInput::Page},
                   {"size", &listEntriesInput::Size},
                   {"sort", &listEntriesInput::Sort},
                   {"q", &listEntriesInput::Query}}});
  // Key "post" and id 42 give "/v1/content-type/post/entry/42".
  c.add("get_entry", H::ReadOnly, entryIDRecord,
        "Read one entry of a content type by id. This tool reads every field, whatever its cms_visibility.",
        {.method = "GET", .path = [](const entryIDInput& in) { return entryItemPath(in.Key, in.ID); }});
  // data is nested under its own member instead of being the whole body, so its field names cannot
  // clash with other members of the request. A null inside it is sent as null and not dropped.
  c.add("create_entry", H::Creates, createEntryRecord,
        "Create an entry of a content type from data, an object of field values sent untouched. An omitted readonly or "
        "hidden field takes its default, or fails with invalid_entry: <field>: required. invalid_entry: <field>: "
        "<rule> is 422, a unique violation is 409.",
        {.method = "POST",
         .path = [](const createEntryInput& in) { return entryPath(in.Key); },
         .body = {{"data", &createEntryInput::Data}}});
  // The object must pass through unchanged, because the API treats an absent key and a null key
  // differently: dropping nulls here would clear or keep fields the caller meant to write. Key and
  // id are in the path only. Sending the same data again leaves the same entry, which matches the
  // idempotent hint.
  c.add(
      "update_entry", H::IdempotentNonDestructive, updateEntryRecord,
      "Update an entry. PUT replaces the entry: every editable field of data is replaced, an absent editable field is "
      "cleared. An absent readonly or hidden key keeps its stored value, or takes the field default when none is "
      "stored. A sent key, even null, is written as sent. Visibility is a CMS-editor setting only: this tool can read "
      "and write every field. Read the entry first with get_entry and send the whole data to avoid clearing editable "
      "fields. invalid_entry: <field>: <rule> is 422, a unique violation is 409. There is no revision guard.",
      {.method = "PUT",
       .path = [](const updateEntryInput& in) { return entryItemPath(in.Key, in.ID); },
       .body = {{"data", &updateEntryInput::Data}}});

  // Everything below exists only when destructive tools are allowed; otherwise the controls are
  // not even asked about these rows and the server does not know their names. The position
  // decides, not the hint, so a new row that should not depend on the switch belongs above this
  // line and a new permanent delete below it.
  if (!controls.allowDestructive) return;

  // The Destructive set is made anew for this row, so it shares no object with the other
  // destructive tools.
  c.add("delete_content_type", H::Destructive, contentTypeKeyRecord,
        "Permanently delete a custom content type. Needs schema.delete. 409 content_type_has_entries or 409 "
        "content_type_referenced blocks it.",
        {.method = "DELETE", .path = [](const contentTypeKeyInput& in) { return contentTypePath(in.Key); }});
  c.add("delete_entry", H::Destructive, entryIDRecord,
        "Permanently delete an entry of a content type. This is permanent and needs content.delete on the type.",
        {.method = "DELETE", .path = [](const entryIDInput& in) { return entryItemPath(in.Key, in.ID); }});
  // Hints::None hands a null set to both the controls and the registration, so nothing in the
  // annotations tells that this tool deletes. What holds it back is its place below the
  // allowDestructive check and the controls' answer for its name.
  c.add("delete_article", H::None, articleIDRecord, "Permanently delete an article.",
        {.method = "DELETE", .path = article<A>("")});
  // The one media path built from an id, so it is written in place instead of through a path
  // helper. Id 5 gives "/v1/media/5".
  c.add("delete_media", H::None, mediaIDRecord, "Permanently delete an image.",
        {.method = "DELETE", .path = [](const mediaIDInput& in) { return "/v1/media/" + std::to_string(in.ID); }});
  // The bare story path covers all versions at once, so the record needs the story id alone and no
  // article ids.
  c.add("delete_story", H::Destructive, storyIDRecord,
        "Permanently delete a story: removes every language version, readable or not. Needs content.delete at scope "
        "all (403 missing_permission otherwise).",
        {.method = "DELETE", .path = story<storyIDInput>("")});
}

}  // namespace dorivane::server
