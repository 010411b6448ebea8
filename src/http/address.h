// Where the HTTP mode listens, and the rules that keep browsers and DNS
// rebinding away from it: which Host and Origin headers are accepted.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace dorivane::http {

// A listening address, resolved once at start.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t length = 0;
  std::string host;  // as written, an IPv6 address in brackets ("[::1]")
  int port = 0;
  bool loopback = false;  // 127.0.0.0/8 or ::1
};

// Reads "host:port" or "[v6]:port". The host is required (binding every
// interface is written out as 0.0.0.0 or [::]); port 0 picks a free one.
// Host names are resolved (the first address is taken). `what` names the
// setting in the failure's text.
Result<Endpoint> resolve(std::string_view address, std::string_view what = "-http address");

// A Host header value ("name[:port]") that names this machine's loopback:
// localhost, an address in 127.0.0.0/8, or [::1].
bool loopbackHost(std::string_view host);

// Which Origin headers may call the server.
class Origins {
 public:
  // The default list: http://localhost, http://127.0.0.1 and http://[::1],
  // each with any port or none.
  Origins() = default;
  // Exact origins, comma-separated (white space around each is dropped);
  // they replace the default list.
  explicit Origins(std::string_view list);

  bool allowed(std::string_view origin) const;

 private:
  bool custom_ = false;
  std::vector<std::string> exact_;
};

}  // namespace dorivane::http
