#include "http/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include "text/quote.h"

namespace dorivane::http {

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits "name[:port]" / "[v6][:port]" into its host part (brackets kept).
bool splitHost(std::string_view hostPort, std::string_view& host, std::string_view& port) {
  if (!hostPort.empty() && hostPort.front() == '[') {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    host = hostPort.substr(0, close + 1);
    std::string_view rest = hostPort.substr(close + 1);
    if (rest.empty()) {
      port = {};
      return true;
    }
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    return true;
  }
  const auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) {
    host = hostPort;
    port = {};
    return true;
  }
  if (hostPort.find(':') != colon) return false;  // an IPv6 address without brackets
  host = hostPort.substr(0, colon);
  port = hostPort.substr(colon + 1);
  return true;
}

bool equalsLower(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool loopbackV4(std::string_view host) {
  in_addr a{};
  const std::string h(host);
  return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

Result<Endpoint> resolve(std::string_view address, std::string_view what) {
  const std::string shown = text::quote(address);
  std::string_view host, port;
  if (!splitHost(address, host, port) || host.empty() || host == "[]" || !allDigits(port))
    return fail("invalid " + std::string(what) + " " + shown +
                ": want host:port, such as 127.0.0.1:8765 or [::1]:8765");
  int portNumber = 0;
  if (auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
      ec != std::errc() || p != port.data() + port.size() || portNumber > 65535)
    return fail("invalid " + std::string(what) + " " + shown + ": the port must be 0 to 65535");
  std::string name(host);
  if (name.front() == '[') name = name.substr(1, name.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(portNumber);
  if (int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &found); rc != 0 || found == nullptr)
    return fail("invalid " + std::string(what) + " " + shown + ": " + gai_strerror(rc));
  Endpoint e;
  std::memcpy(&e.addr, found->ai_addr, found->ai_addrlen);
  e.length = found->ai_addrlen;
  freeaddrinfo(found);
  e.host = std::string(host);
  e.port = portNumber;
  if (e.addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&e.addr);
    e.loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  } else if (e.addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&e.addr);
    e.loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) != 0 ||
                 (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) != 0 && in6->sin6_addr.s6_addr[12] == 127);
  }
  return e;
}

bool loopbackHost(std::string_view hostPort) {
  std::string_view host, port;
  if (!splitHost(hostPort, host, port)) return false;
  if (!port.empty() && !allDigits(port)) return false;
  return equalsLower(host, "localhost") || host == "[::1]" || loopbackV4(host);
}

Origins::Origins(std::string_view list) : custom_(true) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) exact_.emplace_back(item);
  }
}

bool Origins::allowed(std::string_view origin) const {
  if (custom_) {
    for (const auto& o : exact_)
      if (o == origin) return true;
    return false;
  }
  constexpr std::string_view scheme = "http://";
  if (origin.substr(0, scheme.size()) != scheme) return false;
  std::string_view host, port;
  if (!splitHost(origin.substr(scheme.size()), host, port)) return false;
  if (!port.empty() && !allDigits(port)) return false;
  if (port.empty() && origin.back() == ':') return false;
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace dorivane::http
