/*
 * Matches versions exactly against one fixed list and builds the errors for an unknown version or
 * a refused batch, leaving the sending to the caller.
 */
#include "mcp/versions.h"

#include "json/writer.h"

namespace dorivane::mcp {

bool isSupportedVersion(std::string_view v) {
  for (auto s : kSupportedVersions)
    if (s == v) return true;
  return false;
}

void appendSupported(std::string& out) {
  out += '[';
  bool first = true;
  for (auto v : kSupportedVersions) {
    if (!first) out += ',';
    first = false;
    json::appendString(out, v, json::Escape::Plain);
  }
  out += ']';
}

Error unsupportedVersion(std::string_view requested) {
  std::string data = "{\"supported\":";
  appendSupported(data);
  data += ",\"requested\":";
  // The requested version can be any text, so it is escaped to keep a quote in it from breaking
  // the JSON.
  json::appendString(data, requested, json::Escape::Plain);
  data += '}';
  return Error(codes::kUnsupportedProtocolVersion, "unsupported protocol version", std::move(data));
}

std::optional<Error> refuseBatch(std::string_view version, std::size_t items) {
  // Tested before the count: "2025-06-18" gets this error even for an empty batch, while
  // "2025-03-26" is refused only when empty.
  if (version >= kNoBatchVersion)
    return Error("JSON-RPC batching is not supported in " + std::string(kNoBatchVersion) +
                 " and later (request version: " + std::string(version) + ")");
  if (items == 0) return Error("empty batch");
  return std::nullopt;
}

}  // namespace dorivane::mcp
