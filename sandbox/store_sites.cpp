// Sites, their languages and sitemaps, the bylines, and the public read API.
// The public routes answer as an anonymous visitor sees the site: only
// published (online) versions exist there, and a story read in a language it
// is not published in can fall back to the site's default language.
#include <algorithm>

#include "store.h"

namespace sandbox {

namespace {

// The sign is taken off before dividing, because C++ division and remainder keep it: -210 would
// otherwise give -3 and -30. With m = 210 the parts are 3 and 30, printed as "-03:30". Zero gives
// "+00:00".
std::string Offset(int minutes) {
  char buf[16];
  int m = minutes < 0 ? -minutes : minutes;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", minutes < 0 ? '-' : '+', m / 60, m % 60);
  return buf;
}

json::object SiteJSON(const Site& s) {
  return json::object{{"id", s.id},
                      {"key", s.key},
                      {"name", s.name},
                      {"timezone", s.timezone},
                      {"utc_offset", Offset(s.offset_minutes)},
                      {"default_lang", s.default_lang ? json::value(*s.default_lang) : json::value(nullptr)},
                      {"languages", json::array(s.langs.begin(), s.langs.end())},
                      {"needs_setup", s.needs_setup}};
}

// Sitemap and PublicJSON both build addresses here, so loc and url agree for the same version. The
// parts are inserted without escaping, so key, language and slug must already be fit for a URL.
std::string PublicURL(const Site& s, const Article& a) {
  return "https://" + s.key + ".sandbox.test/" + a.lang + "/" + a.slug;
}

}  // namespace

Reply Store::ListSites() {
  json::array items;
  for (const auto& s : sites_) items.push_back(SiteJSON(s));
  return JSONReply(200, json::object{{"items", items}, {"total", items.size()}});
}

// Makes one pass over the articles for each enabled language and sums the results into the site
// totals, then a separate pass to count stories.
Reply Store::SiteLanguages(const std::string& key) {
  const Site* s = FindSite(key);
  if (!s) return Error(404, "site_not_found", "no site " + key);
  json::array langs;
  int64_t total = 0, online = 0;
  for (const auto& l : s->langs) {
    int64_t n = 0, on = 0;
    for (const auto& a : articles_)
      if (a.site_id == s->id && a.lang == l) {
        ++n;
        if (a.online) ++on;
      }
    // The totals grow only from the enabled languages, so versions in a language the site has
    // switched off are not in articles or online.
    total += n;
    online += on;
    // The optional is tested before it is read, so a site without a default language marks every
    // language false.
    langs.push_back(json::object{
        {"lang", l}, {"default", s->default_lang && *s->default_lang == l}, {"articles", n}, {"online", on}});
  }
  int64_t stories = 0;
  // A story with versions in three languages appears three times in articles_, and seen makes it
  // count once. Languages are not looked at here, so a story whose versions are all in disabled
  // languages still counts.
  std::vector<int64_t> seen;
  for (const auto& a : articles_)
    if (a.site_id == s->id && std::find(seen.begin(), seen.end(), a.story_id) == seen.end()) {
      seen.push_back(a.story_id);
      ++stories;
    }
  json::object o{{"site", s->key},
                 {"default", s->default_lang ? json::value(*s->default_lang) : json::value(nullptr)},
                 {"languages", langs},
                 {"counts", json::object{{"stories", stories}, {"articles", total}, {"online", online}}},
                 {"needs_setup", s->needs_setup},
                 {"timezone", s->timezone},
                 {"utc_offset", Offset(s->offset_minutes)}};
  return JSONReply(200, o);
}

// Collects all online versions of the site first and pages through them afterwards. The site is
// looked up before the paging is read, so an unknown key is a 404 even when page or size is bad as
// well.
Reply Store::Sitemap(const std::string& key, const Request& req) {
  const Site* s = FindSite(key);
  if (!s) return Error(404, "site_not_found", "no site " + key);
  int64_t page, size;
  Reply err;
  if (!ReadPaging(req, 100, {25, 50, 100, 500}, page, size, err)) return err;
  std::vector<const Article*> rows;
  for (const auto& a : articles_)
    if (a.site_id == s->id && a.online) rows.push_back(&a);
  auto total = static_cast<int64_t>(rows.size());
  json::array items;
  // With 130 rows and size 100, page 2 covers indexes 100 to 129.
  for (int64_t i = (page - 1) * size; i < std::min(total, page * size); ++i) {
    const Article& a = *rows[i];
    json::array alternates;
    // Translations are looked for in all rows, not only those on this page, so an alternate that
    // falls on another page is still listed. The version itself is left out.
    for (const auto* o : rows)
      if (o->story_id == a.story_id && o->id != a.id)
        alternates.push_back(json::object{{"lang", o->lang}, {"loc", PublicURL(*s, *o)}});
    items.push_back(json::object{
        {"loc", PublicURL(*s, a)}, {"lang", a.lang}, {"lastmod", FormatUTC(a.updated_at)}, {"alternates", alternates}});
  }
  return JSONReply(200, json::object{{"site", s->key},
                                     {"items", items},
                                     {"total", total},
                                     {"page", page},
                                     {"size", size},
                                     {"pages", (total + size - 1) / size}});
}

// Returns the whole list without paging, so total equals the number of items.
Reply Store::ListAuthors() {
  json::array items;
  for (const auto& a : authors_)
    items.push_back(json::object{{"id", a.id}, {"name", a.name}, {"slug", a.slug}, {"bio", a.bio}});
  return JSONReply(200, json::object{{"items", items}, {"total", items.size()}});
}

namespace {

// What a visitor sees of one published version.
json::object PublicJSON(const Site& s, const Article& a, const std::vector<const Article*>& translations,
                        const std::vector<Author>& authors, const std::string& format) {
  // The caller must pass only online versions in translations and a format already checked, as
  // neither is tested here. The list may include the version itself, which is skipped by id.
  json::array names, langs;
  // The outer loop runs over the article's own ids, so names keep the byline order of the article
  // rather than the order of the author list. An id without a matching author is skipped.
  for (int64_t id : a.author_ids)
    for (const auto& au : authors)
      if (au.id == id) names.push_back(json::object{{"id", au.id}, {"name", au.name}});
  for (const auto* t : translations)
    if (t->id != a.id) langs.push_back(json::object{{"lang", t->lang}, {"slug", t->slug}});
  return json::object{
      {"id", a.id},
      {"story_id", a.story_id},
      {"site", s.key},
      {"lang", a.lang},
      {"title", a.title},
      {"slug", a.slug},
      {"url", PublicURL(s, a)},
      {"format", format},
      {"body", RenderBody(a.body, format)},
      {"excerpt", a.excerpt},
      {"seo", json::object{{"title", a.seo_title.empty() ? a.title : a.seo_title},
                           {"description", a.seo_description},
                           {"canonical_url", a.canonical_url},
                           {"noindex", a.noindex}}},
      {"authors", names},
      {"translations", langs},
      {"published_at", a.published_at ? json::value(FormatUTC(*a.published_at)) : json::value(nullptr)}};
}

}  // namespace

// Finds the online version with this site, language and slug, then gathers the online versions of
// its story as translations. A draft gets the same 404 as a slug that does not exist, so a visitor
// cannot tell that it is there.
Reply Store::PublicArticle(const std::string& site, const std::string& lang, const std::string& slug,
                           const Request& req) {
  std::string format = FirstQuery(req, "format");
  if (format.empty()) format = "html";
  if (format != "html" && format != "markdown" && format != "json")
    return Error(400, "invalid_format", "format must be markdown, html or json");
  const Site* s = FindSite(site);
  if (!s) return Error(404, "site_not_found", "no site " + site);
  // The first match ends the search. This relies on a slug being held by at most one online
  // version per site and language, which the slug checks of the schedule code also protect.
  for (const auto& a : articles_) {
    if (a.site_id != s->id || a.lang != lang || a.slug != slug || !a.online) continue;
    std::vector<const Article*> published;
    for (const auto& o : articles_)
      if (o.story_id == a.story_id && o.online) published.push_back(&o);
    return JSONReply(200, PublicJSON(*s, a, published, authors_, format));
  }
  return Error(404, "article_not_found", "no published article " + slug + " in " + lang + " on site " + site);
}

// Reads a story by id and picks the language version to serve. The format and fallback values are
// checked before the site and the story are looked up.
Reply Store::PublicStory(const std::string& site, int64_t story_id, const Request& req) {
  std::string format = FirstQuery(req, "format"), lang = FirstQuery(req, "lang"),
              fallback = FirstQuery(req, "fallback");
  if (format.empty()) format = "html";
  if (format != "html" && format != "markdown" && format != "json")
    return Error(400, "invalid_format", "format must be markdown, html or json");
  if (!fallback.empty() && fallback != "default") return Error(400, "invalid_fallback", "fallback must be default");
  const Site* s = FindSite(site);
  if (!s) return Error(404, "site_not_found", "no site " + site);
  std::vector<const Article*> published;
  // Drafts set exists but do not enter published. That separates two answers: story_not_found when
  // the site has no version at all, and not_published when there are versions but none can be
  // served.
  bool exists = false;
  for (const auto& a : articles_)
    if (a.story_id == story_id && a.site_id == s->id) {
      exists = true;
      if (a.online) published.push_back(&a);
    }
  if (!exists) return Error(404, "story_not_found", "no story " + std::to_string(story_id) + " on site " + site);
  // value_or has its argument evaluated even when default_lang is set, so langs must hold at least
  // one language either way.
  std::string def = s->default_lang.value_or(s->langs.front());
  std::string want = lang.empty() ? def : lang;
  auto find = [&](const std::string& l) -> const Article* {
    for (const auto* a : published)
      if (a->lang == l) return a;
    return nullptr;
  };
  const Article* a = find(want);
  bool fell_back = false;
  // Falling back happens only on request, and not when the wanted language is the default, since
  // that search has just failed. With lang=fr, default en and only en online, the en version is
  // served with requested_lang "fr" and fallback true.
  if (!a && fallback == "default" && want != def) {
    a = find(def);
    // Stays false when the default language is not published either, and the call then ends in the
    // 404 below, which names the language that was asked for.
    fell_back = a != nullptr;
  }
  if (!a) return Error(404, "not_published", "story " + std::to_string(story_id) + " is not published in " + want);
  json::object o = PublicJSON(*s, *a, published, authors_, format);
  // lang in the reply is the language actually served, so a client compares it with requested_lang
  // to see a difference.
  o["requested_lang"] = want;
  o["fallback"] = fell_back;
  return JSONReply(200, o);
}

}  // namespace sandbox
