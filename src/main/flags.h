// The command-line switch parser. Its conventions are fixed, since scripts
// that start the program and the tests rely on them: a boolean switch is written
// -name, --name or -name=value (value one of 1 t T TRUE true True 0 f F FALSE
// false False); a separate word is never taken as a boolean switch's value,
// while a switch with a text value takes -name=value or the next word; parsing
// stops at the first word that is not a switch and after "--", and whatever
// is left over is ignored. The parser itself writes nothing: main reports
// its outcome.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace dorivane::cli {

struct Switches {
  bool allowDestructive = false;  // -allow-destructive
  bool version = false;           // -version
  std::string http;               // -http ADDR: serve over HTTP at host:port
  bool httpSet = false;           // -http was given (even with an empty value)
};

struct Parsed {
  enum Kind {
    Ok,     // switches holds the values
    Help,   // -h or -help: show the usage, exit 0
    Error,  // message holds the parser's message: show it and the usage, exit 2
  };
  Kind kind = Ok;
  Switches switches;
  std::string message;
};

// Parses the arguments after the program name.
Parsed parseSwitches(std::span<const std::string_view> args);

// "Usage of <program>:" and one entry per switch, in name order.
std::string usage(std::string_view program);

}  // namespace dorivane::cli
