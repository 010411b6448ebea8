// The sandbox's state and rules: a small, in-memory stand-in for a Dorivane
// instance. `Store::Handle` takes one decoded HTTP request (method, path
// segments, query, body) and returns the answer (status, content type, body);
// the HTTP layer (routes.cpp) only translates between httplib and these
// records, so every rule can be tested here without a socket.
//
// Thread safety: `Handle` takes the store's one mutex for the whole request,
// so requests are applied one at a time in arrival order; the other public
// members are for set-up and are not synchronised.
//
// Time: the store reads the current time from a clock function (seconds since
// the Unix epoch, UTC) given at construction, so tests can move time forward.
// Due schedules are published at the start of every request ("publish when
// read"), before the request itself is looked at.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

namespace json = boost::json;

// One uploaded file of a multipart/form-data body.
struct Upload {
  std::string field;         // the part's form field name
  std::string filename;      // decoded file name (plain, quoted or RFC 2231 form)
  std::string content_type;  // the part's Content-Type, empty when absent
  std::string content;
};

struct Request {
  std::string method;
  std::vector<std::string> path;                  // percent-decoded segments, leading "" dropped
  std::multimap<std::string, std::string> query;  // decoded query parameters
  std::string body;                               // raw body (JSON requests)
  std::string content_type;                       // Content-Type of the request
  std::optional<std::vector<Upload>> parts;       // set when the body was multipart
  bool multipart_malformed = false;               // multipart body that could not be parsed
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

struct Site {
  int64_t id = 0;
  std::string key, name, timezone;
  int offset_minutes = 0;                   // fixed UTC offset standing in for the time zone
  std::optional<std::string> default_lang;  // confirmed default; none while needs_setup
  std::vector<std::string> langs;           // enabled languages, the starting one first
  bool needs_setup = false;
};

enum class ScheduleState { None, Pending, Failed, Fired };

struct Article {
  int64_t id = 0, story_id = 0, site_id = 0;
  std::string lang, title, slug, body, excerpt, seo_title, seo_description, cover_image_alt, social_title,
      social_description, canonical_url;
  std::optional<int64_t> cover_image_id, social_image_id;
  bool noindex = false;
  std::vector<std::string> seo_dismissed;
  std::vector<int64_t> author_ids;
  bool online = false;
  int64_t revision = 1;
  int64_t created_at = 0, updated_at = 0;
  std::optional<int64_t> published_at;
  ScheduleState schedule = ScheduleState::None;
  int64_t publish_at = 0;      // meaningful when schedule != None
  std::string schedule_error;  // error code of a failed schedule
};

struct Author {
  int64_t id = 0;
  std::string name, slug, bio;
};

struct Media {
  int64_t id = 0;
  std::string filename, media_type, content;
  int64_t created_at = 0;
};

struct ContentType {
  std::string key, name, icon;
  json::array fields;  // validated field definitions, cms_visibility filled in
  int64_t created_at = 0, updated_at = 0;
};

struct Entry {
  int64_t id = 0;
  std::string type_key;
  json::object data;
  int64_t created_at = 0, updated_at = 0;
};

class Store {
 public:
  using Clock = std::function<int64_t()>;

  // Seeds the demo content unless `seed` is false.
  explicit Store(Clock now, bool seed = true);

  // Applies one request under the store's mutex. Never throws.
  Reply Handle(const Request& req);

  // The documentation text served at /llms-full.txt.
  static const std::string& Docs();

 private:
  Reply Dispatch(const Request& req);
  void RunDue();

  // Articles and stories (store_articles.cpp, the list in store_list.cpp).
  Reply ListArticles(const Request& req);
  Reply GetArticle(int64_t id, const Request& req);
  Reply CreateArticle(const json::object& body);
  Reply UpdateArticle(int64_t id, const json::object& body);
  Reply SetOnline(int64_t id, bool online);
  Reply DeleteArticle(int64_t id);
  Reply CheckSEO(int64_t id);
  Reply CreateTranslation(int64_t id, const json::object& body);
  Reply MoveStory(int64_t story_id, const json::object& body);
  Reply DeleteStory(int64_t story_id);

