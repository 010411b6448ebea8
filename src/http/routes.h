// The paths the HTTP mode serves, as a table: each row a path, the methods
// it answers (others get 405 with Allow), whether it needs authentication,
// whether a browser's preflight (OPTIONS with an allowed Origin) is answered,
// and its handler. Every request is first held to the Host and Origin rules.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/connection.h"
#include "http/oauth_verifier.h"
#include "http/policy.h"

namespace dorivane::http::detail {

class Router final : public ConnectionSet::Handler {
 public:
  // token: the request's bearer token when the row needs authentication (in
  // the OAuth mode, the identity it speaks for); grants: what the caller may
  // use (null: everything).
  using Handle = std::function<void(Conn& c, Request& req, const std::string& token,
                                    const std::shared_ptr<const mcp::Grants>& grants)>;
  struct Route {
    std::string path;
    std::vector<bhttp::verb> methods;
    std::string_view allow;  // the methods as a 405 names them
    bool authenticated = false;
    bool preflight = false;
    Handle handle;
    bool anyOrigin = false;  // every Origin may read it (CORS "*"), the allowed list aside
  };

  // verifier: the OAuth mode's (null in the others); later: runs a task on
  // this router's loop, where a verdict that came back elsewhere continues.
  Router(const Options& options, ConnectionSet& conns, std::vector<Route> routes,
         std::shared_ptr<oauth::Verifier> verifier = nullptr,
         std::function<void(std::function<void()>)> later = nullptr)
      : options_(options),
        policy_(options),
        conns_(conns),
        routes_(std::move(routes)),
        verifier_(std::move(verifier)),
        later_(std::move(later)) {}

  void request(Conn& c, Request req) override;

  static constexpr std::size_t kMaxRequestId = 128;  // longer X-Request-Ids are replaced

 private:
  void refuse(Conn& c, const Refusal& r);
  // The request's id (its X-Request-Id when usable, else a new one), user
  // agent and client address (through the trusted proxies), for its access
  // line and its context.
  void identify(Conn& c, const Request& req);
  // The OAuth mode: the request goes on once its token's verdict is in (the
  // connection stays Busy meanwhile, and may be gone by then).
  void verifyThen(Conn& c, Request req, const Route& route, const std::string& token);
  // digest: the token's, which a Valid verdict is kept by.
  void verdict(Conn& c, Request& req, const Route& route, const Digest& digest, const oauth::Outcome& outcome);

  const Options& options_;
  Policy policy_;
  ConnectionSet& conns_;
  std::vector<Route> routes_;
  std::shared_ptr<oauth::Verifier> verifier_;
  std::function<void(std::function<void()>)> later_;
  // The tokens this loop has seen verified, until they expire: a call costs
  // a hash and a lookup, without the verifier's lock. Emptied when full.
  struct Known {
    std::shared_ptr<const oauth::Principal> principal;
    std::shared_ptr<const mcp::Grants> grants;
    std::string subject;  // as the access line writes it
  };
  static constexpr std::size_t kKnownTokens = 4096;
  std::unordered_map<Digest, Known, oauth::DigestHash> known_;
};

}  // namespace dorivane::http::detail
