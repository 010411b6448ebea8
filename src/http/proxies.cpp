/*
 * Works out which address a request came from when it passed through proxies. parse turns the
 * configured list into blocks of address bytes and a prefix length, and client walks the forwarded
 * chain, testing each hop against them with contains. Both go through address, so configured
 * entries and hops are normalised alike and IPv4 compares equal however it was written.
 */
#include "http/proxies.h"

#include <arpa/inet.h>

#include <cstring>
#include <ranges>

#include "text/decimal.h"

namespace dorivane::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<TrustedProxies::Block> TrustedProxies::address(std::string_view text) {
  // An IPv6 address may come in brackets, as X-Forwarded-For sometimes has it.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // INET6_ADDRSTRLEN counts the terminating zero, so a text of that length would leave no room for
  // it. inet_pton needs that terminator and a string_view has none, hence the zeroed copy.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  Block b;
  if (inet_pton(AF_INET, buf, b.bytes.data()) == 1) {
    b.bits = 32;
    return b;
  }
  if (inet_pton(AF_INET6, buf, b.bytes.data()) == 1) {
    b.v6 = true;
    b.bits = 128;
    // An IPv4 peer on a dual-stack socket is ::ffff:a.b.c.d: it is that
    // IPv4 address.
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b.bytes.data(), kMapped, 12) == 0) {
      // Moves the four IPv4 bytes to the front and clears the rest, so that ::ffff:a.b.c.d is
      // stored just like a.b.c.d and matches IPv4 blocks.
      std::memmove(b.bytes.data(), b.bytes.data() + 12, 4);
      std::memset(b.bytes.data() + 4, 0, 12);
      b.v6 = false;
      b.bits = 32;
    }
    return b;
  }
  return std::nullopt;
}

Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  TrustedProxies out;
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = list.find_first_of(", \t\n", at);
    const std::string_view entry = list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? list.size() : end + 1;
    // Two separators in a row, such as a comma and a space, leave an empty entry between them.
    if (entry.empty()) continue;
    const auto bad = [&entry] {
      return fail("DORIVANE_TRUSTED_PROXIES: \"" + std::string(entry) +
                  "\" is not an address or a CIDR block (such as 10.0.0.0/8 or fd00::/8)");
    };
    const std::size_t slash = entry.find('/');
    auto block = address(entry.substr(0, slash));
    if (!block) return bad();
    // A mapped IPv6 address has become IPv4 by now, so its prefix may be at most 32.
    const int most = block->v6 ? 128 : 32;
    if (slash != std::string_view::npos) {
      const auto bits = text::decimal(entry.substr(slash + 1), static_cast<std::uint64_t>(most));
      if (!bits) return bad();
      block->bits = static_cast<int>(*bits);
    }
    out.blocks_.push_back(*block);
  }
  // An empty or blank list means no proxies, but a list of bare commas is an error.
  if (out.blocks_.empty() && !trim(list).empty()) return fail("DORIVANE_TRUSTED_PROXIES names no address");
  return out;
}

// Compares the whole bytes of the prefix, then the leftover bits under a mask. With 20 bits that
// is two bytes and the mask 0xF0, so a third byte of 16 matches 31 but not 32. A prefix of 0
// compares nothing and matches its whole family.
bool TrustedProxies::contains(const Block& a) const {
  for (const Block& b : blocks_) {
    if (b.v6 != a.v6) continue;
    const int whole = b.bits / 8;
    if (std::memcmp(b.bytes.data(), a.bytes.data(), static_cast<std::size_t>(whole)) != 0) continue;
    const int rest = b.bits % 8;
    if (rest != 0) {
      const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
      if ((b.bytes[static_cast<std::size_t>(whole)] & mask) != (a.bytes[static_cast<std::size_t>(whole)] & mask))
        continue;
    }
    return true;
  }
  return false;
}

bool TrustedProxies::trusts(std::string_view text) const {
  if (blocks_.empty()) return false;
  const auto a = address(text);
  return a && contains(*a);
}

std::string TrustedProxies::client(std::string_view peer, const std::vector<std::string_view>& forwardedFor) const {
  if (forwardedFor.empty() || !trusts(peer)) return std::string(peer);
  // Right to left: each hop was added by the one after it, so the first one
  // not added by a trusted proxy is as far back as the chain can be believed.
  std::string_view nearest = peer;
  for (std::string_view v : std::ranges::reverse_view(forwardedFor)) {
    while (true) {
      const std::size_t comma = v.rfind(',');
      const std::string_view hop = trim(comma == std::string_view::npos ? v : v.substr(comma + 1));
      const auto a = address(hop);
      // The walk stops at text that is no address and answers with the last hop that was one, or
      // the peer when there was none.
      if (!a) return std::string(nearest);
      nearest = hop;
      if (!contains(*a)) return std::string(nearest);
      if (comma == std::string_view::npos) break;
      // Drops the hop just judged. With the chain "c, p" and p trusted, the next round sees c and
      // returns it if it is not trusted.
      v = v.substr(0, comma);
    }
  }
  return std::string(nearest);
}

}  // namespace dorivane::http
