// The fatal log: the one line the program ever writes to standard error
// outside the switch parser's messages, followed by an immediate exit.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace dorivane::cli {

// "YYYY/MM/DD HH:MM:SS <message>\n" for the local time of `when`; no second
// line feed when the message already ends in one.
std::string fatalLine(std::string_view message, std::time_t when);

// Writes fatalLine for now to standard error and ends the process with status
// 1 at once: no destructors, no atexit handlers, no waiting for other threads.
[[noreturn]] void fatal(std::string_view message);

// Writes all of text to fd, retrying short writes; false on a write error.
bool writeAll(int fd, std::string_view text);

}  // namespace dorivane::cli
