// Articles and stories: an article is one language version of a story, and a
// story lives on one site. These operations keep the invariants every route
// relies on: a slug is unique per site and language, a story has at most one
// version per language, every version of a story is on the story's site, and
// each save of an article raises its revision by one. Every write validates
// the whole request first and changes nothing when it refuses.
#include <algorithm>
#include <set>

#include "store.h"

namespace sandbox {

namespace {

// Answers the requests that read, create, change, publish, move and delete articles, working
// directly on articles_. New versions are built as a local Article that takes its id from
// next_article_ and is appended once the checks are over, while UpdateArticle edits a copy and
// assigns it back at the end. Replies that carry an article are shaped by ArticleJSON, with
// StateName supplying the schedule word. SEOSuggestions computes its findings afresh from the
// article on each call; only the dismissed codes are stored. Timestamps come from t_, so the store
// must have set it for the current request.
const char* StateName(ScheduleState s) {
  switch (s) {
    case ScheduleState::Pending:
      return "pending";
    case ScheduleState::Failed:
      return "failed";
    case ScheduleState::Fired:
      return "fired";
    default:
      return "none";
  }
}

// Writes an unset id as null, so the key is present in the reply either way.
json::value OptID(const std::optional<int64_t>& v) { return v ? json::value(*v) : json::value(nullptr); }

// Empty means the parameter was not given; ArticleJSON then uses html.
bool ValidFormat(const std::string& f) { return f.empty() || f == "html" || f == "markdown" || f == "json"; }

Reply BadFormat() { return Error(400, "invalid_format", "format must be markdown, html or json"); }

Reply BadTitle() { return Error(422, "invalid_title", "title: must be 3 to 200 characters"); }

// Accepts the null pointer that if_contains returns for a missing key, so a missing title and a
// wrong one fail alike. The length is in code points: "Été" has five bytes but three characters,
// and passes.
bool TitleOK(const json::value* v) {
  if (!v || !v->is_string()) return false;
  size_t n = CharCount(std::string(v->get_string()));
  return n >= 3 && n <= 200;
}

bool ValidSlug(const std::string& s) {
  // Besides the length, this rules out a hyphen at either end. The loop depends on it: s[i - 1] is
  // read only at a hyphen, which can no longer be at index 0.
  if (s.empty() || s.size() > 120 || s.front() == '-' || s.back() == '-') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // The second of two hyphens in a row fails, so "a-b" passes and "a--b" does not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && s[i - 1] != '-');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Expects a format that ValidFormat has accepted; the other operations pass "" and get html.
json::object Store::ArticleJSON(const Article& a, const std::string& format) const {
  const Site* site = nullptr;
  for (const auto& s : sites_)
    if (s.id == a.site_id) site = &s;
  json::object o;
  o["id"] = a.id;
  o["story_id"] = a.story_id;
  // Falls back to an empty key when no site has the article's site_id.
  o["site"] = site ? site->key : "";
  o["site_id"] = a.site_id;
  o["lang"] = a.lang;
  o["title"] = a.title;
  o["slug"] = a.slug;
  o["status"] = a.online ? "online" : "draft";
  o["revision"] = a.revision;
  o["format"] = format.empty() ? "html" : format;
  o["body"] = RenderBody(a.body, format.empty() ? "html" : format);
  o["excerpt"] = a.excerpt;
  o["seo_title"] = a.seo_title;
  o["seo_description"] = a.seo_description;
  o["cover_image_id"] = OptID(a.cover_image_id);
  o["cover_image_alt"] = a.cover_image_alt;
  o["social_title"] = a.social_title;
  o["social_description"] = a.social_description;
  o["social_image_id"] = OptID(a.social_image_id);
  o["canonical_url"] = a.canonical_url;
  o["noindex"] = a.noindex;
  json::array dismissed(a.seo_dismissed.begin(), a.seo_dismissed.end());
  o["seo_dismissed"] = dismissed;
  o["author_ids"] = json::array(a.author_ids.begin(), a.author_ids.end());
  // The top-level publish_at is filled only while a schedule is pending or failed. A fired one
  // shows null there, but its time still appears in the schedule object below.
  bool planned = a.schedule == ScheduleState::Pending || a.schedule == ScheduleState::Failed;
  o["publish_at"] = planned ? json::value(FormatUTC(a.publish_at)) : json::value(nullptr);
  if (a.schedule == ScheduleState::None) {
    o["schedule"] = nullptr;
  } else {
    json::object s{{"state", StateName(a.schedule)}, {"publish_at", FormatUTC(a.publish_at)}};
    // The error key exists only for a failed schedule, because schedule_error may hold an old code
    // in other states.
    if (a.schedule == ScheduleState::Failed) s["error"] = a.schedule_error;
    o["schedule"] = s;
  }
  o["published_at"] = a.published_at ? json::value(FormatUTC(*a.published_at)) : json::value(nullptr);
  o["created_at"] = FormatUTC(a.created_at);
  o["updated_at"] = FormatUTC(a.updated_at);
  return o;
}

// The SEO rules. Each suggestion has a stable code that seo_dismissed can
// name; a dismissed suggestion is left out unless `include_dismissed`.
json::array Store::SEOSuggestions(const Article& a, bool include_dismissed) const {
  // Suggestions come out in the order of the checks below. A code used here must also be in kCodes
  // in UpdateArticle, or it cannot be dismissed.
  json::array out;
  auto add = [&](const char* code, const std::string& message) {
    // Dismissal goes by code and not by content, so it stays in force when the text changes and
    // the same rule applies again.
    bool dismissed = std::find(a.seo_dismissed.begin(), a.seo_dismissed.end(), code) != a.seo_dismissed.end();
    if (dismissed && !include_dismissed) return;
    out.push_back(json::object{{"code", code}, {"message", message}, {"dismissed", dismissed}});
  };
  // The article's own title stands in when seo_title is empty. Exactly 20 and exactly 60
  // characters both pass.
  size_t title = CharCount(a.seo_title.empty() ? a.title : a.seo_title);
  if (title < 20) add("title_too_short", "the title shown to search engines has fewer than 20 characters");
  if (title > 60) add("title_too_long", "the title shown to search engines has more than 60 characters");
  if (a.seo_description.empty()) add("missing_meta_description", "seo_description is empty");
  if (a.excerpt.empty()) add("missing_excerpt", "excerpt is empty");
  if (!a.cover_image_id) add("missing_cover_image", "no cover_image_id is set");
  // Raised only when there is an image, so an article without a cover gets missing_cover_image and
  // not both.
  if (a.cover_image_id && a.cover_image_alt.empty()) add("missing_cover_alt", "the cover image has no cover_image_alt");
  // Words are counted in the Markdown form, so that HTML tags and their attributes are not counted
  // as text. as_string throws if the rendered value is not a string.
  std::string text = RenderBody(a.body, "markdown").as_string().c_str();
  size_t words = 0;
  bool in = false;
  // A word begins at each step from white space to another character, so repeated spaces add
  // nothing. A Markdown mark standing alone between spaces counts as a word.
  for (char c : text) {
    bool space = c == ' ' || c == '\n' || c == '\t';
    if (!space && !in) ++words;
    in = !space;
  }
  if (words < 50) add("body_too_short", "the body has fewer than 50 words");
  return out;
}

Reply Store::GetArticle(int64_t id, const Request& req) {
  Article* a = FindArticle(id);
  // The id is checked before the format, so an unknown article is 404 even with a bad format.
  if (!a) return Error(404, "article_not_found", "no article " + std::to_string(id));
  std::string format = FirstQuery(req, "format");
  if (!ValidFormat(format)) return BadFormat();
  return JSONReply(200, ArticleJSON(*a, format));
}

// Checks run in a fixed order and the first failure is the one reported. Only title, body, site
// and lang are read; other keys are ignored, whereas UpdateArticle refuses unknown ones.
Reply Store::CreateArticle(const json::object& body) {
  const json::value* title = body.if_contains("title");
  const json::value* text = body.if_contains("body");
  if (!TitleOK(title)) return BadTitle();
  if (!text || !text->is_string()) return Error(422, "invalid_body", "body: required, a text");
  std::string site_key, lang;
  // Null counts as not given, here and for lang below.
  if (const json::value* v = body.if_contains("site"); v && !v->is_null()) {
    if (!v->is_string()) return Error(422, "invalid_site", "site: must be a site key");
    site_key = v->get_string().c_str();
  }
  if (const json::value* v = body.if_contains("lang"); v && !v->is_null()) {
    if (!v->is_string()) return Error(422, "invalid_lang", "lang: must be a language tag");
    lang = v->get_string().c_str();
  }
  // An omitted, null or empty site picks the first entry of sites_.
  Site* site = site_key.empty() ? &sites_.front() : FindSite(site_key);
  if (!site) return Error(404, "site_not_found", "no site " + site_key);
  // Tested before the language, since default_lang has no value while a site needs setup.
  if (site->needs_setup)
    return Error(409, "setup_required",
                 "the language setup of site " + site->key + " is not done; a human owner must run it in the app");
  // Uses the confirmed default language, or the first enabled one if there is none. The check
  // below applies to this choice too.
  if (lang.empty()) lang = site->default_lang.value_or(site->langs.front());
  if (std::find(site->langs.begin(), site->langs.end(), lang) == site->langs.end())
    return Error(422, "language_not_enabled", "language " + lang + " is not enabled on site " + site->key);
  Article a;
  // Ids are taken only after the last check, so a refused request uses none up. Rising ids
  // appended at the end keep articles_ ordered by id.
  a.id = next_article_++;
  a.story_id = next_story_++;
  a.site_id = site->id;
  a.lang = lang;
  a.title = title->get_string().c_str();
  // The new article is not in articles_ yet, so there is none to leave out and 0 is passed.
  a.slug = UniqueSlug(site->id, lang, a.title, 0);
  a.body = text->get_string().c_str();
  a.created_at = a.updated_at = t_;
  articles_.push_back(a);
  return JSONReply(201, ArticleJSON(a, ""));
}

// Works as a partial update: keys that are absent leave their field alone, and so does null,
// except for the two image ids, where it clears. Changes collect in the copy, so a refusal at any
// point leaves the stored article as it was.
Reply Store::UpdateArticle(int64_t id, const json::object& body) {
  Article* found = FindArticle(id);
  if (!found) return Error(404, "article_not_found", "no article " + std::to_string(id));
  Article a = *found;  // edited copy, stored only when every field passed
  // Pairs a JSON key with its length limit and a pointer to the Article member, so one loop can
  // check and set all plain text fields.
  struct TextField {
    const char* key;
    size_t max;
    std::string Article::*member;
  };
  // A limit of 0 means no limit, which is used for body alone.
  static const TextField kTexts[] = {{"body", 0, &Article::body},
                                     {"excerpt", 300, &Article::excerpt},
                                     {"seo_title", 120, &Article::seo_title},
                                     {"seo_description", 320, &Article::seo_description},
                                     {"cover_image_alt", 200, &Article::cover_image_alt},
                                     {"social_title", 120, &Article::social_title},
                                     {"social_description", 320, &Article::social_description}};
  // A new field needs an entry here as well as its own handling below; without the entry the
  // request is refused as unknown_field.
  static const std::set<std::string> kKnown = {"title",
                                               "body",
                                               "slug",
                                               "site_id",
                                               "author_ids",
                                               "if_revision",
                                               "excerpt",
                                               "seo_title",
                                               "seo_description",
                                               "cover_image_id",
                                               "cover_image_alt",
                                               "social_title",
                                               "social_description",
                                               "social_image_id",
                                               "canonical_url",
                                               "noindex",
                                               "seo_dismissed"};
  // Refusing unknown keys tells the client about a misspelt field instead of dropping it silently.
  for (const auto& kv : body)
    if (!kKnown.count(kv.key()))
      return Error(422, "unknown_field", std::string(kv.key()) + ": is not a field of an article");
  // if_revision is a condition and not a change, so on its own it does not count. Without this
  // test an empty request would still raise the revision.
  if (body.empty() || (body.size() == 1 && body.contains("if_revision")))
    return Error(400, "nothing_to_change", "give at least one field to change");
  auto bad = [](const std::string& field, const std::string& rule) {
    return Error(422, "invalid_" + field, field + ": " + rule);
  };
  if (const json::value* v = body.if_contains("if_revision"); v && !v->is_null()) {
    auto rev = AsInt(*v);
    if (!rev) return bad("if_revision", "must be a whole number");
    // Protects against overwriting a change the client has not seen: with the article at revision
    // 4, if_revision 3 gets 409, and the reply carries 4 so the client knows where the article
    // stands. Leaving if_revision out skips the check.
    if (*rev != found->revision) {
      json::object o{{"error", "revision_conflict"},
                     {"message", "the article is at revision " + std::to_string(found->revision) + ", not " +
                                     std::to_string(*rev) + "; re-read it and retry"},
                     {"revision", found->revision}};
      return JSONReply(409, o);
    }
  }
  if (const json::value* v = body.if_contains("title"); v && !v->is_null()) {
    if (!TitleOK(v)) return BadTitle();
    a.title = v->get_string().c_str();
  }
  for (const auto& f : kTexts) {
    const json::value* v = body.if_contains(f.key);
    // Null is skipped, so a text is cleared with an empty string.
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return bad(f.key, "must be a text");
    std::string s = v->get_string().c_str();
    if (f.max && CharCount(s) > f.max) return bad(f.key, "at most " + std::to_string(f.max) + " characters");
    a.*f.member = s;
  }
  // Both image ids follow the same rules, so one loop handles them through member pointers.
  for (auto [key, member] : {std::pair{"cover_image_id", &Article::cover_image_id},
                             std::pair{"social_image_id", &Article::social_image_id}}) {
    const json::value* v = body.if_contains(key);
    if (!v) continue;
    // Null is turned into 0 so that both take the clearing branch below; a value that is not a
    // whole number gives nullopt and is refused.
    auto mid = v->is_null() ? std::optional<int64_t>(0) : AsInt(*v);
    if (!mid) return bad(key, "must be an image id");
    if (*mid == 0) {
      a.*member = std::nullopt;  // 0 or null clears the image
      continue;
    }
    // The id has to belong to an item in media_ at the time of the update.
    bool exists = std::any_of(media_.begin(), media_.end(), [&](const Media& m) { return m.id == *mid; });
    if (!exists) return bad(key, "no image " + std::to_string(*mid));
    a.*member = mid;
  }
  if (const json::value* v = body.if_contains("canonical_url"); v && !v->is_null()) {
    if (!v->is_string()) return bad("canonical_url", "must be a text");
    std::string u = v->get_string().c_str();
    if (!u.empty() && (!u.starts_with("https://") || u.size() <= 8 || u.find(' ') != std::string::npos))
      return bad("canonical_url", "must be empty or an absolute https URL");
    a.canonical_url = u;
  }
  if (const json::value* v = body.if_contains("noindex"); v && !v->is_null()) {
    if (!v->is_bool()) return bad("noindex", "must be true or false");
    a.noindex = v->get_bool();
  }
  if (const json::value* v = body.if_contains("author_ids"); v && !v->is_null()) {
    if (!v->is_array()) return bad("author_ids", "must be a list of byline ids");
    // The list replaces the old one and keeps the order given; an empty list removes all bylines.
    std::vector<int64_t> ids;
    for (const auto& x : v->get_array()) {
      auto aid = AsInt(x);
      if (!aid) return bad("author_ids", "must be a list of byline ids");
      if (std::none_of(authors_.begin(), authors_.end(), [&](const Author& au) { return au.id == *aid; }))
        return bad("author_ids", "no byline " + std::to_string(*aid));
      if (std::find(ids.begin(), ids.end(), *aid) != ids.end()) return bad("author_ids", "byline listed twice");
      ids.push_back(*aid);
    }
    a.author_ids = ids;
  }
  if (const json::value* v = body.if_contains("seo_dismissed"); v && !v->is_null()) {
    if (!v->is_array()) return bad("seo_dismissed", "must be a list of suggestion codes");
    // These have to match the codes in SEOSuggestions.
    static const std::set<std::string> kCodes = {"title_too_short", "title_too_long",      "missing_meta_description",
                                                 "missing_excerpt", "missing_cover_image", "missing_cover_alt",
                                                 "body_too_short"};
    // Replaces the stored list, so sending [] brings all suggestions back. A repeated code is
    // dropped quietly here, while a repeated author id is an error.
    std::vector<std::string> codes;
    for (const auto& x : v->get_array()) {
      if (!x.is_string() || !kCodes.count(x.get_string().c_str()))
        return bad("seo_dismissed", "unknown suggestion code " + json::serialize(x));
      if (std::find(codes.begin(), codes.end(), x.get_string().c_str()) == codes.end())
        codes.emplace_back(x.get_string().c_str());
    }
    a.seo_dismissed = codes;
  }
  // The site move comes before the slug so that the slug is checked where it will live.
  if (const json::value* v = body.if_contains("site_id"); v && !v->is_null()) {
    auto sid = AsInt(*v);
    if (!sid) return bad("site_id", "must be a site id");
    Site* target = FindSiteByID(*sid);
    if (!target) return Error(404, "site_not_found", "no site with id " + std::to_string(*sid));
    // Naming the site the article is already on is accepted and changes nothing.
    if (target->id != a.site_id) {
      // Moving one of several versions would split the story across two sites, so this route moves
      // a story only when it has a single version.
      if (StoryVersions(a.story_id).size() > 1)
        return Error(409, "story_move_required", "the story has several language versions: use move_story");
      if (std::find(target->langs.begin(), target->langs.end(), a.lang) == target->langs.end())
        return Error(422, "language_not_enabled", "language " + a.lang + " is not enabled on site " + target->key);
      // Only the copy moves so far; the slug checks below read a.site_id and so look at the target
      // site.
      a.site_id = target->id;
    }
  }
  if (const json::value* v = body.if_contains("slug"); v && !v->is_null()) {
    if (!v->is_string()) return bad("slug", "must be a text");
    std::string s = v->get_string().c_str();
    if (s.empty()) {
      // An empty slug asks for a new one made from the title, which may have changed in this same
      // request. Passing a.id lets the article get its present slug again. Without a slug key, a
      // new title leaves the slug as it is.
      a.slug = UniqueSlug(a.site_id, a.lang, a.title, a.id);
    } else {
      if (!ValidSlug(s)) return bad("slug", "lower-case letters, digits and single hyphens");
      // Leaving out a.id means that sending the article's current slug back is no conflict.
      if (SlugTaken(a.site_id, a.lang, s, a.id))
        return Error(409, "slug_taken", "slug " + s + " is already used in this site and language");
      a.slug = s;
    }
  } else if (a.site_id != found->site_id && SlugTaken(a.site_id, a.lang, a.slug, a.id)) {
    // The kept slug is refused on a collision and not renamed, so that a move does not change the
    // article's address unasked.
    return Error(409, "slug_conflict", "slug " + a.slug + " is already used in " + a.lang + " on the target site");
  }
  // Goes up once per accepted update, however many fields changed and even if the new values equal
  // the old ones.
  a.revision = found->revision + 1;
  a.updated_at = t_;
  *found = a;
  return JSONReply(200, ArticleJSON(a, ""));
}

// Leaves revision as it is, so an if_revision read before publishing still matches afterwards.
Reply Store::SetOnline(int64_t id, bool online) {
  Article* a = FindArticle(id);
  if (!a) return Error(404, "article_not_found", "no article " + std::to_string(id));
  if (a->online == online) return JSONReply(200, ArticleJSON(*a, ""));  // already so: nothing changes
  Site* site = FindSiteByID(a->site_id);
  // Applies to publishing only; an article in a disabled language can still be taken offline.
  if (online && std::find(site->langs.begin(), site->langs.end(), a->lang) == site->langs.end())
    return Error(422, "language_disabled", "language " + a->lang + " is disabled on site " + site->key);
  a->online = online;
  if (online) {
    // Each publish overwrites the earlier time, while taking the article offline leaves it in
    // place.
    a->published_at = t_;
    // Drops a schedule in any state, so one that was pending cannot act on the article later.
    if (a->schedule != ScheduleState::None) a->schedule = ScheduleState::None;  // published by hand
  } else if (a->schedule == ScheduleState::Fired) {
    // Only a fired schedule is dropped when going offline; a pending or failed one stays.
    a->schedule = ScheduleState::None;
  }
  a->updated_at = t_;
  return JSONReply(200, ArticleJSON(*a, ""));
}

Reply Store::DeleteArticle(int64_t id) {
  auto it = std::find_if(articles_.begin(), articles_.end(), [&](const Article& a) { return a.id == id; });
  if (it == articles_.end()) return Error(404, "article_not_found", "no article " + std::to_string(id));
  // Erasing shifts the later elements, so pointers from FindArticle or StoryVersions must not be
  // used afterwards. The id is not handed out again, because next_article_ only rises.
  articles_.erase(it);  // the story goes with its last version
  return Reply{204, "", ""};
}

Reply Store::CheckSEO(int64_t id) {
  Article* a = FindArticle(id);
  if (!a) return Error(404, "article_not_found", "no article " + std::to_string(id));
  // Asks for the dismissed suggestions too, since the reply lists them apart from the open ones.
  json::array all = SEOSuggestions(*a, true), open, dismissed;
  // The conditional picks the array that receives the suggestion.
  for (auto& s : all) (s.as_object()["dismissed"].as_bool() ? dismissed : open).push_back(s);
  // noindex wins over any suggestions. Dismissed ones do not count, so an article whose findings
  // are all dismissed is "ready".
  std::string status = a->noindex ? "hidden" : open.empty() ? "ready" : "suggestions";
  json::object o{{"article_id", a->id},
                 {"revision", a->revision},
                 {"status", status},
                 {"suggestions", open},
                 {"dismissed", dismissed}};
  return JSONReply(200, o);
}

// Adds a language version to the story of the article in the path. title, lang and copy are
// required, and copy decides whether the new version starts from an existing one or empty.
Reply Store::CreateTranslation(int64_t id, const json::object& body) {
  Article* from = FindArticle(id);
  if (!from) return Error(404, "article_not_found", "no article " + std::to_string(id));
  Site* site = FindSiteByID(from->site_id);
  if (site->needs_setup)
    return Error(409, "setup_required",
                 "the language setup of site " + site->key + " is not done; a human owner must run it in the app");
  const json::value* lang = body.if_contains("lang");
  const json::value* copy = body.if_contains("copy");
  if (!lang || !lang->is_string() || lang->get_string().empty()) return Error(422, "invalid_lang", "lang: required");
  if (!TitleOK(body.if_contains("title"))) return BadTitle();
  if (!copy || !copy->is_bool()) return Error(422, "invalid_copy", "copy: required, true or false");
  std::string l = lang->get_string().c_str();
  if (std::find(site->langs.begin(), site->langs.end(), l) == site->langs.end())
    return Error(422, "language_not_enabled", "language " + l + " is not enabled on site " + site->key);
  // Keeps a story to one version per language; the message names the existing article so that the
  // client can edit that one.
  for (Article* v : StoryVersions(from->story_id))
    if (v->lang == l)
      return Error(409, "language_exists",
                   "the story already has a " + l + " version: article " + std::to_string(v->id));
  // The article in the path is the source unless source_article_id names another version of the
  // story.
  const Article* source = from;
  if (const json::value* s = body.if_contains("source_article_id"); s && !s->is_null()) {
    auto sid = AsInt(*s);
    if (!copy->get_bool()) return Error(422, "invalid_source", "source_article_id: only with copy true");
    // A value that is not a whole number becomes a null pointer, so it gets the same 404 as an
    // unknown id or an article of another story.
    const Article* cand = sid ? FindArticle(*sid) : nullptr;
    if (!cand || cand->story_id != from->story_id)
      return Error(404, "source_unavailable", "source_article_id is not a version of this story");
    source = cand;
  }
  Article a;
  if (copy->get_bool()) {
    // Copies the whole record, with canonical_url, noindex and seo_dismissed among the rest. What
    // must not carry over is overwritten below, so a new Article field needs a decision there.
    a = *source;  // body, SEO fields, images and authors
  }
  // Only an article id is taken; the story id comes from the existing version.
  a.id = next_article_++;
  a.story_id = from->story_id;
  a.site_id = from->site_id;
  a.lang = l;
  a.title = body.at("title").get_string().c_str();
  // Made from the new title and checked within the new language, so the source's slug plays no
  // part.
  a.slug = UniqueSlug(a.site_id, l, a.title, 0);
  // The copy may come from an online, scheduled or often edited article; a new version starts as
  // an unscheduled draft at revision 1. publish_at may keep the copied value, which has no meaning
  // while schedule is None.
  a.online = false;
  a.revision = 1;
  a.published_at.reset();
  a.schedule = ScheduleState::None;
  a.created_at = a.updated_at = t_;
  // Appending may move the elements of articles_, so from and source must not be used after this.
  // The reply is built from the local a.
  articles_.push_back(a);
  return JSONReply(201, ArticleJSON(a, ""));
}

// Moves all versions of a story together, which UpdateArticle refuses for a story with more than
// one.
Reply Store::MoveStory(int64_t story_id, const json::object& body) {
  std::vector<Article*> versions = StoryVersions(story_id);
  if (versions.empty()) return Error(404, "story_not_found", "no story " + std::to_string(story_id));
  const json::value* key = body.if_contains("site");
  if (!key || !key->is_string()) return Error(422, "invalid_site", "site: required, a site key");
  Site* target = FindSite(key->get_string().c_str());
  if (!target) return Error(404, "site_not_found", "no site " + std::string(key->get_string()));
  // The versions of a story share a site, so the first one speaks for all. If the story is already
  // on the target, nothing is written and updated_at stays, but the reply is still 200.
  if (target->id != versions.front()->site_id) {
    // Both checking loops finish before the first write, so a refusal cannot leave the story half
    // moved.
    for (Article* v : versions)
      if (std::find(target->langs.begin(), target->langs.end(), v->lang) == target->langs.end())
        return Error(422, "language_not_enabled", "language " + v->lang + " is not enabled on site " + target->key);
    // The versions cannot collide with one another, as their languages differ; only articles
    // already on the target site matter.
    for (Article* v : versions)
      if (SlugTaken(target->id, v->lang, v->slug, v->id))
        return Error(409, "slug_conflict",
                     "slug " + v->slug + " is already used in " + v->lang + " on site " + target->key);
    for (Article* v : versions) {
      v->site_id = target->id;
      v->updated_at = t_;
    }
  }
  // Lists the ids in the order of articles_, whether or not anything moved.
  json::array ids;
  for (Article* v : versions) ids.push_back(v->id);
  return JSONReply(
      200, json::object{{"story_id", story_id}, {"site", target->key}, {"site_id", target->id}, {"article_ids", ids}});
}

Reply Store::DeleteStory(int64_t story_id) {
  // A story exists only through its articles, so zero erased elements means that there was no such
  // story.
  auto n = std::erase_if(articles_, [&](const Article& a) { return a.story_id == story_id; });
  if (n == 0) return Error(404, "story_not_found", "no story " + std::to_string(story_id));
  return Reply{204, "", ""};
}

}  // namespace sandbox
