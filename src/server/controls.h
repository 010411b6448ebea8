// The operator's choice of what New registers: the destructive switch and the
// two optional environment controls, DORIVANE_READ_ONLY (only the tools
// annotated read-only, and no prompt, since both prompts lead to writes) and
// DORIVANE_TOOLS (only the tools named). The choice is applied where the
// catalogue registers its rows, so capabilities, lists, discovery and the
// unknown-tool error of tools/call all follow from what was registered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server.h"
#include "support/error.h"

namespace dorivane::server {

struct Controls {
  bool allowDestructive = false;                  // -allow-destructive: also the five deleting tools
  bool readOnly = false;                          // only read-only tools; neither prompt
  std::optional<std::vector<std::string>> tools;  // only these names; none: every tool

  // Whether the catalogue row of this name and annotation set is registered
  // (the destructive switch is applied by the catalogue itself).
  bool admits(std::string_view name, const mcp::ToolAnnotations* annotations) const;
};

// Reads the controls from the switch and the two variables' values (nullopt
// when unset) and checks them against the catalogue. The error's message is
// the fatal start's text: it names the variable, the offending values and
// what would be accepted.
Result<Controls> readControls(bool allowDestructive, std::optional<std::string_view> readOnly,
                              std::optional<std::string_view> tools);

}  // namespace dorivane::server
