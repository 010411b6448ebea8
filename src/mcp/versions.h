// The protocol versions this server speaks, and the texts that name them,
// shared by the method layer and the HTTP mode, which checks a request's
// version before the method layer sees it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace dorivane::mcp {

// The supported protocol versions, newest first: the dated protocol, then
// the classic versions. Versions compare as text, which orders these dates.
inline constexpr std::array<std::string_view, 5> kSupportedVersions = {"2026-07-28", "2025-11-25", "2025-06-18",
                                                                       "2025-03-26", "2024-11-05"};
// The dated protocol: requests that declare it, or a later version, need no handshake.
inline constexpr std::string_view kDatedVersion = kSupportedVersions[0];
// The newest classic version: what initialize answers when the requested one
// is not a supported classic version.
inline constexpr std::string_view kFallbackVersion = kSupportedVersions[1];
// The first version without JSON-RPC batches.
inline constexpr std::string_view kNoBatchVersion = kSupportedVersions[2];

// Where a request of the dated protocol declares its version, in params._meta.
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";

bool isSupportedVersion(std::string_view v);
// Appends the supported versions as a JSON array.
void appendSupported(std::string& out);
// The refusal of a version this server does not speak, with the supported
// versions and the requested one as its data.
Error unsupportedVersion(std::string_view requested);
// Why a batch of `items` messages is refused in a session that negotiated
// `version`: none when it is not.
std::optional<Error> refuseBatch(std::string_view version, std::size_t items);

}  // namespace dorivane::mcp
