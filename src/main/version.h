// The program's version text: the -version answer and the server version
// announced to MCP clients. Defined here once.
#pragma once

#include <string_view>

namespace dorivane {

inline constexpr std::string_view kVersion = "v3.10.4-beta";

}  // namespace dorivane
