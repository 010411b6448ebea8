// The paths the HTTP mode serves, as a table: each row a path, the methods
// it answers (others get 405 with Allow), whether it needs authentication,
// whether a browser's preflight (OPTIONS with an allowed Origin) is answered,
// and its handler. Every request is first held to the Host and Origin rules.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "http/connection.h"
#include "http/policy.h"

namespace dorivane::http::detail {

class Router final : public ConnectionSet::Handler {
 public:
  // token: the request's bearer token when the row needs authentication.
  using Handle = std::function<void(Conn& c, Request& req, const std::string& token)>;
  struct Route {
    std::string path;
    std::vector<bhttp::verb> methods;
    std::string_view allow;  // the methods as a 405 names them
    bool authenticated = false;
    bool preflight = false;
    Handle handle;
    bool anyOrigin = false;  // every Origin may read it (CORS "*"), the allowed list aside
  };

  Router(const Options& options, ConnectionSet& conns, std::vector<Route> routes)
      : policy_(options), conns_(conns), routes_(std::move(routes)) {}

  void request(Conn& c, Request req) override;

 private:
  void refuse(Conn& c, const Refusal& r);

  Policy policy_;
  ConnectionSet& conns_;
  std::vector<Route> routes_;
};

}  // namespace dorivane::http::detail
