// How an answer is judged and shown (Failed, Describe) and the form encoding
// of query sets (encodeQuery). Pure functions, safe from any thread.
#include <array>
#include <string_view>
#include <utility>

#include "client/client.h"
#include "json/encode.h"

namespace dorivane::client {
namespace {

// The UTF-8 forms of the Unicode white-space characters (Go's unicode.IsSpace).
// Trimming by matching these byte sequences at either end is the same as
// decoding runes there: each is a complete, valid sequence, and an invalid
// byte never matches, so trimming stops at it.
constexpr std::array<std::string_view, 25> kSpaces = {
    " ",
    "\t",
    "\n",
    "\v",
    "\f",
    "\r",
    "\xC2\x85",
    "\xC2\xA0",
    "\xE1\x9A\x80",
    "\xE2\x80\x80",
    "\xE2\x80\x81",
    "\xE2\x80\x82",
    "\xE2\x80\x83",
    "\xE2\x80\x84",
    "\xE2\x80\x85",
    "\xE2\x80\x86",
    "\xE2\x80\x87",
    "\xE2\x80\x88",
    "\xE2\x80\x89",
    "\xE2\x80\x8A",
    "\xE2\x80\xA8",
    "\xE2\x80\xA9",
    "\xE2\x80\xAF",
    "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::size_t spaceAtStart(std::string_view s) {
  for (std::string_view sp : kSpaces)
    if (s.starts_with(sp)) return sp.size();
  return 0;
}

std::size_t spaceAtEnd(std::string_view s) {
  for (std::string_view sp : kSpaces)
    if (s.ends_with(sp)) return sp.size();
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceAtStart(s)) s.remove_prefix(n);
  while (std::size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

bool Failed(const Response& r) { return r.Status < 200 || r.Status > 299; }

std::string Describe(const Response& r) {
  const std::string_view text = trimSpace(r.Body);
  std::string head = "HTTP " + std::to_string(r.Status);
  if (r.Status == 204 || text.empty()) return head;
  if (r.Status >= 200 && r.Status <= 299) return std::string(text);
  head += ": ";
  head += text;
  return head;
}

std::string Describe(Response&& r) {
  const std::string_view text = trimSpace(r.Body);
  if (r.Status == 204 || text.empty() || r.Status < 200 || r.Status > 299) return Describe(std::as_const(r));
  // The trimmed text is a part of the body: cut the body down to it in place.
  const std::size_t start = static_cast<std::size_t>(text.data() - r.Body.data());
  r.Body.resize(start + text.size());
  r.Body.erase(0, start);
  return std::move(r.Body);
}

std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [key, values] : q) {
    if (values.empty()) continue;
    const std::string k = json::formEscape(key);
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += json::formEscape(v);
    }
  }
  return out;
}

}  // namespace dorivane::client
