// Publication schedules of article versions. A version holds at most one
// schedule, in one of three states: pending (waiting for its time), failed
// (its time came but the version could not be published) and fired (it was
// published by the schedule). Times are read as RFC 3339 instants or as
// wall-clock times in the site's fixed UTC offset, and always answered in UTC.
// There is no background timer: RunDue, called before every request, fires
// what has fallen due, so a schedule publishes as soon as anything is read.
#include <algorithm>
#include <set>

#include "store.h"

namespace sandbox {

namespace {

// Asked when a schedule is made and again when it fires or is retried, because the site's
// languages may have changed in between.
bool Enabled(const Site& s, const std::string& lang) {
  return std::find(s.langs.begin(), s.langs.end(), lang) != s.langs.end();
}

// publish_at keeps its old value after a schedule has failed, fired or been cancelled. The state
// must therefore be tested first, and only a pending schedule shows its time.
json::object ScheduleJSON(const Article& a) {
  if (a.schedule != ScheduleState::Pending) return json::object{{"article_id", a.id}, {"publish_at", nullptr}};
  return json::object{{"article_id", a.id}, {"publish_at", FormatUTC(a.publish_at)}};
}

}  // namespace

// Visits the versions in storage order and settles each pending one whose time has come, the exact
// moment included. A version put online here is already seen by the slug test of those after it:
// if two due versions share site, language and slug, the first in articles_ is published and the
// second fails, whichever had the earlier time.
void Store::RunDue() {
  for (auto& a : articles_) {
    if (a.schedule != ScheduleState::Pending || a.publish_at > t_) continue;
    const Site* site = FindSiteByID(a.site_id);
    // Only online versions hold a slug, so drafts may share one. The same test guards Schedule and
    // RetrySchedule, and the copies must stay in step.
    bool taken = std::any_of(articles_.begin(), articles_.end(), [&](const Article& o) {
      return o.id != a.id && o.online && o.site_id == a.site_id && o.lang == a.lang && o.slug == a.slug;
    });
    if (!Enabled(*site, a.lang) || taken) {
      // A failed schedule is no longer pending, so later calls skip it until someone retries,
      // reschedules or dismisses it. When both reasons apply, slug_taken is the one recorded.
      a.schedule = ScheduleState::Failed;
      a.schedule_error = taken ? "slug_taken" : "language_disabled";
      continue;
    }
    a.schedule = ScheduleState::Fired;
    a.online = true;
    // The version counts as published at its planned time, not when the request happened to
    // arrive. Due at 09:00 with the next request at 09:20, it gets published_at 09:00 and
    // updated_at 09:20.
    a.published_at = a.publish_at;
    a.updated_at = t_;
  }
}

// Parses the input, then compares the caller's view of the schedule, then checks whether the
// version may be scheduled. Nothing is written until every check has passed, so an error leaves
// the old schedule in force.
Reply Store::Schedule(int64_t id, const json::object& body) {
  Article* a = FindArticle(id);
  if (!a) return Error(404, "article_not_found", "no article " + std::to_string(id));
  const Site* site = FindSiteByID(a->site_id);
  const json::value* at = body.if_contains("publish_at");
  if (!at || !at->is_string())
    return Error(422, "invalid_publish_at", "publish_at: required, an RFC 3339 instant or a wall-clock time");
  // The site offset matters for wall-clock input: 09:00 on a site 120 minutes ahead of UTC means
  // 07:00 UTC.
  auto when = ParseTime(at->get_string().c_str(), site->offset_minutes);
  if (!when) return Error(422, "invalid_publish_at", "publish_at: not an RFC 3339 instant or a wall-clock time");
  // if_publish_at: absent means last write wins; null means "I saw no schedule".
  if (const json::value* seen = body.if_contains("if_publish_at")) {
    std::optional<int64_t> expected;
    if (!seen->is_null()) {
      if (!seen->is_string()) return Error(422, "invalid_if_publish_at", "if_publish_at: a time or null");
      expected = ParseTime(seen->get_string().c_str(), site->offset_minutes);
      if (!expected) return Error(422, "invalid_if_publish_at", "if_publish_at: not a time");
    }
    // current stays empty unless a schedule is pending, so null in the request matches a version
    // whose schedule failed or fired as well as one that never had any.
    std::optional<int64_t> current;
    if (a->schedule == ScheduleState::Pending) current = a->publish_at;
    // Two empty optionals are equal, and an empty one differs from any time. If the caller saw
    // null and someone has since set 07:00, the values differ and the 409 carries the current
    // schedule. This runs before the online check, so a stale caller learns of the change first.
    if (expected != current) {
      json::object o{{"error", "schedule_changed"},
                     {"message", "the schedule changed since it was read"},
                     {"current", ScheduleJSON(*a)}};
      return JSONReply(409, o);
    }
  }
  if (a->online) return Error(409, "already_published", "the version is already online");
  if (!Enabled(*site, a->lang))
    return Error(422, "language_disabled", "language " + a->lang + " is disabled on site " + site->key);
  // The present moment itself is refused too, as it is not in the future.
  if (*when <= t_)
    return Error(422, "schedule_in_past",
                 "publish_at " + FormatUTC(*when) + " is not in the future (now " + FormatUTC(t_) + ")");
  // Reports a conflict that already exists. RunDue still has to repeat the test, since another
  // version can take the slug before the time comes.
  bool taken = std::any_of(articles_.begin(), articles_.end(), [&](const Article& o) {
    return o.id != a->id && o.online && o.site_id == a->site_id && o.lang == a->lang && o.slug == a->slug;
  });
  if (taken) return Error(409, "slug_taken", "slug " + a->slug + " is used by a published version");
  // Sending the same pending time again succeeds without touching updated_at, so a repeated
  // request does not make the version look edited.
  if (!(a->schedule == ScheduleState::Pending && a->publish_at == *when)) {  // the same time changes nothing
    a->schedule = ScheduleState::Pending;
    a->publish_at = *when;
    a->schedule_error.clear();
    a->updated_at = t_;
  }
  json::object o = ScheduleJSON(*a);
  o["status"] = "scheduled";
  o["lang"] = a->lang;
  o["timezone"] = site->timezone;
  return JSONReply(200, o);
}

// Drops a pending schedule or dismisses a failed one. A fired schedule is refused because the
// version is already online, and clearing the state would not take it back. With no schedule the
// call still succeeds with result "none", so it can be repeated.
Reply Store::CancelSchedule(int64_t id) {
  Article* a = FindArticle(id);
  if (!a) return Error(404, "article_not_found", "no article " + std::to_string(id));
  if (a->schedule == ScheduleState::Fired)
    return Error(409, "schedule_fired",
                 "the schedule already ran: the version was published at " + FormatUTC(a->publish_at));
  // Must be worked out before the state is reset below, or the result would always be "none".
  std::string was = a->schedule == ScheduleState::Pending  ? "cancelled"
                    : a->schedule == ScheduleState::Failed ? "dismissed"
                                                           : "none";
  a->schedule = ScheduleState::None;
  a->schedule_error.clear();
  return JSONReply(200, json::object{{"article_id", a->id}, {"publish_at", nullptr}, {"result", was}});
}

// Publishes at once instead of setting a new time. The language and slug checks of RunDue are
// repeated, and if one still fails the schedule stays failed and can be retried later.
Reply Store::RetrySchedule(int64_t id) {
  Article* a = FindArticle(id);
  if (!a) return Error(404, "article_not_found", "no article " + std::to_string(id));
  if (a->schedule != ScheduleState::Failed)
    return Error(409, "schedule_not_failed", "the version has no failed or missed schedule");
  const Site* site = FindSiteByID(a->site_id);
  if (!Enabled(*site, a->lang))
    return Error(422, "language_disabled", "language " + a->lang + " is disabled on site " + site->key);
  bool taken = std::any_of(articles_.begin(), articles_.end(), [&](const Article& o) {
    return o.id != a->id && o.online && o.site_id == a->site_id && o.lang == a->lang && o.slug == a->slug;
  });
  if (taken) return Error(409, "slug_taken", "slug " + a->slug + " is used by a published version");
  a->online = true;
  // Unlike RunDue, this records the current time, since the planned moment was missed.
  a->published_at = t_;
  // The state becomes None, not Fired, so a later CancelSchedule answers "none" instead of a
  // conflict.
  a->schedule = ScheduleState::None;
  a->schedule_error.clear();
  a->updated_at = t_;
  return JSONReply(200, ArticleJSON(*a, ""));
}

// Faults in the request itself reject the whole call before anything is written. After that each
// version succeeds or fails alone, and the reply is 200 even when all of them failed, so callers
// must read the status of each result.
Reply Store::ScheduleStory(int64_t story_id, const json::object& body) {
  std::vector<Article*> versions = StoryVersions(story_id);
  if (versions.empty()) return Error(404, "story_not_found", "no story " + std::to_string(story_id));
  const json::value* list = body.if_contains("versions");
  if (!list || !list->is_array() || list->get_array().empty() || list->get_array().size() > 50)
    return Error(422, "invalid_versions", "versions: 1 to 50 distinct article ids");
  std::vector<int64_t> ids;
  // The whole list is checked before any version is changed: [4, 7, 4] is refused outright rather
  // than scheduling 4 and 7.
  for (const auto& v : list->get_array()) {
    auto i = AsInt(v);
    if (!i || std::find(ids.begin(), ids.end(), *i) != ids.end())
      return Error(422, "invalid_versions", "versions: 1 to 50 distinct article ids");
    ids.push_back(*i);
  }
  const json::value* at = body.if_contains("publish_at");
  // One site, that of the first version, supplies the time offset and the enabled languages for
  // all, so the versions of a story must belong to the same site.
  const Site* site = FindSiteByID(versions.front()->site_id);
  std::optional<int64_t> when;
  // A missing, non-string or unreadable publish_at leaves when empty, so all three end in the same
  // error.
  if (at && at->is_string()) when = ParseTime(at->get_string().c_str(), site->offset_minutes);
  if (!when) return Error(422, "invalid_publish_at", "publish_at: not an RFC 3339 instant or a wall-clock time");
  if (*when <= t_) return Error(422, "schedule_in_past", "publish_at " + FormatUTC(*when) + " is not in the future");
  json::array results;
  for (int64_t id : ids) {
    // Defined inside the loop so that it captures the id of the current round.
    auto fail = [&](const std::string& code, const std::string& message) {
      results.push_back(json::object{
          {"article_id", id}, {"status", "failed"}, {"error", json::object{{"error", code}, {"message", message}}}});
    };
    Article* a = FindArticle(id);
    // The null test must come first, as the second half reads the article. An existing article of
    // another story gets the same answer as an unknown id.
    if (!a || a->story_id != story_id) {
      fail("not_in_story", "article " + std::to_string(id) + " is not a version of story " + std::to_string(story_id));
    } else if (a->online) {
      fail("already_published", "the version is already online");
    } else if (!Enabled(*site, a->lang)) {
      fail("language_disabled", "language " + a->lang + " is disabled on site " + site->key);
    } else {
      // Replaces an earlier pending time or a failed state. Versions scheduled in earlier rounds
      // stay scheduled when a later one fails.
      a->schedule = ScheduleState::Pending;
      a->publish_at = *when;
      a->schedule_error.clear();
      a->updated_at = t_;
      results.push_back(json::object{
          {"article_id", id}, {"status", "scheduled"}, {"lang", a->lang}, {"publish_at", FormatUTC(*when)}});
    }
  }
  return JSONReply(200, json::object{{"story_id", story_id}, {"publish_at", FormatUTC(*when)}, {"results", results}});
}

}  // namespace sandbox
