/*
 * Limits tool calls per principal with two buckets, one for every call and one for writes. A
 * bucket is stored as the single instant at which it will be full again, so no timer has to refill
 * it. take picks a shard by hash, finds or makes the principal's entry under that shard's lock,
 * and charges the buckets only when both let the call pass. sweep and a crowded shard drop entries
 * that are full again, and held_ counts the entries over all shards.
 */
#include "http/rate_limit.h"

#include <algorithm>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "text/decimal.h"
#include "text/quote.h"

namespace dorivane::http {

namespace {

constexpr std::int64_t kMinuteNs = std::int64_t{60} * 1000 * 1000 * 1000;
constexpr std::int64_t kSecondNs = std::int64_t{1000} * 1000 * 1000;

std::int64_t nanos(RateLimiter::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<std::uint32_t> rateLimitSetting(std::string_view variable, std::optional<std::string_view> value,
                                       std::uint32_t fallback) {
  // An unset variable takes the fallback, whereas an explicit 0 switches the limit off.
  if (!value) return fallback;
  const auto n = text::decimal(*value, kMaxRateLimit);
  if (!n)
    return fail(std::string(variable) + " must be a whole number of tool calls per minute from 0 (no limit) to " +
                std::to_string(kMaxRateLimit) + "; not " + text::quote(*value));
  return static_cast<std::uint32_t>(*n);
}

struct RateLimiter::Shard {
  struct Entry {
    std::string principal;
    std::int64_t fullAt[2] = {0, 0};  // every call's bucket, the writes' bucket
  };
  // The alignment keeps the mutexes of neighbouring shards in the array out of one 64-byte cache
  // line, so threads on different shards do not slow each other.
  alignas(64) std::mutex mu;
  std::list<Entry> seen;  // most recently seen first
  // The keys are views of the principal strings inside the list nodes. Nodes stay in place when
  // spliced, so the views hold, but an index entry must be erased before its node.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index;

  // A full bucket behaves just like a new one, so dropping such an entry loses nothing.
  static bool full(const Entry& e, std::int64_t now) { return e.fullAt[0] <= now && e.fullAt[1] <= now; }

  // Drops the full buckets from the least recently seen on; the count
  // dropped.
  std::size_t dropFull(std::int64_t now) {
    std::size_t n = 0;
    // Stops at the first entry that is not full; full ones nearer the front stay for now.
    while (!seen.empty() && full(seen.back(), now)) {
      index.erase(seen.back().principal);
      seen.pop_back();
      ++n;
    }
    return n;
  }
};

// Allows a burst of a sixth of the minute's calls, at least one. For 60 a minute the interval is 1
// s, the capacity 10 and the tolerance 9 s; below 12 a minute the tolerance is 0 and calls must be
// a full interval apart. An interval of 0 means no limit.
RateLimiter::Bucket RateLimiter::bucket(std::uint32_t perMinute) {
  if (perMinute == 0) return {};
  Bucket b;
  b.interval = kMinuteNs / perMinute;
  const std::int64_t capacity = std::max<std::int64_t>(1, perMinute / 6);
  b.tolerance = (capacity - 1) * b.interval;
  return b;
}

// The cap is rounded up: 10 principals over 4 shards give 3 each. Members are initialised in
// declaration order, so shardCount_ has to be declared before shardCap_ and shards_, which use it.
RateLimiter::RateLimiter(const RateLimits& limits, std::size_t shards)
    : all_(bucket(limits.perMinute)),
      writes_(bucket(limits.writesPerMinute)),
      perMinute_(limits.perMinute),
      writesPerMinute_(limits.writesPerMinute),
      on_(limits.perMinute != 0 || limits.writesPerMinute != 0),
      shardCount_(std::max<std::size_t>(shards, 1)),
      shardCap_(std::max<std::size_t>(1, (limits.maxPrincipals + shardCount_ - 1) / shardCount_)),
      shards_(std::make_unique<Shard[]>(shardCount_)) {}

// Defined here because deleting the shards needs the complete Shard type.
RateLimiter::~RateLimiter() = default;

std::optional<RateLimiter::Refusal> RateLimiter::take(std::string_view principal, bool write, Clock::time_point now) {
  // Nothing to count: no bucket is made.
  if (all_.interval == 0 && (!write || writes_.interval == 0)) return std::nullopt;
  const std::int64_t t = nanos(now);
  Shard& s = shards_[std::hash<std::string_view>{}(principal) % shardCount_];
  std::lock_guard lock(s.mu);
  auto it = s.index.find(principal);
  if (it == s.index.end()) {
    if (s.index.size() >= shardCap_) {
      held_.fetch_sub(s.dropFull(t), std::memory_order_relaxed);
      if (s.index.size() >= shardCap_) {
        // No full entry made room, so the least recently seen one goes with its count; that
        // principal starts with full buckets next time.
        s.index.erase(s.seen.back().principal);
        s.seen.pop_back();
        held_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    s.seen.emplace_front().principal = std::string(principal);
    // The key is taken from the stored string, since the caller's view may not outlive this call.
    it = s.index.emplace(s.seen.front().principal, s.seen.begin()).first;
    held_.fetch_add(1, std::memory_order_relaxed);
  } else if (it->second != s.seen.begin()) {
    s.seen.splice(s.seen.begin(), s.seen, it->second);
  }
  Shard::Entry& e = *it->second;

  // Generic cell rate: a bucket lets a call pass while it is full again no
  // later than `tolerance` from now (at least one token in it); the call
  // moves that instant on by one interval.
  const Bucket* buckets[2] = {&all_, write ? &writes_ : nullptr};
  std::optional<Refusal> refused;
  std::int64_t longest = 0;
  for (int i = 0; i < 2; ++i) {
    const Bucket* b = buckets[i];
    if (b == nullptr || b->interval == 0) continue;
    // At 60 a minute, ten calls at one instant move fullAt 10 s ahead. The eleventh gets 10 - 9 =
    // 1 s to wait and is refused; the tenth had 9 - 9 = 0 and passed.
    const std::int64_t wait = std::max(e.fullAt[i], t) - t - b->tolerance;
    // When both buckets refuse, the longer wait is reported, so a retry after it is not held up by
    // the other bucket's present debt.
    if (wait <= 0 || wait <= longest) continue;
    longest = wait;
    // Rounded up to whole seconds: a wait of 1.2 s is reported as 2.
    const auto seconds = std::max<std::int64_t>(1, (wait + kSecondNs - 1) / kSecondNs);
    refused = Refusal{i == 1, i == 1 ? writesPerMinute_ : perMinute_, static_cast<std::uint32_t>(seconds)};
  }
  // Returning before either bucket is charged means a refused call costs nothing, even where one
  // of the two had room.
  if (refused) return refused;
  for (int i = 0; i < 2; ++i) {
    const Bucket* b = buckets[i];
    if (b == nullptr || b->interval == 0) continue;
    e.fullAt[i] = std::max(e.fullAt[i], t) + b->interval;
  }
  return std::nullopt;
}

// Locks one shard at a time, so calls on the others go on meanwhile.
void RateLimiter::sweep(Clock::time_point now) {
  const std::int64_t t = nanos(now);
  for (std::size_t i = 0; i < shardCount_; ++i) {
    Shard& s = shards_[i];
    std::lock_guard lock(s.mu);
    held_.fetch_sub(s.dropFull(t), std::memory_order_relaxed);
  }
}

std::size_t RateLimiter::size() const { return held_.load(std::memory_order_relaxed); }

// The JSON is put together by hand without escaping, as only numbers and two fixed words go into
// it.
Error rateLimitError(const RateLimiter::Refusal& r) {
  const std::string perMinute = std::to_string(r.perMinute), after = std::to_string(r.retryAfter);
  return Error(codes::kRateLimited,
               "rate limit exceeded: " + perMinute + (r.writes ? " write" : "") +
                   " tool calls per minute; retry after " + after + " s",
               std::string(R"({"limit":")") + (r.writes ? "writes" : "tools") + R"(","perMinute":)" + perMinute +
                   R"(,"retryAfter":)" + after + "}");
}

}  // namespace dorivane::http
