/*
 * Turns a bearer token into one Outcome. verify answers from two maps keyed by the token's digest;
 * failing that, check picks between verifyJwt with the issuer's keys and the introspection
 * endpoint, and both routes end in accept when the claims hold. loadKeys, discovered, fetchKeys
 * and keysDone form a chain of fetch callbacks that fills keys_ and then resumes the waiting
 * calls. The maps, the keys and the loading state are shared between threads under mu_, which is
 * released before a fetch starts.
 */
#include "http/oauth_verifier.h"

#include "http/crypto_library.h"

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstring>

namespace dorivane::http::oauth {

namespace {

// Percent-encodes a value for the introspection form, so that an & or = inside it cannot end its
// field. Letters, digits and - . _ ~ pass unchanged; any other byte becomes % and two hex digits,
// so a slash (0x2F) gives %2F and a space %20.
std::string formEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    // char may be signed: without the cast a byte above 0x7F could turn negative and the shift
    // would index outside kHex.
    const auto u = static_cast<unsigned char>(ch);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.' ||
        u == '_' || u == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

Outcome invalid(std::string why) { return Outcome{Verdict::Invalid, nullptr, std::move(why)}; }
Outcome unavailable(std::string why) { return Outcome{Verdict::Unavailable, nullptr, std::move(why)}; }

}  // namespace

Digest tokenDigest(std::string_view token) { return sha256(token); }

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool Principal::hasScope(std::string_view s) const {
  for (const auto& have : scopes)
    if (have == s) return true;
  return false;
}

// The first place puts the well-known part between origin and path, the second appends it to the
// whole issuer. For an issuer whose path is /a/, the trailing slash is dropped, so they end in
// /.well-known/oauth-authorization-server/a and /a/.well-known/openid-configuration. Without a
// path both follow the origin directly.
std::vector<std::string> metadataLocations(std::string_view issuer) {
  std::string_view base = issuer;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const auto schemeEnd = base.find("://");
  const auto pathAt = schemeEnd == std::string_view::npos ? std::string_view::npos : base.find('/', schemeEnd + 3);
  const std::string_view origin = base.substr(0, pathAt);
  const std::string_view path = pathAt == std::string_view::npos ? std::string_view() : base.substr(pathAt);
  return {std::string(origin) + "/.well-known/oauth-authorization-server" + std::string(path),
          std::string(base) + "/.well-known/openid-configuration"};
}

// The key is already a SHA-256, whose bytes are evenly spread, so its first sizeof(size_t) bytes
// serve as the hash without further mixing. memcpy avoids an unaligned read.
std::size_t DigestHash::operator()(const Digest& d) const {
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

Verifier::Verifier(OAuth oauth, Fetch fetch, std::function<std::int64_t()> clock)
    : oauth_(std::move(oauth)),
      fetch_(std::move(fetch)),
      clock_(std::move(clock)),
      want_{oauth_.issuer, oauth_.resource} {}

void Verifier::verify(const std::string& token, std::function<void(Outcome)> done) {
  // Checked before hashing, so an overlong token costs neither a digest nor a lookup.
  if (token.size() > kMaxToken) return done(invalid("the token is too long"));
  const Digest digest = tokenDigest(token);
  {
    const std::lock_guard lock(mu_);
    if (const auto it = cache_.find(digest); it != cache_.end()) {
      if (clock_() <= it->second.expires + kSkewSeconds) return done(Outcome{Verdict::Valid, it->second.principal, {}});
      cache_.erase(it);
    }
    // Only introspect fills refused_; a JWT that fails is checked anew each time it comes.
    if (const auto it = refused_.find(digest); it != refused_.end()) {
      if (clock_() < it->second) return done(invalid("the token was refused by introspection a moment ago"));
      refused_.erase(it);
    }
  }
  check(token, digest, true, std::move(done));
}

void Verifier::check(const std::string& token, const Digest& digest, bool mayRefresh,
                     std::function<void(Outcome)> done) {
  if (looksLikeJwt(token)) return checkJwt(token, digest, mayRefresh, std::move(done));
  if (!oauth_.introspection.empty()) return introspect(token, digest, std::move(done));
  done(invalid("the token is not a JWT and no introspection endpoint is configured"));
}

void Verifier::checkJwt(const std::string& token, const Digest& digest, bool mayRefresh,
                        std::function<void(Outcome)> done) {
  // The kid is read before the signature is checked, so it only helps decide whether to fetch
  // keys; verifyJwt gives the verdict.
  auto kid = jwtKeyId(token);
  if (!kid) return done(invalid(kid.error().message));
  std::shared_ptr<const KeySet> keys;
  bool refresh = false;
  {
    const std::lock_guard lock(mu_);
    // Copying the pointer under the lock lets verifyJwt run unlocked: fetchKeys replaces the set
    // instead of changing it, and this copy keeps the old one alive.
    keys = keys_;
    // A key set not yet fetched, or an unknown kid with the last refresh for
    // one a minute ago or longer: fetch (again) before deciding.
    const bool unknown = keys && !kid->empty() && !keys->hasKid(*kid);
    const std::int64_t now = clock_();
    // mayRefresh is false on the second pass, so one call waits for at most one load. With
    // refreshedAt_ at 100, an unknown kid at 159 is judged by the keys at hand, and at 160 it
    // causes a fetch.
    refresh = mayRefresh && (!keys || (unknown && now - refreshedAt_ >= kRefreshSeconds));
    // Set before the fetch, so a failed one uses up the minute too. The very first load leaves it
    // alone, and a kid missing from that first set can still cause a refresh at once.
    if (refresh && unknown) refreshedAt_ = now;
  }
  if (refresh) {
    // token and digest are captured by value: the caller's references may be gone when the load
    // completes.
    return loadKeys([self = shared_from_this(), token, digest, done = std::move(done)](Result<void> r) mutable {
      if (!r) return done(unavailable(r.error().message));
      self->checkJwt(token, digest, false, std::move(done));
    });
  }
  if (!keys) return done(unavailable("the issuer's key set is not available"));
  auto claims = verifyJwt(token, *keys, want_, clock_());
  if (!claims) return done(invalid(claims.error().message));
  done(accept(digest, std::move(*claims)));
}

void Verifier::introspect(const std::string& token, const Digest& digest, std::function<void(Outcome)> done) {
  std::string form = "token=" + formEncode(token) +
                     "&token_type_hint=access_token&client_id=" + formEncode(oauth_.clientId) +
                     "&client_secret=" + formEncode(oauth_.clientSecret);
  fetch_(oauth_.introspection, std::move(form),
         [self = shared_from_this(), digest, done = std::move(done)](Result<std::pair<int, std::string>> answer) {
           // A failed fetch or another status says nothing about the token itself, so it is
           // Unavailable and leaves no entry in refused_.
           if (!answer) return done(unavailable("introspection failed: " + answer.error().message));
           if (answer->first != 200)
             return done(unavailable("introspection answered HTTP " + std::to_string(answer->first)));
           auto claims = checkIntrospection(answer->second, self->want_, self->clock_());
           if (!claims) {
             // Not asked again for a while: a token refused once (inactive,
             // another audience) stays refused.
             const std::lock_guard lock(self->mu_);
             // Emptying the whole map keeps it bounded; the price is only that some refused tokens
             // are asked about again early.
             if (self->refused_.size() >= kMaxCachedTokens) self->refused_.clear();
             self->refused_[digest] = self->clock_() + kRefusedSeconds;
             return done(invalid(claims.error().message));
           }
           done(self->accept(digest, std::move(*claims)));
         });
}

Outcome Verifier::accept(const Digest& digest, Claims claims) {
  auto p = std::make_shared<Principal>();
  // Must come before subject is moved out below, or the identity would be built from a moved-from
  // string.
  p->identity = claims.issuer + "\n" + claims.subject + "\n" + claims.clientId;
  p->subject = std::move(claims.subject);
  p->scopes = std::move(claims.scopes);
  p->expires = claims.expires;
  const std::lock_guard lock(mu_);
  if (cache_.size() >= kMaxCachedTokens) {
    // Expired entries go first; when none has, an arbitrary one.
    const std::int64_t now = clock_();
    // The exact opposite of the test in verify, so an entry that could still answer there is not
    // dropped as expired.
    std::erase_if(cache_, [now](const auto& e) { return e.second.expires + kSkewSeconds < now; });
    if (cache_.size() >= kMaxCachedTokens) cache_.erase(cache_.begin());
  }
  cache_[digest] = Cached{p, claims.expires};
  return Outcome{Verdict::Valid, std::move(p), {}};
}

void Verifier::loadKeys(std::function<void(Result<void>)> waiter) {
  std::string jwks;
  {
    const std::lock_guard lock(mu_);
    waiters_.push_back(std::move(waiter));
    // A load is already running, and its keysDone will call this waiter too: concurrent callers
    // share one load.
    if (loading_) return;
    loading_ = true;
    jwks = jwksUri_;
  }
  // Once discovered, the location is kept, so later refreshes go straight to the key set.
  if (!jwks.empty()) return fetchKeys();
  const auto where = metadataLocations(oauth_.issuer);
  fetch_(where.front(), {},
         [self = shared_from_this()](Result<std::pair<int, std::string>> a) { self->discovered(0, std::move(a)); });
}

void Verifier::discovered(std::size_t attempt, Result<std::pair<int, std::string>> answer) {
  const auto where = metadataLocations(oauth_.issuer);
  std::string why;
  if (!answer) {
    why = answer.error().message;
  } else if (answer->first != 200) {
    why = "HTTP " + std::to_string(answer->first);
  } else {
    boost::system::error_code ec;
    const auto doc = boost::json::parse(answer->second, ec);
    // Each pointer is null when the step before it failed, so unreadable JSON or a document that
    // is not an object ends in the issuer branch below.
    const auto* o = !ec && doc.is_object() ? &doc.get_object() : nullptr;
    const auto* iss = o != nullptr ? o->if_contains("issuer") : nullptr;
    const auto* jwks = o != nullptr ? o->if_contains("jwks_uri") : nullptr;
    // Compared exactly: a trailing slash counts here, although metadataLocations drops it when
    // building the places.
    if (iss == nullptr || !iss->is_string() || iss->get_string() != oauth_.issuer) {
      why = "the metadata names another issuer";
    } else if (jwks == nullptr || !jwks->is_string() || !acceptableResource(jwks->get_string())) {
      why = "the metadata has no usable jwks_uri";
    } else {
      {
        const std::lock_guard lock(mu_);
        jwksUri_ = std::string(jwks->get_string());
      }
      return fetchKeys();
    }
  }
  // Any failure, a wrong issuer included, moves on to the next place. After the last one, only
  // that attempt's reason is reported.
  if (attempt + 1 < where.size()) {
    return fetch_(where.at(attempt + 1), {},
                  [self = shared_from_this(), attempt](Result<std::pair<int, std::string>> a) {
                    self->discovered(attempt + 1, std::move(a));
                  });
  }
  keysDone(fail("the issuer's metadata cannot be read (" + why + ")"));
}

void Verifier::fetchKeys() {
  std::string uri;
  {
    const std::lock_guard lock(mu_);
    uri = jwksUri_;
  }
  fetch_(uri, {}, [self = shared_from_this()](Result<std::pair<int, std::string>> answer) {
    if (!answer) return self->keysDone(fail("the issuer's key set cannot be fetched: " + answer.error().message));
    if (answer->first != 200)
      return self->keysDone(fail("the issuer's key set cannot be fetched: HTTP " + std::to_string(answer->first)));
    auto set = KeySet::parse(answer->second);
    // On this and the earlier failures keys_ stays as it was, so tokens whose kid it holds can
    // still be verified.
    if (!set) return self->keysDone(std::unexpected(set.error()));
    {
      const std::lock_guard lock(self->mu_);
      self->keys_ = std::make_shared<const KeySet>(std::move(*set));
    }
    self->keysDone({});
  });
}

// Every path of a load has to end here, otherwise loading_ stays true and later waiters are queued
// without a fetch. The list is swapped out and called after unlocking because a waiter goes back
// into checkJwt, which locks mu_ again.
void Verifier::keysDone(Result<void> r) {
  std::vector<std::function<void(Result<void>)>> waiters;
  {
    const std::lock_guard lock(mu_);
    loading_ = false;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w(r);
}

}  // namespace dorivane::http::oauth
