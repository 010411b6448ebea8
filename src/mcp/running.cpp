/*
 * Keeps two separate tables, running requests with their stop sources and ids held by batches;
 * holding a batch begins none of its requests.
 */
#include "mcp/running.h"

#include "text/quote.h"

namespace dorivane::mcp {

std::optional<std::stop_source> RunningRequests::begin(const std::string& key, std::string_view method) {
  // A key already present leaves its entry untouched, so the running request keeps its stop
  // source.
  auto [it, added] = running_.try_emplace(key);
  if (!added) return std::nullopt;
  it->second.method = std::string(method);
  // Copies share one stop state, so this one still works after finish erases the entry.
  return it->second.stop;
}

void RunningRequests::finish(const std::string& key) { running_.erase(key); }

std::optional<std::stop_source> RunningRequests::stopOf(const std::string& key) const {
  const auto it = running_.find(key);
  if (it == running_.end()) return std::nullopt;
  return it->second.stop;
}

std::vector<std::stop_source> RunningRequests::stopsWhere(bool (*pick)(std::string_view method)) const {
  std::vector<std::stop_source> stops;
  for (const auto& [key, e] : running_)
    if (pick(e.method)) stops.push_back(e.stop);
  return stops;
}

Result<void> RunningRequests::holdBatch(const std::vector<std::string>& keys,
                                        const std::vector<std::string_view>& names) {
  std::unordered_set<std::string_view> seen;
  // Keys a, b, a fail at the third, before batchIds_ changes.
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (batchIds_.contains(keys[i]) || !seen.insert(keys[i]).second)
      return fail("duplicate message ID " + text::quote(names[i]));
  batchIds_.insert(keys.begin(), keys.end());
  return {};
}

void RunningRequests::releaseBatch(const std::vector<std::string>& keys) {
  // Only for keys holdBatch accepted: a refused batch's keys may be held by another.
  for (const auto& k : keys) batchIds_.erase(k);
}

}  // namespace dorivane::mcp
