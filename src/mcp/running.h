// The requests of one session that run and are not yet answered, each under
// its id (RequestId::key) with what cancels it, and the ids held by batches
// not yet answered. Every transport keeps the same rules with it:
// - a request that reuses the id of one still running is not run;
// - a batch whose request ids repeat, among themselves or with a batch not
//   yet answered, is refused whole ("duplicate message ID");
// - notifications/cancelled stops the one request of that id, and only it.
// Not synchronized: its owner guards it with the owner's own lock, and
// requests the stops it gets back once that lock is released (a stop may
// answer at once).
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mcp/dispatch.h"
#include "support/error.h"

namespace dorivane::mcp {

class RunningRequests {
 public:
  // Begins the request `key` (its method is kept for stopsWhere); what
  // cancels it, or none when a request with that id runs already.
  std::optional<std::stop_source> begin(const std::string& key, std::string_view method);
  // The request has been answered.
  void finish(const std::string& key);

  // What stops the request `key`, if it runs.
  std::optional<std::stop_source> stopOf(const std::string& key) const;
  // What stops every running request whose method `pick` selects.
  std::vector<std::stop_source> stopsWhere(bool (*pick)(std::string_view method)) const;

  bool running(const std::string& key) const { return running_.contains(key); }
  bool empty() const { return running_.empty(); }
  std::size_t size() const { return running_.size(); }

  // Checks the ids of a batch's requests (ids: their keys, in order) and
  // holds them until releaseBatch: fails, holding none, when one repeats
  // (names: the ids as written, for the message).
  Result<void> holdBatch(const std::vector<std::string>& keys, const std::vector<std::string_view>& names);
  void releaseBatch(const std::vector<std::string>& keys);

 private:
  struct Entry {
    std::stop_source stop;
    std::string method;
  };
  std::unordered_map<std::string, Entry> running_;
  std::unordered_set<std::string> batchIds_;
};

}  // namespace dorivane::mcp
