// list_articles: one page of article versions, or with group=story one row
// per story with its language coverage (coverage maps each present language
// to its version, missing_langs lists the site's enabled languages the story
// lacks). The counts show what the filters other than status leave, so a
// client can show "online / draft" tabs from one answer.
#include <algorithm>
#include <set>

#include "store.h"

namespace sandbox {

// All query parameters are checked before any article is looked at, so a bad value gets an error
// instead of a partial page. After that, three lambdas (matches, sortKey, less) serve both output
// shapes: a flat list of versions, or one row per story. Rows hold pointers into articles_, so
// that container must not change while the call runs.
Reply Store::ListArticles(const Request& req) {
  static const std::set<std::string> kSort = {"title", "created_at", "updated_at", "published_at", "id"};
  int64_t page, size;
  Reply err;
  // page and size have no value until ReadPaging succeeds, so nothing may read them before this
  // return.
  if (!ReadPaging(req, 25, {5, 25, 50, 100}, page, size, err)) return err;
  std::string q = FirstQuery(req, "q"), status = FirstQuery(req, "status"), sort = FirstQuery(req, "sort"),
              site_key = FirstQuery(req, "site"), seo = FirstQuery(req, "seo"), lang = FirstQuery(req, "lang"),
              format = FirstQuery(req, "format"), group = FirstQuery(req, "group"), tab = FirstQuery(req, "tab"),
              author_text = FirstQuery(req, "author");
  if (!status.empty() && status != "online" && status != "draft")
    return Error(400, "invalid_status", "status must be online or draft");
  if (!seo.empty() && seo != "ready" && seo != "suggestions" && seo != "hidden")
    return Error(400, "invalid_seo", "seo must be ready, suggestions or hidden");
  if (!format.empty() && format != "html" && format != "markdown" && format != "json")
    return Error(400, "invalid_format", "format must be markdown, html or json");
  if (!group.empty() && group != "story") return Error(400, "invalid_group", "group must be story");
  if (tab == "review") return Error(400, "tab_not_supported", "tab=review has no tracked data yet");
  if (!tab.empty() && tab != "all" && tab != "missing") return Error(400, "invalid_tab", "tab must be all or missing");
  // This comes before the lang check, so tab=missing with neither group nor lang is answered with
  // invalid_tab.
  if (!tab.empty() && group.empty()) return Error(400, "invalid_tab", "tab needs group=story");
  if (tab == "missing" && lang.empty()) return Error(400, "lang_required", "tab=missing needs lang");
  // With no sort the most recently updated come first, but a bare field name means ascending:
  // sort=updated_at gives the reverse of the default order.
  std::string sort_field = "updated_at", sort_dir = "desc";
  if (!sort.empty()) {
    auto colon = sort.find(':');
    // "title:desc" splits at 5 into "title" and "desc". Without a colon substr runs to the end and
    // takes the whole text. "title:" leaves an empty direction, which is refused below.
    sort_field = sort.substr(0, colon);
    sort_dir = colon == std::string::npos ? "asc" : sort.substr(colon + 1);
    if (!kSort.count(sort_field) || (sort_dir != "asc" && sort_dir != "desc"))
      return Error(400, "invalid_sort",
                   "sort must be title, created_at, updated_at, published_at or id, then :asc or :desc");
  }
  // A null site means no site filter. An unknown key is a 404 rather than an empty page.
  const Site* site = nullptr;
  if (!site_key.empty()) {
    site = FindSite(site_key);
    if (site == nullptr) return Error(404, "site_not_found", "no site " + site_key);
  }
  std::optional<int64_t> author;
  if (!author_text.empty()) {
    author = ParseID(author_text);
    if (!author || *author < 1) return Error(400, "invalid_author", "author must be a byline id");
  }
  auto lower = [](std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes from 0x80 up can be in a plain char. Folding is per byte, so multi-byte UTF-8 letters
    // are not folded as characters.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string needle = lower(q);
  // Filters that apply to one version; status is counted separately so that
  // the counts show what the other filters leave.
  auto matches = [&](const Article& a, bool with_lang) {
    if (site && a.site_id != site->id) return false;
    // Story mode passes with_lang false: there lang asks which stories lack a language, and
    // dropping the other versions here would hide exactly those stories.
    if (with_lang && !lang.empty() && a.lang != lang) return false;
    if (!needle.empty() && lower(a.title).find(needle) == std::string::npos) return false;
    if (author && std::find(a.author_ids.begin(), a.author_ids.end(), *author) == a.author_ids.end()) return false;
    if (!seo.empty()) {
      // noindex wins over everything else, so a hidden version never counts as ready or
      // suggestions. The suggestions are computed only when the seo filter is set.
      std::string state = a.noindex ? "hidden" : SEOSuggestions(a, false).empty() ? "ready" : "suggestions";
      if (state != seo) return false;
    }
    return true;
  };
  // Returns a string for titles and an integer for the other fields, and less picks its comparison
  // by that kind. A new sort field must yield one of these two. A version without published_at
  // sorts as time 0.
  auto sortKey = [&](const Article& a) -> json::value {
    if (sort_field == "title") return json::value(lower(a.title));
    if (sort_field == "created_at") return a.created_at;
    if (sort_field == "published_at") return a.published_at.value_or(0);
    if (sort_field == "id") return a.id;
    return a.updated_at;
  };
  auto less = [&](const Article* x, const Article* y) {
    json::value kx = sortKey(*x), ky = sortKey(*y);
    bool lt, eq;
    if (kx.is_string()) {
      lt = kx.get_string() < ky.get_string();
      eq = kx.get_string() == ky.get_string();
    } else {
      lt = kx.get_int64() < ky.get_int64();
      eq = kx.get_int64() == ky.get_int64();
    }
    // Equal keys are decided by id, in the chosen direction. This also keeps the comparator valid:
    // for equal keys !lt would be true both ways round, which std::sort does not allow.
    if (eq) return sort_dir == "asc" ? x->id < y->id : x->id > y->id;
    return sort_dir == "asc" ? lt : !lt;
  };

  json::object out;
  json::array items;
  int64_t total = 0;
  if (group.empty()) {
    std::vector<const Article*> rows;
    int64_t online = 0, draft = 0;
    for (const auto& a : articles_) {
      if (!matches(a, true)) continue;
      (a.online ? online : draft)++;
      // The counts were raised just before this test, so with 3 online and 2 draft matches
      // status=online lists 3 rows while counts still says all 5, draft 2.
      if (!status.empty() && (status == "online") != a.online) continue;
      rows.push_back(&a);
    }
    std::sort(rows.begin(), rows.end(), less);
    total = static_cast<int64_t>(rows.size());
    // Page 2 of size 25 covers indexes 25 to 49, cut off at total. A page past the end runs no
    // iterations and gives an empty list.
    for (int64_t i = (page - 1) * size; i < std::min(total, page * size); ++i)
      items.push_back(ArticleJSON(*rows[i], format));
    out["counts"] = json::object{{"all", online + draft}, {"online", online}, {"draft", draft}};
  } else {
    // One row per story: its versions that pass the filters stand for it.
    std::map<int64_t, std::vector<const Article*>> stories;
    // A story is kept as soon as one of its versions passes, and only the passing versions are
    // collected.
    for (const auto& a : articles_)
      if (matches(a, false) && (status.empty() || (status == "online") == a.online)) stories[a.story_id].push_back(&a);
    std::vector<std::pair<const Article*, json::object>> rows;
    int64_t all = 0, missing = 0;
    for (auto& [story_id, versions] : stories) {
      // Coverage is built from StoryVersions, not from the filtered list, so a title search does
      // not make a language look absent. The story's site must be in sites_, because s is
      // dereferenced below.
      std::vector<Article*> every = StoryVersions(story_id);
      const Site* s = nullptr;
      for (const auto& x : sites_)
        if (x.id == every.front()->site_id) s = &x;
      std::set<std::string> present;
      json::object coverage;
      for (const Article* v : every) {
        present.insert(v->lang);
        coverage[v->lang] =
            json::object{{"article_id", v->id}, {"status", v->online ? "online" : "draft"}, {"title", v->title}};
      }
      json::array missing_langs;
      for (const auto& l : s->langs)
        if (!present.count(l)) missing_langs.push_back(json::value(l));
      // With lang=de, a story in en and fr lacks it. Without lang nothing is lacking.
      bool lacks = !lang.empty() && !present.count(lang);
      // Counting comes before the tab test: if 3 of 10 stories lack the language, tab=missing
      // lists 3 rows and still reports all 10.
      ++all;
      if (lacks) ++missing;
      if (tab == "missing" && !lacks) continue;
      // The story is represented by its default-language version when it has one.
      const Article* lead = versions.front();
      for (const Article* v : versions)
        if (s->default_lang && v->lang == *s->default_lang) lead = v;
      json::object row{{"story_id", story_id},
                       {"site", s->key},
                       {"title", lead->title},
                       {"default_article_id", lead->id},
                       {"langs", json::array(present.begin(), present.end())},
                       {"coverage", coverage},
                       {"missing_langs", missing_langs},
                       {"updated_at", FormatUTC(lead->updated_at)}};
      rows.emplace_back(lead, std::move(row));
    }
    std::sort(rows.begin(), rows.end(), [&](const auto& x, const auto& y) { return less(x.first, y.first); });
    total = static_cast<int64_t>(rows.size());
    for (int64_t i = (page - 1) * size; i < std::min(total, page * size); ++i) items.push_back(rows[i].second);
    json::object counts{{"all", all}};
    // missing has a meaning only relative to a language, so the key is left out when lang is not
    // given.
    if (!lang.empty()) counts["missing"] = missing;
    out["counts"] = counts;
    out["group"] = "story";
    out["tab"] = tab.empty() ? "all" : tab;
  }
  out["items"] = items;
  out["total"] = total;
  out["page"] = page;
  out["size"] = size;
  // Rounds up: 51 rows of size 25 give 75 / 25 = 3 pages, and 0 rows give 24 / 25 = 0 pages.
  out["pages"] = (total + size - 1) / size;
  return JSONReply(200, out);
}

}  // namespace sandbox
