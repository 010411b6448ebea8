// Base names by the Windows path rules: a drive (any character and a colon),
// a UNC share (\\host\share) or a device prefix (\\.\X, \\?\X, \??\X, and
// \\.\UNC\host\share) is the volume; the base name is what follows the last
// separator after it.
#include "server/windows_path.h"

#include <algorithm>

namespace dorivane::server {

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether s begins with prefix, letters compared without case and either
// separator matching either; a longer s must continue with a separator.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (isPathSeparator(prefix[i])) {
      if (!isPathSeparator(s[i])) return false;
    } else if (upper(prefix[i]) != upper(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || isPathSeparator(s[prefix.size()]);
}

// The length of a UNC volume: the host and the share after prefixLen bytes.
std::size_t uncLen(std::string_view path, std::size_t prefixLen) {
  int count = 0;
  for (std::size_t i = prefixLen; i < path.size(); ++i) {
    if (isPathSeparator(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

std::size_t volumeNameLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;  // a drive: any character and a colon
  if (path.empty() || !isPathSeparator(path[0])) return 0;
  // \\.\UNC\host\share: host and share count as part of the device prefix.
  if (hasPrefixFold(path, R"(\\.\UNC)")) return uncLen(path, 8);
  // \\.\X, \\?\X and \??\X: the prefix and the one element after it.
  if (hasPrefixFold(path, R"(\\.)") || hasPrefixFold(path, R"(\\?)") || hasPrefixFold(path, R"(\??)")) {
    if (path.size() == 3) return 3;
    auto rest = path.substr(4);
    auto it = std::find_if(rest.begin(), rest.end(), isPathSeparator);
    if (it == rest.end()) return path.size();
    return 4 + static_cast<std::size_t>(it - rest.begin());
  }
  if (path.size() >= 2 && isPathSeparator(path[1])) return uncLen(path, 2);  // \\host\share
  return 0;
}

}  // namespace

std::string windowsBase(std::string_view path) {
  while (!path.empty() && isPathSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeNameLen(path));
  auto it = std::find_if(path.rbegin(), path.rend(), isPathSeparator);
  if (it != path.rend()) path.remove_prefix(static_cast<std::size_t>(path.rend() - it));
  if (path.empty()) return "\\";
  return std::string(path);
}

}  // namespace dorivane::server
