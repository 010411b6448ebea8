// The classic sessions of the HTTP mode (protocol versions 2025-03-26 to
// 2025-11-25): a table from Mcp-Session-Id to the session's state, bound to a
// hash of the token that opened it, ended by DELETE, by 30 idle minutes, or
// by making room for a new one (the session idle longest goes first).
//
// Threads. One table serves every loop of the HTTP mode: a session's requests
// may come on connections of different loops. Every member takes the table's
// lock; a session's bookkeeping (running, active, lastUsed) is guarded by it
// too. Stop requests (a session ended, a request cancelled) are made after
// the lock is released, since their callbacks may answer at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/sha256.h"
#include "mcp/dispatch.h"
#include "mcp/running.h"
#include "support/error.h"

namespace dorivane::http {

struct Session {
  std::string id;
  Digest token{};
  mcp::SessionState state;  // what the method layer keeps for the session
  // The rest under the table's lock.
  std::chrono::steady_clock::time_point lastUsed;
  // Requests running, by id, for notifications/cancelled and the rules on
  // reused and repeated ids: one table for every connection of the session.
  mcp::RunningRequests running;
  bool live = false;  // in the table
  std::list<std::shared_ptr<Session>>::iterator order;
};

class Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  Sessions(std::size_t max, Clock::duration idle) : max_(max), idle_(idle) {}

  // A new session, not yet in the table: it enters with add() once its
  // initialize has been answered. The id has 128 random bits.
  static Result<std::shared_ptr<Session>> make(const Digest& token);
  // Puts a session in the table, making room first when it is full.
  void add(const std::shared_ptr<Session>& s, Clock::time_point now);
  // The live session with this id and token, marked used; null when there is
  // none (unknown, expired, ended, or opened with another token).
  std::shared_ptr<Session> find(std::string_view id, const Digest& token, Clock::time_point now);
  // A request of the session starts running: what cancels it, or none when
  // a request of that id runs already (it is then not run). Or it ends: the
  // session is marked used.
  std::optional<std::stop_source> begin(Session& s, const std::string& key, std::string_view method);
  void finish(Session& s, const std::string& key, Clock::time_point now);
  // The request ids of a batch, held until its answer is written: refused
  // when one repeats (RunningRequests::holdBatch).
  Result<void> holdBatch(Session& s, const std::vector<std::string>& keys, const std::vector<std::string_view>& names);
  void releaseBatch(Session& s, const std::vector<std::string>& keys);
  // notifications/cancelled: stops the session's running request `key`, if any.
  void cancel(Session& s, const std::string& key);
  // Ends a session: its running requests are cancelled.
  void end(const std::shared_ptr<Session>& s);
  // Ends the sessions idle too long; returns when to look again (none: the
  // table is empty).
  std::optional<Clock::time_point> expire(Clock::time_point now);

  std::size_t size() const;
  // The same without the lock, a moment's view (for the metrics' scrape).
  std::size_t live() const { return live_.load(std::memory_order_relaxed); }

 private:
  // Takes a session out of the table; the stops of its running requests are
  // added to `stops`, to be requested once the lock is released.
  void endLocked(const std::shared_ptr<Session>& s, std::vector<std::stop_source>& stops);
  void touchLocked(Session& s, Clock::time_point now);
  static void requestAll(std::vector<std::stop_source>& stops);

  mutable std::mutex mu_;
  std::size_t max_;
  Clock::duration idle_;
  std::unordered_map<std::string, std::shared_ptr<Session>> byId_;
  std::list<std::shared_ptr<Session>> order_;  // least recently used first
  std::atomic<std::size_t> live_{0};           // byId_.size(), written under mu_
};

}  // namespace dorivane::http