  // Schedules (store_schedule.cpp).
  Reply Schedule(int64_t id, const json::object& body);
  Reply CancelSchedule(int64_t id);
  Reply RetrySchedule(int64_t id);
  Reply ScheduleStory(int64_t story_id, const json::object& body);

  // Sites, authors and the public read API (store_sites.cpp).
  Reply ListSites();
  Reply SiteLanguages(const std::string& key);
  Reply Sitemap(const std::string& key, const Request& req);
  Reply ListAuthors();
  Reply PublicArticle(const std::string& site, const std::string& lang, const std::string& slug, const Request& req);
  Reply PublicStory(const std::string& site, int64_t story_id, const Request& req);

  // Media (store_media.cpp).
  Reply ListMedia(const Request& req);
  Reply UploadMedia(const Request& req);
  Reply DeleteMedia(int64_t id);

  // Content types and entries (store_content.cpp).
  Reply ListContentTypes();
  Reply GetContentType(const std::string& key);
  Reply CreateContentType(const json::object& body);
  Reply UpdateContentType(const std::string& key, const json::object& body);
  Reply DeleteContentType(const std::string& key);
  Reply ListEntries(const std::string& key, const Request& req);
  Reply GetEntry(const std::string& key, int64_t id);
  Reply CreateEntry(const std::string& key, const json::object& body);
  Reply UpdateEntry(const std::string& key, int64_t id, const json::object& body);
  // Creates (id 0) or replaces (id of a stored entry) one entry.
  Reply WriteEntry(const std::string& key, int64_t id, const json::object& body);
  Reply DeleteEntry(const std::string& key, int64_t id);

  // Shared helpers.
  void Seed();
  Site* FindSite(const std::string& key);
  Site* FindSiteByID(int64_t id);
  Article* FindArticle(int64_t id);
  std::vector<Article*> StoryVersions(int64_t story_id);
  bool SlugTaken(int64_t site_id, const std::string& lang, const std::string& slug, int64_t except_id) const;
  std::string UniqueSlug(int64_t site_id, const std::string& lang, const std::string& title, int64_t except_id) const;
  json::object ArticleJSON(const Article& a, const std::string& format) const;
  json::array SEOSuggestions(const Article& a, bool include_dismissed) const;
  bool MediaUsed(int64_t id) const;
  json::object ContentTypeJSON(const ContentType& t) const;
  json::object EntryJSON(const Entry& e) const;

  std::mutex mu_;
  Clock now_;
  int64_t t_ = 0;  // the time of the request being handled
  int64_t next_story_ = 1, next_article_ = 1, next_media_ = 1, next_entry_ = 1;
  std::vector<Site> sites_;
  std::vector<Article> articles_;  // ordered by id
  std::vector<Author> authors_;
  std::vector<Media> media_;
  std::vector<ContentType> types_;
  std::vector<Entry> entries_;
};

// Helpers shared by the store's files and its tests.
Reply Error(int status, const std::string& code, const std::string& message);
Reply JSONReply(int status, const json::value& v);
std::optional<int64_t> AsInt(const json::value& v);
std::optional<int64_t> ParseID(const std::string& s);
std::string Slugify(const std::string& title);
size_t CharCount(const std::string& s);  // UTF-8 code points
std::string FormatUTC(int64_t t);
// Parses an RFC 3339 instant (offset or Z) or a wall-clock time without
// offset, read at `offset_minutes` from UTC. Seconds are optional for the
// wall-clock form; fractional seconds are accepted and dropped.
std::optional<int64_t> ParseTime(const std::string& s, int offset_minutes);
// Renders a stored HTML body in "html", "markdown" or "json" form.
json::value RenderBody(const std::string& html, const std::string& format);
std::string FirstQuery(const Request& req, const std::string& key);
// Reads "page" and "size" with a default size and the allowed sizes; sets an
// error reply on a bad value.
bool ReadPaging(const Request& req, int64_t default_size, const std::vector<int64_t>& sizes, int64_t& page,
                int64_t& size, Reply& err);

}  // namespace sandbox
