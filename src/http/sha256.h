// SHA-256, for holding a hash of a client's token instead of the token (a
// classic session is bound to it) and for comparing tokens in constant time;
// both are OpenSSL's (libcrypto, which serve loads before it serves).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace dorivane::http {

using Digest = std::array<std::uint8_t, 32>;

// Throws std::bad_alloc when libcrypto cannot make the digest (it has no
// memory for its state, or cannot be loaded at all, which serve refuses to
// start without).
Digest sha256(std::string_view data);

// Compares two digests in time that does not depend on where they differ.
bool sameDigest(const Digest& a, const Digest& b);

}  // namespace dorivane::http
