// The HTTP side of the sandbox: the httplib handlers that decode a request
// into a `sandbox::Request`, check the bearer key and hand the request to the
// store, and the multipart/form-data reader used for uploads.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <vector>

#include "store.h"

namespace sandbox {

// Installs the handlers on `srv`. Every path but /v1/public/... needs
// "Authorization: Bearer <key>". The store and the key must outlive `srv`.
void Install(httplib::Server& srv, Store& store, const std::string& key);

// Reads a multipart/form-data body (RFC 7578). The file name of a part is
// taken from filename*= (RFC 2231, percent-decoded) when present, else from
// filename= (bare or quoted); parameters may come in any order. Nullopt when
// the body does not follow the boundary of `content_type`.
std::optional<std::vector<Upload>> ParseMultipart(const std::string& content_type, const std::string& body);

// Splits a request target's path into percent-decoded segments ("/v1/a%2Fb/"
// gives "v1", "a/b", "").
std::vector<std::string> PathSegments(const std::string& target);

}  // namespace sandbox
