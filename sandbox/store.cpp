// Request dispatch and the helpers every part of the store shares: error and
// JSON replies, id and time parsing, slugs, paging and body rendering.
// Dispatch maps the path segments of a request to one store operation; an
// unknown path is 404 not_found, a known path with another method 405.
#include "store.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace sandbox {

// Serves requests through Store::Handle, which stamps the time in t_, runs RunDue and then passes
// the request to Dispatch; that turns the path and method into one call of a Store method.
// Refusals travel as ordinary replies built by Error, while ParseID, AsInt and ParseTime return
// nullopt and leave the choice of reply to the caller. Slugify feeds UniqueSlug, which asks
// SlugTaken until a free slug turns up. The Find helpers and StoryVersions hand out pointers into
// the store's vectors, so these hold only until the vector gains or loses an element.
Reply Error(int status, const std::string& code, const std::string& message) {
  return JSONReply(status, json::object{{"error", code}, {"message", message}});
}

Reply JSONReply(int status, const json::value& v) { return Reply{status, "application/json", json::serialize(v)}; }

// Takes a whole number in whichever numeric kind the JSON value holds: 3 and 3.0 both give 3,
// while 3.5, "3", true and null give nullopt.
std::optional<int64_t> AsInt(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  // An unsigned value above INT64_MAX would come out negative from the cast, so it falls through
  // to nullopt.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.get_uint64());
  if (v.is_double()) {
    double d = v.get_double();
    // The range test has to come before the cast, because converting a double that does not fit
    // int64_t is undefined. The bound 9.0e15 lies just under 2^53, so whole numbers within it are
    // held exactly. NaN fails the comparisons.
    if (d >= -9.0e15 && d <= 9.0e15 && d == static_cast<double>(static_cast<int64_t>(d)))
      return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The whole string must be digits after an optional minus sign; a plus sign, spaces or trailing
// text give nullopt. Leading zeros pass, so "007" and "7" name the same id.
std::optional<int64_t> ParseID(const std::string& s) {
  // Eighteen characters give at most 999999999999999999, which fits int64_t, so the loop below
  // needs no overflow test.
  if (s.empty() || s.size() > 18) return std::nullopt;
  size_t i = s[0] == '-' ? 1 : 0;
  // A lone "-" has no digits and would otherwise read as 0.
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so "é", stored as C3
// A9, counts once. The encoding itself is not validated.
size_t CharCount(const std::string& s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Separators only set a flag, and the next letter writes the hyphen. Runs of separators thus
// collapse into one, and none appears at either end: "Été à Paris!" becomes "ete-a-paris".
std::string Slugify(const std::string& title) {
  // Latin-1 letters (U+00C0..U+00FF, written C3 80..C3 BF in UTF-8) lose their
  // accents; ".." marks the two signs that are not letters.
  static const char* kLatin1 = "aaaaaaaceeeeiiiidnooooo.ouuuuytsaaaaaaaceeeeiiiidnooooo.ouuuuyty";
  std::string out;
  bool dash = false;
  auto letter = [&](char c) {
    // The out.empty() test drops separators that come before the first letter.
    if (dash && !out.empty()) out += '-';
    out += c;
    dash = false;
  };
  for (size_t i = 0; i < title.size(); ++i) {
    auto c = static_cast<unsigned char>(title[i]);
    if (std::isalnum(c)) {
      letter(static_cast<char>(std::tolower(c)));
    } else if (c == 0xC3 && i + 1 < title.size() && (static_cast<unsigned char>(title[i + 1]) & 0xC0) == 0x80) {
      // Advancing i here consumes the second byte of the pair, so the loop does not see it again
      // as a separator. The condition above limits n to 0x80..0xBF, which keeps the table index
      // within 0..63.
      auto n = static_cast<unsigned char>(title[++i]);
      char base = kLatin1[n - 0x80];
      // These letters become two characters, which the one-character table cannot express, so they
      // are handled before it.
      if (n == 0x86 || n == 0xA6) {  // Æ, æ
        letter('a');
        letter('e');
      } else if (n == 0x9F) {  // ß
        letter('s');
        letter('s');
      } else if (base == '.') {
        dash = true;
      } else {
        letter(base);
      }
    } else {
      dash = true;  // any other byte, other non-ASCII text included, separates words
    }
  }
  // At this point out is plain ASCII, so cutting by bytes cannot split a character. The cut may
  // land right after a hyphen, which is then removed.
  if (out.size() > 80) {
    out.resize(80);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  // A title without one usable letter or digit, such as "!!!", still needs a slug that is not
  // empty.
  return out.empty() ? "article" : out;
}

namespace {

// Counts days from 1970-01-01. The year is taken to start in March, which puts the leap day last,
// and years are grouped into eras of 400 years or 146097 days. For 1970-01-01, y becomes 1969, era
// 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Maps March to 0 and February to 11; (153 * mp + 2) / 5 then gives the days before that month:
  // 0, 31, 61, 92 and so on.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The length is tested before any character is read, so callers may ask for a field beyond the end
// of s. After a false result, out may be unset or hold part of a number.
bool Digits(const std::string& s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// The reverse of DaysFromCivil, with the same March-based years and 400-year eras.
std::string FormatUTC(int64_t t) {
  // Rounds down for times before 1970, so that secs stays within 0..86399: t = -1 gives day -1 and
  // second 86399, printed as 1969-12-31T23:59:59Z.
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  // civil_from_days
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The correction terms take out the leap days, so that the last day of a leap year does not
  // count as the next year: doe 1460 gives (1460 - 1) / 365 = 3, not 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  y += m <= 2;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y), m, d,
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

std::optional<int64_t> ParseTime(const std::string& s, int offset_minutes) {
  int y, mo, d, h, mi, sec = 0;
  // The size test comes before the first direct index into s; from there on, positions up to 15
  // exist.
  if (!Digits(s, 0, 4, y) || s.size() < 16 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi))
    return std::nullopt;
  size_t i = 16;
  if (i < s.size() && s[i] == ':') {
    if (!Digits(s, i + 1, 2, sec)) return std::nullopt;
    i += 3;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      // A dot must be followed by at least one digit, so "10:00:00.Z" is refused.
      if (i == start) return std::nullopt;
    }
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. February allows 29 here and the leap test below
  // narrows it. A leap second written as :60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  // The caller's offset counts only when the text ends after the time; a "Z" or a numeric offset
  // in the text replaces it.
  int offset = offset_minutes;
  if (i < s.size()) {
    if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
      offset = 0;
    } else if ((s[i] == '+' || s[i] == '-') && i + 6 == s.size() && s[i + 3] == ':') {
      int oh, om;
      if (!Digits(s, i + 1, 2, oh) || !Digits(s, i + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
      offset = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  int64_t local = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + int64_t{h} * 3600 +
                  int64_t{mi} * 60 + sec;
  // Local time runs ahead of UTC by the offset, so it is subtracted: 10:00+02:00 has offset 120
  // and gives 08:00 UTC.
  return local - static_cast<int64_t>(offset) * 60;
}

// An absent parameter and one given without a value both read as an empty string, so callers treat
// "page=" like no page at all.
std::string FirstQuery(const Request& req, const std::string& key) {
  auto it = req.query.find(key);
  return it == req.query.end() ? std::string() : it->second;
}

// On false, err holds the reply to send and page and size must not be used, since page may already
// be set when size fails.
bool ReadPaging(const Request& req, int64_t default_size, const std::vector<int64_t>& sizes, int64_t& page,
                int64_t& size, Reply& err) {
  page = 1;
  size = default_size;
  if (std::string p = FirstQuery(req, "page"); !p.empty()) {
    auto v = ParseID(p);
    if (!v || *v < 1 || *v > 1000000000) {  // the bound keeps page * size far from overflow
      err = Error(400, "invalid_page", "page must be a whole number from 1");
      return false;
    }
    page = *v;
  }
  if (std::string s = FirstQuery(req, "size"); !s.empty()) {
    auto v = ParseID(s);
    // An empty sizes list means any size from 1 to 100; otherwise the value has to be one of those
    // listed.
    bool ok = v && (sizes.empty() ? (*v >= 1 && *v <= 100) : std::find(sizes.begin(), sizes.end(), *v) != sizes.end());
    if (!ok) {
      std::string allowed;
      // Joins the sizes for the message: 10, 25 and 50 read as "10, 25 or 50".
      for (size_t i = 0; i < sizes.size(); ++i)
        allowed += (i ? (i + 1 == sizes.size() ? " or " : ", ") : "") + std::to_string(sizes[i]);
      err = Error(400, "invalid_size", sizes.empty() ? "size must be from 1 to 100" : "size must be " + allowed);
      return false;
    }
    size = *v;
  }
  return true;
}

Store::Store(Clock now, bool seed) : now_(std::move(now)) {
  // The time is read before Seed runs, so t_ holds the clock's value rather than 0 there.
  t_ = now_();
  if (seed) Seed();
}

Reply Store::Handle(const Request& req) {
  std::lock_guard lock(mu_);
  // The clock is read once per request, so RunDue and the operation work with the same time.
  t_ = now_();
  try {
    // Inside the try, so an exception here also becomes a 500 and the request is not dispatched.
    // The catch rolls nothing back: an operation should finish its checks before it changes the
    // store.
    RunDue();
    return Dispatch(req);
  } catch (const std::exception& e) {
    // A rule that trips over an unexpected value must not take the sandbox down.
    return Error(500, "internal", std::string("the sandbox failed on this request: ") + e.what());
  }
}

namespace {

// Matches path segments against a pattern in which "*" captures one segment.
bool Match(const std::vector<std::string>& p, std::initializer_list<const char*> pat, std::vector<std::string>& caps) {
  // Segment counts must agree, so "*" stands for exactly one segment and the order of routes of
  // different length does not matter.
  if (p.size() != pat.size()) return false;
  // Lets Dispatch reuse one vector for its long chain of attempts. After a false result it may
  // hold captures from part of a path.
  caps.clear();
  size_t i = 0;
  for (const char* s : pat) {
    if (std::string_view(s) == "*") {
      caps.push_back(p[i]);
    } else if (p[i] != s) {
      return false;
    }
    ++i;
  }
  return true;
}

}  // namespace

Reply Store::Dispatch(const Request& req) {
  std::vector<std::string> p = req.path;
  if (!p.empty() && p.back().empty()) p.pop_back();  // "/v1/article/" and "/v1/article" are one route
  const std::string& m = req.method;
  std::vector<std::string> c;

  // The JSON body of writing requests; an absent body reads as {}.
  json::object body;
  // A bad body is only noted here and reported by withBody once a route wants it. A POST with
  // broken JSON to an unknown path therefore gets 404, not 400.
  bool body_ok = true;
  // Multipart requests skip the JSON parser and leave body as {}.
  if ((m == "POST" || m == "PATCH" || m == "PUT") && !req.parts && !req.multipart_malformed) {
    if (!req.body.empty()) {
      boost::system::error_code ec;
      json::value v = json::parse(req.body, ec);
      if (ec || !v.is_object()) {
        body_ok = false;
      } else {
        body = v.get_object();
      }
    }
  }
  auto withBody = [&](auto f) { return body_ok ? f() : Error(400, "invalid_json", "the body must be a JSON object"); };
  // The fallback 0 is never used: the routes that call id have already tested ParseID on the same
  // segment.
  auto id = [&](const std::string& s) { return ParseID(s).value_or(0); };
  auto notAllowed = [&] { return Error(405, "method_not_allowed", m + " is not allowed on this path"); };

  if (Match(p, {"llms-full.txt"}, c)) {
    if (m != "GET") return notAllowed();
    return Reply{200, "text/plain; charset=utf-8", Docs()};
  }
  if (Match(p, {"v1", "article"}, c)) {
    if (m == "GET") return ListArticles(req);
    if (m == "POST") return withBody([&] { return CreateArticle(body); });
    return notAllowed();
  }
  // A segment that is not a number makes the route fail to match, so /v1/article/abc ends at the
  // general 404.
  if (Match(p, {"v1", "article", "*"}, c) && ParseID(c[0])) {
    if (m == "GET") return GetArticle(id(c[0]), req);
    if (m == "PATCH") return withBody([&] { return UpdateArticle(id(c[0]), body); });
    if (m == "DELETE") return DeleteArticle(id(c[0]));
    return notAllowed();
  }
  // An unknown last segment returns nothing here and falls through to the 404 at the end.
  if (Match(p, {"v1", "article", "*", "*"}, c) && ParseID(c[0])) {
    int64_t a = id(c[0]);
    if (c[1] == "publish" || c[1] == "unpublish") return m == "PATCH" ? SetOnline(a, c[1] == "publish") : notAllowed();
    if (c[1] == "translations")
      return m == "POST" ? withBody([&] { return CreateTranslation(a, body); }) : notAllowed();
    if (c[1] == "schedule") {
      if (m == "PATCH") return withBody([&] { return Schedule(a, body); });
      if (m == "DELETE") return CancelSchedule(a);
      return notAllowed();
    }
  }
  if (Match(p, {"v1", "article", "*", "seo", "check"}, c) && ParseID(c[0]))
    return m == "POST" ? withBody([&] { return CheckSEO(id(c[0])); }) : notAllowed();
  if (Match(p, {"v1", "article", "*", "schedule", "retry"}, c) && ParseID(c[0]))
    return m == "POST" ? RetrySchedule(id(c[0])) : notAllowed();
  if (Match(p, {"v1", "story", "*"}, c) && ParseID(c[0])) return m == "DELETE" ? DeleteStory(id(c[0])) : notAllowed();
  if (Match(p, {"v1", "story", "*", "*"}, c) && ParseID(c[0])) {
    if (c[1] == "schedule") return m == "POST" ? withBody([&] { return ScheduleStory(id(c[0]), body); }) : notAllowed();
    if (c[1] == "move") return m == "POST" ? withBody([&] { return MoveStory(id(c[0]), body); }) : notAllowed();
  }
  if (Match(p, {"v1", "author"}, c)) return m == "GET" ? ListAuthors() : notAllowed();
  if (Match(p, {"v1", "site"}, c)) return m == "GET" ? ListSites() : notAllowed();
  if (Match(p, {"v1", "site", "*", "languages"}, c)) return m == "GET" ? SiteLanguages(c[0]) : notAllowed();
  if (Match(p, {"v1", "site", "*", "sitemap"}, c)) return m == "GET" ? Sitemap(c[0], req) : notAllowed();
  if (Match(p, {"v1", "public", "site", "*", "lang", "*", "article", "*"}, c))
    return m == "GET" ? PublicArticle(c[0], c[1], c[2], req) : notAllowed();
  // Unlike the article routes, a story id that is not a number gets story_not_found rather than
  // the general 404.
  if (Match(p, {"v1", "public", "site", "*", "story", "*"}, c)) {
    if (m != "GET") return notAllowed();
    auto s = ParseID(c[1]);
    return s ? PublicStory(c[0], *s, req) : Error(404, "story_not_found", "no story " + c[1]);
  }
  if (Match(p, {"v1", "media"}, c)) {
    if (m == "GET") return ListMedia(req);
    if (m == "POST") return UploadMedia(req);
    return notAllowed();
  }
  if (Match(p, {"v1", "media", "*"}, c) && ParseID(c[0])) return m == "DELETE" ? DeleteMedia(id(c[0])) : notAllowed();
  if (Match(p, {"v1", "content-type"}, c)) {
    if (m == "GET") return ListContentTypes();
    if (m == "POST") return withBody([&] { return CreateContentType(body); });
    return notAllowed();
  }
  if (Match(p, {"v1", "content-type", "*"}, c)) {
    if (m == "GET") return GetContentType(c[0]);
    if (m == "PUT") return withBody([&] { return UpdateContentType(c[0], body); });
    if (m == "DELETE") return DeleteContentType(c[0]);
    return notAllowed();
  }
  if (Match(p, {"v1", "content-type", "*", "entry"}, c)) {
    if (m == "GET") return ListEntries(c[0], req);
    if (m == "POST") return withBody([&] { return CreateEntry(c[0], body); });
    return notAllowed();
  }
  if (Match(p, {"v1", "content-type", "*", "entry", "*"}, c)) {
    auto e = ParseID(c[1]);
    // Tested before the method, so a malformed entry id is 404 whatever the method.
    if (!e) return Error(404, "entry_not_found", "no entry " + c[1]);
    if (m == "GET") return GetEntry(c[0], *e);
    if (m == "PUT") return withBody([&] { return UpdateEntry(c[0], *e, body); });
    if (m == "DELETE") return DeleteEntry(c[0], *e);
    return notAllowed();
  }
  // Built from req.path rather than p, so the message shows the path as it came in, trailing slash
  // included.
  std::string path;
  for (const auto& s : req.path) path += "/" + s;
  return Error(404, "not_found", "no route for " + m + " " + (path.empty() ? "/" : path));
}

Site* Store::FindSite(const std::string& key) {
  for (auto& s : sites_)
    if (s.key == key) return &s;
  return nullptr;
}

Site* Store::FindSiteByID(int64_t id) {
  for (auto& s : sites_)
    if (s.id == id) return &s;
  return nullptr;
}

Article* Store::FindArticle(int64_t id) {
  for (auto& a : articles_)
    if (a.id == id) return &a;
  return nullptr;
}

// The result follows the order of articles_ and is empty for an unknown story, as a story has no
// record of its own.
std::vector<Article*> Store::StoryVersions(int64_t story_id) {
  std::vector<Article*> out;
  for (auto& a : articles_)
    if (a.story_id == story_id) out.push_back(&a);
  return out;
}

// except_id leaves out the article being edited, so its own slug does not count as taken. Article
// ids start at 1, so 0 leaves out none.
bool Store::SlugTaken(int64_t site_id, const std::string& lang, const std::string& slug, int64_t except_id) const {
  return std::any_of(articles_.begin(), articles_.end(), [&](const Article& a) {
    return a.id != except_id && a.site_id == site_id && a.lang == lang && a.slug == slug;
  });
}

std::string Store::UniqueSlug(int64_t site_id, const std::string& lang, const std::string& title,
                              int64_t except_id) const {
  std::string base = Slugify(title), slug = base;
  // With "news" and "news-2" taken the result is "news-3". The suffix is added after Slugify has
  // cut the title, so the slug can be longer than 80 characters.
  for (int n = 2; SlugTaken(site_id, lang, slug, except_id); ++n) slug = base + "-" + std::to_string(n);
  return slug;
}

}  // namespace sandbox
