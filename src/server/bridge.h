// The small layer every tool handler shares between its input record and the
// request it sends: filling the query set and the body only with what the
// caller gave, telling a key sent as null from a key left out, and building
// the API paths with their path-segment escaping.
//
// All of these are pure functions of their arguments; they are safe to call
// from any number of handlers at once.
#pragma once

#include <boost/json/array.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "mcp/server.h"
#include "server/server.h"

namespace dorivane::server {

// Sets key to value when the value has at least one byte (" " is sent).
void textQuery(client::Query& q, std::string_view key, std::string_view value);
// Sets key to the decimal number when it is above zero.
void intQuery(client::Query& q, std::string_view key, int64_t n);

// Puts key with the value when the optional argument was given (present and
// not null); a given "", 0 or false is put too. Integers are stored as int64
// so that they are written as integers.
void setIfGiven(Body& body, std::string_view key, const std::optional<std::string>& v);
void setIfGiven(Body& body, std::string_view key, const std::optional<int64_t>& v);
void setIfGiven(Body& body, std::string_view key, const std::optional<bool>& v);

// A given list as a JSON array, in the given order (integers as int64).
boost::json::array jsonArray(const std::vector<int64_t>& list);
boost::json::array jsonArray(const std::vector<std::string>& list);
boost::json::array jsonArray(const std::vector<mcp::Object>& list);

// Whether the raw "arguments" of the call hold the key (exact, case-sensitive;
// a null value counts as present). Absent, null or non-object arguments hold
// no key.
bool hasArgument(const mcp::CallContext& ctx, std::string_view key);

// "/v1/article/<id>"
std::string articlePath(int64_t id);
// "/v1/story/<id>"
std::string storyPath(int64_t id);
// "/v1/content-type/<escaped key>"
std::string contentTypePath(std::string_view key);
// contentTypePath(key) + "/entry"
std::string entryPath(std::string_view key);
// entryPath(key) + "/<id>"
std::string entryItemPath(std::string_view key, int64_t id);
// "/v1/public/site/<escaped site>"
std::string publicSitePath(std::string_view site);
// "/v1/site/<escaped key>" (the site paths have no named builder of their own).
std::string sitePath(std::string_view key);

}  // namespace dorivane::server
