// Query and body filling, argument presence and path building for the tool
// handlers. Ids are written in decimal with a leading "-" when negative; no
// check refuses them, the instance judges every value.
#include "server/bridge.h"

#include <string>

#include "text/percent.h"

namespace dorivane::server {

void textQuery(client::Query& q, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  q[std::string(key)] = {std::string(value)};
}

void intQuery(client::Query& q, std::string_view key, int64_t n) {
  if (n <= 0) return;
  q[std::string(key)] = {std::to_string(n)};
}

void setIfGiven(Body& body, std::string_view key, const std::optional<std::string>& v) {
  if (v) body[key] = *v;
}

void setIfGiven(Body& body, std::string_view key, const std::optional<int64_t>& v) {
  if (v) body[key] = static_cast<std::int64_t>(*v);
}

void setIfGiven(Body& body, std::string_view key, const std::optional<bool>& v) {
  if (v) body[key] = *v;
}

boost::json::array jsonArray(const std::vector<int64_t>& list) {
  boost::json::array a;
  a.reserve(list.size());
  for (int64_t v : list) a.emplace_back(static_cast<std::int64_t>(v));
  return a;
}

boost::json::array jsonArray(const std::vector<std::string>& list) {
  boost::json::array a;
  a.reserve(list.size());
  for (const auto& v : list) a.emplace_back(v);
  return a;
}

boost::json::array jsonArray(const std::vector<mcp::Object>& list) {
  boost::json::array a;
  a.reserve(list.size());
  for (const auto& v : list) a.emplace_back(v);
  return a;
}

bool hasArgument(const mcp::CallContext& ctx, std::string_view key) {
  // The arguments were read with duplicate names resolved (the last wins), so
  // the parsed object answers exactly as decoding the raw text would.
  if (ctx.arguments == nullptr || !ctx.arguments->is_object()) return false;
  return ctx.arguments->get_object().contains(key);
}

std::string articlePath(int64_t id) { return "/v1/article/" + std::to_string(id); }

std::string storyPath(int64_t id) { return "/v1/story/" + std::to_string(id); }

std::string contentTypePath(std::string_view key) { return "/v1/content-type/" + text::pathEscape(key); }

std::string entryPath(std::string_view key) { return contentTypePath(key) + "/entry"; }

std::string entryItemPath(std::string_view key, int64_t id) { return entryPath(key) + "/" + std::to_string(id); }

std::string publicSitePath(std::string_view site) { return "/v1/public/site/" + text::pathEscape(site); }

std::string sitePath(std::string_view key) { return "/v1/site/" + text::pathEscape(key); }

}  // namespace dorivane::server
