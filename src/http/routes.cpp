#include "http/routes.h"

#include <algorithm>

namespace dorivane::http::detail {

void Router::refuse(Conn& c, const Refusal& r) {
  if (r.code != 0) return conns_.rpcError(c, r.status, r.code, r.text, r.headers);
  conns_.plain(c, r.status, r.text, r.headers);
}

void Router::request(Conn& c, Request req) {
  c.streaming = false;
  c.logged = false;
  c.cors.clear();
  const Target target = splitTarget(sv(req.target()));
  c.access = Access{Clock::now(), std::string(sv(req.method_string())), logField(target.path, 200), {}, {}};
  c.keepAlive = req.keep_alive();

  const auto route =
      std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.path == target.path; });
  const bool anyOrigin = route != routes_.end() && route->anyOrigin;
  if (auto refused = policy_.admit(c, req, target, anyOrigin)) return refuse(c, *refused);
  if (route == routes_.end()) return conns_.plain(c, 404, "not found\n");
  if (route->preflight && req.method() == bhttp::verb::options && !c.cors.empty()) {
    Headers h{{"Access-Control-Allow-Methods", std::string(route->allow)},
              {"Access-Control-Allow-Headers",
               "Authorization, Content-Type, Accept, Mcp-Session-Id, MCP-Protocol-Version, Mcp-Method, Mcp-Name"},
              {"Access-Control-Max-Age", "600"}};
    return conns_.answer(c, 204, {}, {}, std::move(h));
  }
  if (std::find(route->methods.begin(), route->methods.end(), req.method()) == route->methods.end())
    return conns_.plain(c, 405, "method not allowed\n", {{"Allow", std::string(route->allow)}});
  std::string token;
  if (route->authenticated) {
    auto who = policy_.authenticate(req);
    if (!who) return refuse(c, who.error());
    token = std::move(*who);
  }
  route->handle(c, req, token);
}

}  // namespace dorivane::http::detail
