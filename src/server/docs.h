// The documentation resource: the instance's full documentation text, fetched
// anew from "/llms-full.txt" on every read and handed over unchanged. Nothing
// is cached.
#pragma once

#include <memory>

#include "mcp/server.h"
#include "server/server.h"

namespace dorivane::server {

inline constexpr std::string_view kDocsURI = "dorivane://docs/llms-full.txt";

// The resource record, whose read handler is s->readDocs. s is kept alive by
// the record.
mcp::Resource docsResource(std::shared_ptr<const server> s);

}  // namespace dorivane::server
