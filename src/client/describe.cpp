// How an answer is judged and shown: Failed, Describe, and DescribedBody,
// which builds the same text as the body arrives. The functions are pure and
// safe from any thread.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "client/client.h"

namespace dorivane::client {
namespace {

// The UTF-8 forms of the characters trimmed as white space: the six ASCII
// ones, U+0085, and the Unicode space, line and paragraph separators.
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

// The six ASCII spaces are the first six; every other one has only bytes
// outside ASCII, so an ASCII byte at either end settles the question at once.
constexpr std::size_t kAsciiSpaces = 6;
static_assert(kSpaces[kAsciiSpaces - 1] == "\r" && kSpaces[kAsciiSpaces].size() == 2);

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t spaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  if (static_cast<unsigned char>(s.front()) < 0x80) return isAsciiSpace(s.front()) ? 1 : 0;
  for (std::size_t i = kAsciiSpaces; i < kSpaces.size(); ++i)
    if (s.starts_with(kSpaces[i])) return kSpaces[i].size();
  return 0;
}

std::size_t spaceAtEnd(std::string_view s) {
  if (s.empty()) return 0;
  if (static_cast<unsigned char>(s.back()) < 0x80) return isAsciiSpace(s.back()) ? 1 : 0;
  for (std::size_t i = kAsciiSpaces; i < kSpaces.size(); ++i)
    if (s.ends_with(kSpaces[i])) return kSpaces[i].size();
  return 0;
}

// True when s is the start of one of the spaces, short of its end.
bool spacePrefix(std::string_view s) {
  for (std::string_view sp : kSpaces)
    if (s.size() < sp.size() && sp.starts_with(s)) return true;
  return false;
}

// Where a character cut off at the end of s starts: a byte that leads a
// multi-byte sequence among the last four; s.size() when there is none.
std::size_t cutPoint(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t k = 1; k <= 4 && k <= n; ++k) {
    const auto c = static_cast<unsigned char>(s[n - k]);
    if ((c & 0xC0) != 0x80) return c >= 0xC0 ? n - k : n;
  }
  return n;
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
  const auto start = static_cast<std::size_t>(text.data() - r.Body.data());
  r.Body.resize(start + text.size());
  r.Body.erase(0, start);
  return std::move(r.Body);
}

// DescribedBody keeps back what the next bytes may still change: white space
// at the start (trimmed if nothing else follows), white space at the end of
// what has come so far (trimmed if the body ends there), and a character cut
// off by the end of a piece. Everything before is handed on at once, and
// always ends where a character ends.
void DescribedBody::begin(int status, long long contentLength) {
  status_ = status;
  bodyBytes_ = 0;
  started_ = false;
  held_.clear();
  startText(contentLength > 0 ? static_cast<std::size_t>(std::min(contentLength, static_cast<long long>(kMaxBody)))
                              : 0);
}

void DescribedBody::take(std::string_view piece) {
  std::string_view body = piece.substr(0, cutPoint(piece));
  while (std::size_t n = spaceAtEnd(body)) body.remove_suffix(n);
  if (!body.empty()) text(body);
  held_.assign(piece.substr(body.size()));
}

void DescribedBody::write(std::string_view piece) {
  bodyBytes_ += piece.size();
  if (status_ == 204) return;  // described without its body
  if (!started_) {
    // Nothing held (the first piece, as a rule): the piece is looked at where
    // it lies; else the held white space and the piece are looked at joined.
    std::string joined;
    if (!held_.empty()) {
      joined = std::move(held_);
      joined.append(piece);
      piece = joined;
    }
    held_.clear();
    std::string_view t = piece;
    while (std::size_t n = spaceAtStart(t)) t.remove_prefix(n);
    if (t.empty() || spacePrefix(t)) {
      held_.assign(t);
      return;
    }
    started_ = true;
    if (status_ < 200 || status_ > 299) text("HTTP " + std::to_string(status_) + ": ");
    take(t);
    return;
  }
  // What is kept back meets the new bytes in a small joint piece; the rest of
  // the piece is handed on where it lies.
  std::size_t i = 0;
  while (!held_.empty() && i < piece.size()) {
    const std::size_t k = std::min(piece.size() - i, std::max<std::size_t>(8, held_.size()));
    std::string joint = std::move(held_);
    joint.append(piece.substr(i, k));
    held_.clear();
    take(joint);
    i += k;
  }
  if (i < piece.size()) take(piece.substr(i));
}

void DescribedBody::end() {
  const std::string head = "HTTP " + std::to_string(status_);
  if (status_ == 204 || (!started_ && trimSpace(held_).empty())) {
    text(head);
  } else {
    std::string_view rest = held_;
    if (!started_) {
      rest = trimSpace(rest);
      if (status_ < 200 || status_ > 299) text(head + ": ");
    }
    while (std::size_t n = spaceAtEnd(rest)) rest.remove_suffix(n);
    if (!rest.empty()) text(rest);
  }
  held_.clear();
  endText();
}

}  // namespace dorivane::client
