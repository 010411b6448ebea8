// The switch parser and its usage text.
#include "main/flags.h"

#include "text/quote.h"

#include <cstdint>
#include <optional>

namespace dorivane::cli {

namespace {

// Turns command-line words into switch settings and builds the usage text, both from one table, so
// a new row there is both parsed and listed. Each row points at the member it sets, and a non-null
// text pointer marks a switch that takes a value. Parsing goes left to right and stops at the
// first error, help request or word that is not a switch.
struct Switch {
  std::string_view name;
  std::string_view help;
  bool Switches::*field;                  // the boolean, or the "given" mark of a text switch
  std::string Switches::*text = nullptr;  // the value of a text switch
  std::string_view valueName = {};        // shown after the name in the usage text
};

// In name order, the order of the usage text.
constexpr Switch kSwitches[] = {
    {"allow-destructive", "also expose delete_article and delete_media", &Switches::allowDestructive},
    {"http",
     "serve MCP over Streamable HTTP at ADDR (host:port, port 0 picks a free one) instead of standard input and output",
     &Switches::httpSet, &Switches::http, "ADDR"},
    {"version", "print the version and exit", &Switches::version},
};

// Only these exact spellings count; "yes" or "tRUE" gives nullopt, which the caller reports as an
// error instead of reading it as false.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

Parsed failure(std::string message) {
  Parsed p;
  p.kind = Parsed::Error;
  p.message = std::move(message);
  return p;
}

}  // namespace

Parsed parseSwitches(std::span<const std::string_view> args) {
  Parsed p;
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string_view arg = args[at];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first word that is not a switch
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the switches
      hyphens = 2;
    }
    std::string_view name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + std::string(arg));
    std::optional<std::string_view> value;
    // Splits at the first '=', so "-http=a=b" has the value "a=b", and "-http=" has an empty value
    // that still counts as given.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Switch* sw = nullptr;
    for (const auto& candidate : kSwitches)
      if (candidate.name == name) sw = &candidate;
    if (sw == nullptr) {
      // Reached only when the table has no such name, so a row called "help" would take
      // precedence.
      if (name == "h" || name == "help") {
        p.kind = Parsed::Help;
        return p;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (sw->text != nullptr) {
      if (!value) {
        if (at + 1 >= args.size()) return failure("flag needs an argument: -" + std::string(name));
        // Takes the next word whatever it looks like: "-http -version" sets http to "-version".
        value = args[++at];
      }
      p.switches.*(sw->text) = std::string(*value);
      p.switches.*(sw->field) = true;
      continue;
    }
    // A boolean takes a value only after '=': in "-version false" the switch is on and "false"
    // ends the parsing.
    bool on = true;
    if (value) {
      auto b = parseBool(*value);
      if (!b)
        return failure("invalid boolean value " + text::quote(*value) + " for -" + std::string(name) + ": parse error");
      on = *b;
    }
    // A repeated switch overwrites the earlier setting, so the last one wins.
    p.switches.*(sw->field) = on;
  }
  return p;
}

std::string usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const auto& sw : kSwitches) {
    out += "  -";
    out += sw.name;
    // Boolean rows leave valueName empty: "-version" stands alone, while "-http ADDR" shows its
    // value.
    if (!sw.valueName.empty()) {
      out += ' ';
      out += sw.valueName;
    }
    out += "\n    \t";
    out += sw.help;
    out += '\n';
  }
  return out;
}

}  // namespace dorivane::cli
