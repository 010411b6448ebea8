// The demo content the sandbox starts with, and the documentation text it
// serves at /llms-full.txt. The content is chosen so that every tool has
// something to act on: a site with two languages and one whose language setup
// is not done, stories with and without their French version, a version with
// a failed schedule to retry, duplicate and unused images, and one content
// type whose entries use every kind of field visibility.
#include "store.h"

namespace sandbox {

namespace {

// Smallest files whose first bytes are those of their type.
std::string PNG(int variant) {
  // The length 29 is needed because the literal contains zero bytes; without it the string would
  // end at the first of them, after 8 bytes. Keep the number in step when the literal changes.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);
  // variant changes only the amount of zero padding: PNG(0) is 29 + 40 = 69 bytes and PNG(1) would
  // be 70. Equal variants give identical bytes, which is how a duplicate image is made.
  return s + std::string(static_cast<size_t>(40 + variant), '\0');
}

}  // namespace

// Appends straight to the store's containers, so the records here have to respect the rules in
// Docs() by their own values. Records refer to one another by literal ids and keys (sites,
// authors, media, the content type), so a changed id must be changed wherever it is used. Times
// are offsets back from t_, which must be set before this runs.
void Store::Seed() {
  // Seconds in a day, the unit of t_ and of the stored times.
  const int64_t day = 86400;
  // The number after the zone name is a fixed UTC offset in minutes: 60 is the +01:00 that Docs()
  // states, and it does not follow daylight saving time.
  sites_.push_back(Site{1, "blog", "Sandbox Blog", "Europe/Paris", 60, "en", {"en", "fr"}, false});
  // The missing default language and the final true mark the unfinished language setup. With only
  // "en" enabled here, the English-only stories 3 and 4 fit if moved to this site, while stories 1
  // and 2, which have a French version, do not.
  sites_.push_back(Site{2, "shop", "Sandbox Shop", "America/New_York", -300, std::nullopt, {"en"}, true});

  // Ids 1 and 2 are the ones the author_ids lists below refer to.
  authors_.push_back(Author{1, "Alex Martin", "alex-martin", "Editor of the sandbox blog."});
  authors_.push_back(Author{2, "Camille Durand", "camille-durand", "Writes in English and French."});

  // This image is the cover of the English welcome article, so it counts as in use.
  media_.push_back(Media{1, "harbour.png", "image/png", PNG(0), t_ - 30 * day});
  // The length 11 keeps the zero bytes inside the literal, as in PNG. The "event" entry with code
  // "launch" names this image, id 2, as its poster.
  media_.push_back(Media{2, "team.jpg", "image/jpeg",
                         std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + std::string(64, 'j'), t_ - 20 * day});
  // No article or entry below refers to this image or to the next one, so the pair gives the
  // unused filter something to find.
  media_.push_back(
      Media{3, "logo.svg", "image/svg+xml",
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"><rect width=\"8\" height=\"8\"/></svg>",
            t_ - 10 * day});
  media_.push_back(Media{4, "harbour-copy.png", "image/png", PNG(0), t_ - 5 * day});  // same bytes as 1
  // One past the highest literal id above. Raise it when adding an image here, or the next upload
  // would reuse an id.
  next_media_ = 5;

  // Stores one language version and returns a reference to the stored copy, so that callers can
  // fill in the optional fields. Calls with the same story number make versions of one story, so
  // each needs a different lang. Every reference below is finished with before the next call,
  // which keeps the code correct even if adding to articles_ moves its elements.
  auto add = [&](int64_t story, int64_t site, const std::string& lang, const std::string& title,
                 const std::string& body, bool online, int64_t age_days) -> Article& {
    Article a;
    a.id = next_article_++;
    a.story_id = story;
    a.site_id = site;
    a.lang = lang;
    a.title = title;
    // Worked out before the article joins articles_, so the article cannot clash with itself.
    a.slug = UniqueSlug(site, lang, title, 0);
    a.body = body;
    a.online = online;
    a.created_at = t_ - age_days * day;
    // One hour after creation, so age_days must be at least 1 or this time would lie in the
    // future. An age of 14 gives t_ - 1209600 for creation and t_ - 1206000 for the update.
    a.updated_at = a.created_at + 3600;
    // An online article counts as published at its last update; a draft leaves published_at at its
    // default.
    if (online) a.published_at = a.updated_at;
    articles_.push_back(a);
    return articles_.back();
  };
  const std::string welcome =
      "<h2>What this is</h2><p>This blog lives in the <strong>Dorivane sandbox</strong>, an in-memory stand-in for a "
      "Dorivane instance.</p><p>Everything you change here is lost when the sandbox stops.</p>";
  {
    // The most complete article, with excerpt, description, cover and alternative text. Its French
    // version below has none of these, so a SEO check has different results to show for the two.
    Article& en = add(1, 1, "en", "Welcome to the sandbox", welcome, true, 14);
    en.author_ids = {1};
    en.excerpt = "A first look at the sandbox blog.";
    en.seo_description = "The Dorivane sandbox: a stand-in instance for trying the tools.";
    en.cover_image_id = 1;
    en.cover_image_alt = "The harbour at dawn";
    Article& fr =
        add(1, 1, "fr", "Bienvenue dans le bac à sable",
            "<h2>De quoi s'agit-il</h2><p>Ce blog vit dans le <strong>bac à sable</strong> de Dorivane.</p>", true, 13);
    fr.author_ids = {2};
  }
  // Online in English while its French version below stays a draft, so the two versions of one
  // story differ in status.
  add(2, 1, "en", "Spring release notes",
      "<p>New in spring:</p><ul><li>schedules per language</li><li>SEO suggestions</li></ul>", true, 9)
      .author_ids = {1, 2};
  {
    Article& fr = add(2, 1, "fr", "Notes de version du printemps",
                      "<p>Nouveau au printemps :</p><ul><li>publication planifiée par langue</li></ul>", false, 8);
    fr.author_ids = {2};
    // The state matters because publish_at is in the past: a pending schedule with that time would
    // be due, and due schedules publish on the next read. As a failed one it stays until it is
    // retried or dismissed.
    fr.schedule = ScheduleState::Failed;  // the instance was down at the planned time
    // Two days ago, which is after the article was created eight days ago.
    fr.publish_at = t_ - 2 * day;
    fr.schedule_error = "missed";
  }
  // Stories 3 and 4 have no French version, so they are what a search for missing "fr" finds on
  // the blog. This one is also a draft without a schedule.
  add(3, 1, "en", "Draft ideas for the autumn", "<p>Ideas: a harbour walk, a reading list.</p>", false, 3)
      .author_ids = {2};
  // The body exercises the Markdown conversion: a level 2 heading, then a paragraph in which the
  // link becomes "[map](...)". The article has no byline, excerpt or cover.
  add(4, 1, "en", "A guide to the harbour",
      "<h2>Getting there</h2><p>Take the coast road and follow the <a "
      "href=\"https://blog.sandbox.test/map\">map</a>.</p>",
      true, 6);
  // Can exist on the shop although creating articles there is refused, because seeding does not go
  // through the API.
  add(5, 2, "en", "Opening soon", "<p>The shop opens soon.</p>", true, 2);
  // Story numbers 1 to 5 are passed as literals above, so the counter has to start after them.
  next_story_ = 6;

  // Covers the three visibilities: "featured" is hidden, "source" is readonly and the others are
  // editable. The hidden and readonly fields both have a default, which is what a new entry gets
  // when it omits them.
  json::array fields = {
      json::object{{"key", "title"},
                   {"label", "Title"},
                   {"type", "text"},
                   {"required", true},
                   {"max_length", 120},
                   {"cms_visibility", "editable"}},
      json::object{{"key", "code"},
                   {"label", "Code"},
                   {"type", "text"},
                   {"required", true},
                   {"unique", true},
                   {"cms_visibility", "editable"}},
      json::object{{"key", "starts_on"}, {"label", "Starts on"}, {"type", "date"}, {"cms_visibility", "editable"}},
      json::object{{"key", "kind"},
                   {"label", "Kind"},
                   {"type", "select"},
                   {"options", json::array{"talk", "workshop", "meetup"}},
                   {"default", "talk"},
                   {"cms_visibility", "editable"}},
      json::object{
          {"key", "seats"}, {"label", "Seats"}, {"type", "number"}, {"min", 0}, {"cms_visibility", "editable"}},
      json::object{{"key", "poster"}, {"label", "Poster"}, {"type", "media"}, {"cms_visibility", "editable"}},
      json::object{{"key", "featured"},
                   {"label", "Featured"},
                   {"type", "boolean"},
                   {"default", false},
                   {"cms_visibility", "hidden"}},
      json::object{{"key", "source"},
                   {"label", "Source"},
                   {"type", "text"},
                   {"default", "sandbox"},
                   {"cms_visibility", "readonly"}}};
  // The key "event" ties the entries below to this schema. It is dated 30 days back, before the
  // entries of 7 and 6 days ago.
  types_.push_back(ContentType{"event", "Event", "calendar", fields, t_ - 30 * day, t_ - 30 * day});
  // Has to satisfy the schema above by hand: required title and code, a kind from the options,
  // seats not below 0, and a code that no other entry has. The poster is a media id. "featured" is
  // true against a default of false, so a write that keeps the stored value can be told from one
  // that resets it.
  entries_.push_back(Entry{1, "event",
                           json::object{{"title", "Sandbox launch"},
                                        {"code", "launch"},
                                        {"starts_on", "2027-01-15"},
                                        {"kind", "talk"},
                                        {"seats", 80},
                                        {"poster", 2},
                                        {"featured", true},
                                        {"source", "sandbox"}},
                           t_ - 7 * day, t_ - 7 * day});
  // Omits the optional poster. Its source, "import", differs from the default "sandbox", so an
  // update that leaves the field out shows whether the stored value was kept.
  entries_.push_back(Entry{2, "event",
                           json::object{{"title", "Translation workshop"},
                                        {"code", "i18n-ws"},
                                        {"starts_on", "2027-02-03"},
                                        {"kind", "workshop"},
                                        {"seats", 20},
                                        {"featured", false},
                                        {"source", "import"}},
                           t_ - 6 * day, t_ - 6 * day});
  // Follows the literal entry ids 1 and 2.
  next_entry_ = 3;
}

// Returns a reference to a function-local static, which is built on the first call, with
// initialisation that is safe across threads, and stays valid until the program ends. Nothing ties
// the text to the code, so limits, error codes and seed facts quoted in it must be updated by hand
// along with what they describe.
const std::string& Store::Docs() {
  // The raw string ends at the first closing parenthesis followed directly by a double quote, so
  // the text must not contain that pair. It starts right after the opening parenthesis to avoid a
  // blank first line.
  static const std::string text = R"(# Dorivane sandbox

This is the documentation of the Dorivane sandbox, a small in-memory stand-in
for a Dorivane instance, made for trying the MCP server and its tools. Its
state is lost when it stops. It is a development aid, not a Dorivane server.

## Access
Every path needs "Authorization: Bearer <key>" except /v1/public/..., which is
the anonymous read API. A missing or wrong key is 401 unauthorized.
Answers are JSON objects; refusals are {"error": "<code>", "message": "..."}.

## Content model
- A site has a key, a time zone (a fixed UTC offset in the sandbox), enabled
  languages and a confirmed default language. Site "blog" has en (default) and
  fr, in Europe/Paris read as +01:00. Site "shop" (en only, America/New_York
  read as -05:00) needs_setup: its language setup is not done, so creating or
  translating there is 409 setup_required; a human owner must run the setup
  in the app. Stories can still be moved there when their languages fit.
- A story is a group of articles; an article is one language version of it.
  A story has at most one version per language and lives on one site.
- An article has title (3 to 200 characters, 422 invalid_title), slug (made
  from the title, unique per site and language), body (HTML), excerpt (300),
  seo_title (120), seo_description (320), cover_image_id, cover_image_alt
  (200), social_title (120), social_description (320), social_image_id,
  canonical_url (empty or https), noindex, seo_dismissed, author_ids, status
  (draft or online), revision (raised by every save) and publish_at.

## Articles
- GET /v1/article/: page (from 1), size (5, 25, 50 or 100), q (in the title),
  status (online, draft), sort (title, created_at, updated_at, published_at or
  id, then :asc or :desc; default updated_at:desc), site, seo (ready,
  suggestions, hidden), lang, format, author (byline id). group=story lists
  one row per story with coverage and missing_langs; tab=all (default) or
  tab=missing with lang lists the stories lacking that language. tab=review is
  400 tab_not_supported. Answers carry items, total, page, size and counts.
- POST /v1/article/ {title, body, site?, lang?}: a draft in a new story (201).
  422 language_not_enabled, 409 setup_required, 404 site_not_found.
- PATCH /v1/article/{id}: any subset of the fields. if_revision that differs
  from the stored revision is 409 revision_conflict (with the revision).
  slug "" regenerates it; a used slug is 409 slug_taken. cover_image_id or
  social_image_id 0 or null removes the image. site_id moves a story
  with one version only: 409 story_move_required otherwise.
- PATCH /v1/article/{id}/publish and /unpublish change one version.
- POST /v1/article/{id}/seo/check lists suggestions with codes:
  title_too_short, title_too_long, missing_meta_description, missing_excerpt,
  missing_cover_image, missing_cover_alt, body_too_short. seo_dismissed names
  codes to leave out.
- POST /v1/article/{id}/translations {lang, title, copy, source_article_id?}:
  409 language_exists, 422 language_not_enabled, 409 setup_required, 404
  source_unavailable (source not a version of the story).
- POST /v1/story/{id}/move {site}: 422 language_not_enabled, 409 slug_conflict.
- DELETE /v1/article/{id}, DELETE /v1/story/{id}: 204.
- Body formats: format=html (stored), markdown or json.

## Schedules
- PATCH /v1/article/{id}/schedule {publish_at, if_publish_at?}: publish_at is
  an RFC 3339 instant or a wall-clock time read in the site's time zone; it
  must be in the future (422 schedule_in_past). Answers are in UTC. When
  if_publish_at is present and differs from the pending schedule (null: none)
  the answer is 409 schedule_changed with the current schedule. An online
  version is 409 already_published.
- DELETE /v1/article/{id}/schedule cancels a pending schedule or dismisses a
  failed one; a schedule that already ran is 409 schedule_fired.
- POST /v1/article/{id}/schedule/retry publishes a failed schedule now; 409
  schedule_not_failed otherwise.
- POST /v1/story/{id}/schedule {publish_at, versions}: one result per version.
- Due schedules publish when anything is read.

## Sites, authors, public reads
- GET /v1/site/, /v1/site/{key}/languages, /v1/site/{key}/sitemap (size 25,
  50, 100 or 500), GET /v1/author/.
- GET /v1/public/site/{site}/lang/{lang}/article/{slug} and
  /v1/public/site/{site}/story/{id}?lang=&fallback=default: published
  versions only; with fallback=default the default language is served.

## Media
- GET /v1/media/: q, filter (all, unused, duplicates), sort (newest, oldest,
  name, largest, total_size), page, size (5, 25, 50, 100).
- POST /v1/media/: multipart/form-data with one part "file" of type
  image/png, image/jpeg, image/webp or image/svg+xml whose bytes match it
  (415 unsupported_media_type, 422 invalid_file). DELETE /v1/media/{id}: 409
  media_in_use when an article uses it.

## Content types and entries
- /v1/content-type/: key (2 to 50 of a-z, 0-9, _; 400
  invalid_content_type_key; 409 content_type_key_taken), name, icon, fields.
  Field types: text, richtext, number, boolean, date, select, media,
  relation (422 invalid_field otherwise). cms_visibility editable, readonly or
  hidden. PUT replaces the schema: 409 schema_incompatible when a stored entry
  would break it. DELETE: 409 content_type_has_entries.
- /v1/content-type/{key}/entry: data checked on every write, 422 invalid_entry
  "<field>: <rule>", 409 unique_violation. An omitted readonly or hidden field
  keeps its stored value or takes its default; on PUT an omitted editable
  field is cleared.
)";
  return text;
}

}  // namespace sandbox
