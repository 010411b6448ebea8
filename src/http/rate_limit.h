// The HTTP mode's rate limits: tools/call requests per minute of each
// principal (RequestContext::principal: the OAuth subject, the digest of the
// pass-through key, else the client's address), and a lower figure for the
// calls of tools that are not read-only, which take from both.
//
// Each limit is a token bucket refilled continuously: capacity the
// per-minute figure / 6 (ten seconds of calls, at least one), refilled at the
// per-minute figure / 60 a second. A bucket is kept as the one instant at
// which it is full again (tokens = capacity - (that instant - now) / the
// interval between tokens): a single integer, no floating point, and a
// bucket whose instant has passed is as good as none, so it can be dropped.
//
// One table for all loops: principals are spread over shards by their hash,
// each shard with a mutex of its own and a list of its principals, the most
// recently seen first. A shard holds at most its part of
// RateLimits::maxPrincipals; a new principal in a full shard first drops the
// full buckets at the list's end, then, if none is full, the one seen
// longest ago. sweep() drops the full ones of every shard.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace dorivane::http {

inline constexpr std::uint32_t kDefaultRateLimit = 600;       // DORIVANE_RATE_LIMIT
inline constexpr std::uint32_t kDefaultWriteRateLimit = 120;  // DORIVANE_RATE_LIMIT_WRITES
inline constexpr std::uint32_t kMaxRateLimit = 1000000000;    // per minute
inline constexpr std::size_t kDefaultMaxPrincipals = 100000;

struct RateLimits {
  std::uint32_t perMinute = kDefaultRateLimit;             // every tools/call; 0: no limit
  std::uint32_t writesPerMinute = kDefaultWriteRateLimit;  // calls of tools not read-only; 0: no limit
  std::size_t maxPrincipals = kDefaultMaxPrincipals;       // buckets held at most
};

// A limit's setting from its environment variable: `fallback` when unset,
// else a whole number from 0 (no limit) to kMaxRateLimit (decimal digits
// only); anything else fails with a message that names the variable.
Result<std::uint32_t> rateLimitSetting(std::string_view variable, std::optional<std::string_view> value,
                                       std::uint32_t fallback);

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Refusal {
    bool writes = false;           // the limit of the calls of tools that are not read-only
    std::uint32_t perMinute = 0;   // that limit
    std::uint32_t retryAfter = 0;  // whole seconds until the call would pass, at least 1
  };

  explicit RateLimiter(const RateLimits& limits, std::size_t shards = 256);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Some limit is on.
  bool on() const { return on_; }
  // Takes one call of `principal` from its bucket (a write from both);
  // refused, it takes nothing and says which limit and for how long. Any
  // thread.
  std::optional<Refusal> take(std::string_view principal, bool write, Clock::time_point now);
  // Drops the buckets that are full again at `now`, from each shard's least
  // recently seen on; stops in a shard at the first that is not (all after it
  // were seen less than one filling time ago).
  void sweep(Clock::time_point now);
  // The principals held.
  std::size_t size() const;

 private:
  struct Shard;
  struct Bucket {
    std::int64_t interval = 0;   // nanoseconds between tokens; 0: no limit
    std::int64_t tolerance = 0;  // (capacity - 1) * interval
  };
  static Bucket bucket(std::uint32_t perMinute);

  Bucket all_, writes_;
  std::uint32_t perMinute_, writesPerMinute_;
  bool on_;
  std::size_t shardCount_;
  std::size_t shardCap_;  // principals a shard holds at most
  std::unique_ptr<Shard[]> shards_;
  std::atomic<std::size_t> held_{0};  // principals over all shards
};

// The JSON-RPC error of a refusal: codes::kRateLimited, a message that names
// the limit ("rate limit exceeded: 600 tool calls per minute; retry after
// 1 s"), and data {"limit":"tools"|"writes","perMinute":N,"retryAfter":S}.
Error rateLimitError(const RateLimiter::Refusal& r);

}  // namespace dorivane::http
