// Secrets the program is given at start: from their variable, from a file
// the variable NAME_FILE names, or from a systemd credential of the unit
// ($CREDENTIALS_DIRECTORY/<credential>), so that a key need not sit in a unit
// file or a process's environment.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace dorivane::cli {

// The secret of variable `name` (empty when none of the three is set). Its
// file's trailing line break is removed. Fails, for a fatal line, when both
// the variable and its file are set, and when the file cannot be read, is
// not a regular file, is readable by others or is larger than 64 KiB. The
// environment is read once, before any other thread starts.
Result<std::string> secret(std::string_view name, std::string_view credential);

}  // namespace dorivane::cli
