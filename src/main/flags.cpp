// The switch parser, its usage text and the quoting of rejected values.
#include "main/flags.h"

#include <cstdint>
#include <optional>

namespace dorivane::cli {

namespace {

struct Switch {
  std::string_view name;
  std::string_view help;
  bool Switches::*field;
};

// In name order, the order of the usage text.
constexpr Switch kSwitches[] = {
    {"allow-destructive", "also expose delete_article and delete_media", &Switches::allowDestructive},
    {"version", "print the version and exit", &Switches::version},
};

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

// Decodes one UTF-8 sequence at the front of s. Returns the rune and its
// length, or length 0 when the bytes are not a valid, shortest encoding of a
// scalar value (surrogates and values above U+10FFFF are invalid).
std::pair<char32_t, std::size_t> decodeRune(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  std::size_t n;
  char32_t r, min;
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF)
    n = 2, r = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3, r = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4, r = c & 0x07, min = 0x10000;
  else
    return {0, 0};
  if (s.size() < n) return {0, 0};
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, n};
}

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// blank. This rejects controls, every other space character, the format
// characters, private use and noncharacters; code points not yet assigned
// are treated as printable.
bool isPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0xAD) return false;
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E || r == 0x110BD ||
      (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A) || (r >= 0xE0000 && r <= 0xE007F))
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;            // private use
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  return true;
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto [r, n] = decodeRune(s);
    if (n == 0) {  // a byte that is not valid UTF-8
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    std::string_view bytes = s.substr(0, n);
    s.remove_prefix(n);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out += bytes;
    } else if (r == '\a') {
      out += "\\a";
    } else if (r == '\b') {
      out += "\\b";
    } else if (r == '\f') {
      out += "\\f";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\v') {
      out += "\\v";
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      appendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
  }
  out += '"';
  return out;
}

Parsed parseSwitches(std::span<const std::string_view> args) {
  Parsed p;
  for (std::string_view arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;  // the first word that is not a switch
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the switches
      hyphens = 2;
    }
    std::string_view name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + std::string(arg));
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Switch* sw = nullptr;
    for (const auto& candidate : kSwitches)
      if (candidate.name == name) sw = &candidate;
    if (sw == nullptr) {
      if (name == "h" || name == "help") {
        p.kind = Parsed::Help;
        return p;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }
    bool on = true;
    if (value) {
      auto b = parseBool(*value);
      if (!b) return failure("invalid boolean value " + quote(*value) + " for -" + std::string(name) + ": parse error");
      on = *b;
    }
    p.switches.*(sw->field) = on;
  }
  return p;
}

std::string usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const auto& sw : kSwitches) {
    out += "  -";
    out += sw.name;
    out += "\n    \t";
    out += sw.help;
    out += '\n';
  }
  return out;
}

}  // namespace dorivane::cli
