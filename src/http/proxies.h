// The proxies whose X-Forwarded-For is believed (DORIVANE_TRUSTED_PROXIES):
// behind them, the client a request comes from is the address they name,
// for the access log and for whom the rate limits count; from any other
// peer the header is ignored, since anyone can write it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace dorivane::http {

class TrustedProxies {
 public:
  // None: X-Forwarded-For is never read.
  TrustedProxies() = default;
  // Addresses or CIDR blocks (192.0.2.10, 10.0.0.0/8, ::1, fd00::/8),
  // separated by commas or white space. Anything else fails with a message
  // that names the entry.
  static Result<TrustedProxies> parse(std::string_view list);

  bool empty() const { return blocks_.empty(); }
  bool trusts(std::string_view address) const;

  // The client of a request that reached us from `peer` (an address, no
  // port) with these X-Forwarded-For values (in header order): from a
  // trusted peer, the nearest address in the chain that is not a trusted
  // proxy (the farthest one when all are); the peer itself otherwise, or
  // when the chain holds something that is not an address.
  std::string client(std::string_view peer, const std::vector<std::string_view>& forwardedFor) const;

 private:
  struct Block {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    int bits = 0;
  };
  static std::optional<Block> address(std::string_view text);
  bool contains(const Block& a) const;

  std::vector<Block> blocks_;
};

}  // namespace dorivane::http
