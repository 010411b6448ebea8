// Reading and checking the operator controls.
#include "server/controls.h"

#include <algorithm>
#include <set>

#include "server/catalogue.h"
#include "text/quote.h"

namespace dorivane::server {

namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  // A blank string has no first character to start from, so it yields an empty view, which
  // checkTools takes as "no tools".
  if (first == std::string_view::npos) return {};
  // The result is a view into s, not a copy. For "  abcd " first is 2 and the last non-blank is at
  // 5, so the length is 5 - 2 + 1 = 4.
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Only a is folded, and only for A to Z, so the second argument must already be lower case: "TRUE"
// equals "true", but a capital in the second argument would never match.
bool equalsFolded(std::string_view a, std::string_view lower) {
  return std::ranges::equal(a, lower, [](char x, char y) { return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y; });
}

// One row of the catalogue as the checks see it.
struct Row {
  std::string name;
  bool readOnly = false;
  bool deleting = false;  // registered only with -allow-destructive
};

// The catalogue in registration order, read from a registration of every row
// (the handlers are never run).
std::vector<Row> catalogueRows() {
  // A row counts as deleting when it is in the first registration, made with the destructive
  // switch on, but missing from the second, made with default controls. This way no separate list
  // of deleting tools has to be kept in step with the catalogue.
  mcp::Server all({"", ""}, ""), plain({"", ""}, "");
  Controls everything;
  everything.allowDestructive = true;
  registerTools(all, nullptr, everything);
  registerTools(plain, nullptr, Controls{});
  std::vector<Row> rows;
  for (const auto& t : all.tools())
    rows.push_back({t.name, t.annotations && t.annotations->readOnlyHint, plain.findTool(t.name) == nullptr});
  return rows;
}

Result<std::vector<std::string>> checkTools(std::string_view list, const Controls& c) {
  std::vector<std::string> names;
  if (trim(list).empty()) return names;  // set but blank: no tools
  for (std::size_t start = 0;;) {
    const auto comma = list.find(',', start);
    // In the last round comma is npos, which as a count takes the rest of the list. An empty entry
    // is kept and looked up like the others: "a,,b" gives "a", "" and "b".
    names.emplace_back(trim(list.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }

  const std::vector<Row> rows = catalogueRows();
  std::string offending, valid;
  // Reports a repeated bad name once. The views point into names, which therefore must not change
  // during the loop.
  std::set<std::string_view> told;
  for (const auto& name : names) {
    const auto row = std::ranges::find(rows, name, &Row::name);
    std::string_view why;
    if (row == rows.end())
      why = "no such tool";
    else if (row->deleting && !c.allowDestructive)
      why = "a deleting tool: needs -allow-destructive";
    else if (!row->readOnly && c.readOnly)
      why = "not read-only, and DORIVANE_READ_ONLY is on";
    if (why.empty() || !told.insert(name).second) continue;
    if (!offending.empty()) offending += ", ";
    offending += text::quote(name) + " (" + std::string(why) + ")";
  }
  if (offending.empty()) return names;
  // The same two conditions as in the loop above, so that the message never suggests a name that
  // would be refused; keep both in step.
  for (const auto& row : rows) {
    if ((row.deleting && !c.allowDestructive) || (!row.readOnly && c.readOnly)) continue;
    if (!valid.empty()) valid += ", ";
    valid += row.name;
  }
  return fail("DORIVANE_TOOLS names tools this server cannot offer: " + offending + "; valid names: " + valid);
}

}  // namespace

// A row without annotations counts as not read-only. An unset list admits every name, whereas a
// set but empty one admits none.
bool Controls::admits(std::string_view name, const mcp::ToolAnnotations* annotations) const {
  if (readOnly && (annotations == nullptr || !annotations->readOnlyHint)) return false;
  return !tools || std::ranges::find(*tools, name) != tools->end();
}

// The order matters: both switches must be final before checkTools runs, because it judges each
// name by them. The first failure ends the reading, so one error is reported at a time.
Result<Controls> readControls(bool allowDestructive, std::optional<std::string_view> readOnly,
                              std::optional<std::string_view> tools) {
  Controls c;
  c.allowDestructive = allowDestructive;
  if (readOnly) {
    if (*readOnly == "1" || equalsFolded(*readOnly, "true"))
      c.readOnly = true;
    else if (!(readOnly->empty() || *readOnly == "0" || equalsFolded(*readOnly, "false")))
      return fail("DORIVANE_READ_ONLY must be 1 or true (read-only) or 0, false or empty (off), in any case; not " +
                  text::quote(*readOnly));
  }
  if (c.readOnly && c.allowDestructive)
    return fail(
        "DORIVANE_READ_ONLY and -allow-destructive contradict each other: a read-only server offers no "
        "deleting tools");
  if (tools) {
    auto names = checkTools(*tools, c);
    if (!names) return std::unexpected(std::move(names.error()));
    c.tools = std::move(*names);
  }
  return c;
}

}  // namespace dorivane::server
