// The OAuth mode's verdict on a bearer token, shared by all loops: a cache
// of verified tokens (by SHA-256, until they expire, bounded), the issuer's
// JWKS found through its metadata (RFC 8414, then OpenID discovery) and
// fetched again on an unknown kid at most once a minute, and introspection
// (RFC 7662) for opaque tokens when it is configured. Fetches go through the
// function the HTTP mode is given; nothing here blocks. When the issuer
// cannot be reached, a token not yet verified is Unavailable, never passed.
//
// Any thread. `done` is called once, on the caller's thread before verify
// returns when no fetch is needed, else on the thread a fetch completes on.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/oauth_config.h"
#include "http/oauth_token.h"
#include "http/sha256.h"
#include "support/error.h"

namespace dorivane::http::oauth {

// Who a verified token speaks for.
struct Principal {
  std::string identity;  // issuer, subject and client id, one per line: what a session is bound to
  std::string subject;
  std::vector<std::string> scopes;
  std::int64_t expires = 0;  // Unix seconds
  bool hasScope(std::string_view s) const;
};

// The SHA-256 of a token (OpenSSL's): the key verified tokens are kept by.
Digest tokenDigest(std::string_view token);
// Unix seconds now.
std::int64_t unixNow();
struct DigestHash {
  std::size_t operator()(const Digest& d) const;
};

enum class Verdict : unsigned char { Valid, Invalid, Unavailable };

struct Outcome {
  Verdict verdict = Verdict::Invalid;
  std::shared_ptr<const Principal> principal;  // Valid
  std::string why;                             // Invalid, Unavailable: for the log, never the token
};

inline constexpr std::size_t kMaxCachedTokens = 10000;
// How long an introspection's refusal is kept before the token is asked
// about again.
inline constexpr std::int64_t kRefusedSeconds = 60;
inline constexpr std::int64_t kRefreshSeconds = 60;

// Held by shared_ptr: a fetch in flight keeps it.
class Verifier : public std::enable_shared_from_this<Verifier> {
 public:
  // clock: Unix seconds.
  Verifier(OAuth oauth, Fetch fetch, std::function<std::int64_t()> clock);
  void verify(const std::string& token, std::function<void(Outcome)> done);

 private:
  struct Cached {
    std::shared_ptr<const Principal> principal;
    std::int64_t expires = 0;
  };
  void check(const std::string& token, const Digest& digest, bool mayRefresh, std::function<void(Outcome)> done);
  void checkJwt(const std::string& token, const Digest& digest, bool mayRefresh, std::function<void(Outcome)> done);
  void introspect(const std::string& token, const Digest& digest, std::function<void(Outcome)> done);
  Outcome accept(const Digest& digest, Claims claims);
  // Fetches the key set (discovering where it is first, when not yet known)
  // and calls every waiter once it is in or has failed.
  void loadKeys(std::function<void(Result<void>)> waiter);
  void discovered(std::size_t attempt, Result<std::pair<int, std::string>> answer);
  void fetchKeys();
  void keysDone(Result<void> r);

  const OAuth oauth_;
  const Fetch fetch_;
  const std::function<std::int64_t()> clock_;
  const Expectation want_;

  std::mutex mu_;
  std::unordered_map<Digest, Cached, DigestHash> cache_;
  std::unordered_map<Digest, std::int64_t, DigestHash> refused_;             // introspection's refusals, until then
  std::shared_ptr<const KeySet> keys_;                                       // null until first fetched
  std::string jwksUri_;                                                      // empty until discovered
  std::int64_t refreshedAt_ = std::numeric_limits<std::int64_t>::min() / 2;  // the last fetch for an unknown kid
  bool loading_ = false;
  std::vector<std::function<void(Result<void>)>> waiters_;
};

// The places an issuer's metadata may be: RFC 8414's, then OpenID's.
std::vector<std::string> metadataLocations(std::string_view issuer);

}  // namespace dorivane::http::oauth
