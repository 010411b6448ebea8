/*
 * Keeps the table of sessions as two structures changed together under one mutex: a hash map for
 * lookup by id and a list whose front was used longest ago. A session is built outside the table
 * by make, enters with add, and moves to the back of the list when find hands it out or finish
 * closes a request, so add and expire look for sessions to end from the front. Ending one collects
 * the stop sources of its requests while locked, and the public method that ended it fires them
 * after unlocking.
 */
#include "http/sessions.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/errno_text.h"
#include "text/hex.h"

namespace dorivane::http {

Result<std::shared_ptr<Session>> Sessions::make(const Digest& token) {
  unsigned char bits[16];
  std::size_t got = 0;
  // getrandom may be interrupted by a signal or give fewer bytes than asked for, so it is called
  // until all 16 are there.
  while (got < sizeof bits) {
    const ssize_t n = getrandom(bits + got, sizeof bits - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("getrandom: ") + errnoMessage(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  auto s = std::make_shared<Session>();
  s->id.reserve(32);
  for (unsigned char b : bits) {
    s->id += text::kLowerHex[b >> 4];
    s->id += text::kLowerHex[b & 15];
  }
  s->token = token;
  return s;
}

void Sessions::add(const std::shared_ptr<Session>& s, Clock::time_point now) {
  std::vector<std::stop_source> stops;
  {
    std::lock_guard lock(mu_);
    if (byId_.size() >= max_) {
      // The session idle longest goes first; one with a request running only
      // when every session has one.
      auto victim = order_.begin();
      for (auto it = order_.begin(); it != order_.end(); ++it)
        if ((*it)->running.empty()) {
          victim = it;
          break;
        }
      // A copy: ending it frees the list node the iterator points at.
      if (victim != order_.end()) endLocked(std::shared_ptr<Session>(*victim), stops);
    }
    s->lastUsed = now;
    s->live = true;
    // The session keeps its own place in the list, so touching or ending it needs no search; a
    // list iterator stays valid while other nodes come and go.
    s->order = order_.insert(order_.end(), s);
    byId_[s->id] = s;
    live_.store(byId_.size(), std::memory_order_relaxed);
  }
  requestAll(stops);
}

std::shared_ptr<Session> Sessions::find(std::string_view id, const Digest& token, Clock::time_point now) {
  std::vector<std::stop_source> stops;
  std::shared_ptr<Session> found;
  {
    std::lock_guard lock(mu_);
    auto it = byId_.find(std::string(id));
    if (it == byId_.end()) return nullptr;
    std::shared_ptr<Session> s = it->second;
    // Checked here too, since a session may pass its idle time before expire next runs. A wrong
    // token gives null without renewing the session.
    if (s->running.empty() && now - s->lastUsed >= idle_) {
      endLocked(s, stops);
    } else if (sameDigest(s->token, token)) {
      touchLocked(*s, now);
      found = std::move(s);
    }
  }
  requestAll(stops);
  return found;
}

std::optional<std::stop_source> Sessions::begin(Session& s, const std::string& key, std::string_view method) {
  std::lock_guard lock(mu_);
  return s.running.begin(key, method);
}

void Sessions::finish(Session& s, const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  s.running.finish(key);
  // Idle time counts from the end of a request, not its start. The session may have ended
  // meanwhile, which touchLocked allows for.
  touchLocked(s, now);
}

Result<void> Sessions::holdBatch(Session& s, const std::vector<std::string>& keys,
                                 const std::vector<std::string_view>& names) {
  std::lock_guard lock(mu_);
  return s.running.holdBatch(keys, names);
}

void Sessions::releaseBatch(Session& s, const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  s.running.releaseBatch(keys);
}

void Sessions::cancel(Session& s, const std::string& key) {
  std::optional<std::stop_source> stop;
  {
    std::lock_guard lock(mu_);
    stop = s.running.stopOf(key);
  }
  if (stop) stop->request_stop();
}

void Sessions::touchLocked(Session& s, Clock::time_point now) {
  // After endLocked the stored iterator points at a freed node, so an ended session must not reach
  // the splice.
  if (!s.live) return;
  s.lastUsed = now;
  order_.splice(order_.end(), order_, s.order);
}

void Sessions::end(const std::shared_ptr<Session>& s) {
  std::vector<std::stop_source> stops;
  {
    std::lock_guard lock(mu_);
    endLocked(s, stops);
  }
  requestAll(stops);
}

void Sessions::endLocked(const std::shared_ptr<Session>& s, std::vector<std::stop_source>& stops) {
  // A session can be ended twice, say by expire and then by a caller still holding it; the second
  // time does nothing.
  if (!s->live) return;
  s->live = false;
  order_.erase(s->order);
  byId_.erase(s->id);
  live_.store(byId_.size(), std::memory_order_relaxed);
  for (auto& stop : s->running.stopsWhere([](std::string_view) { return true; })) stops.push_back(std::move(stop));
}

void Sessions::requestAll(std::vector<std::stop_source>& stops) {
  for (auto& stop : stops) stop.request_stop();
}

std::optional<Sessions::Clock::time_point> Sessions::expire(Clock::time_point now) {
  std::vector<std::stop_source> stops;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard lock(mu_);
    // In order of last use: the first that has not expired ends the search,
    // but for sessions with a request running, which are not idle.
    std::vector<std::shared_ptr<Session>> expired;
    // Expired sessions are gathered first because endLocked erases the list node this loop stands
    // on.
    for (const auto& s : order_) {
      if (!s->running.empty()) continue;
      if (now - s->lastUsed >= idle_) {
        expired.push_back(s);
        continue;
      }
      next = s->lastUsed + idle_;
      break;
    }
    for (const auto& s : expired) endLocked(s, stops);
    // Only sessions with a request running are left: none can expire
    // before a full idle time from now.
    if (!next && !byId_.empty()) next = now + idle_;
  }
  requestAll(stops);
  return next;
}

std::size_t Sessions::size() const {
  std::lock_guard lock(mu_);
  return byId_.size();
}

}  // namespace dorivane::http
