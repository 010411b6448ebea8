// Reading JSON values from the session's input and decoding JSON-RPC messages.
#include "mcp/reader.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "json/writer.h"
#include "support/errno_text.h"
#include "text/hex.h"
#include "text/quote.h"
#include "text/utf8.h"

namespace dorivane::mcp {

namespace {

constexpr std::size_t kChunk = std::size_t{256} * 1024;
// Above this size of a message the parser's working memory is given back.
constexpr std::size_t kKeepParserBytes = std::size_t{1024} * 1024;

// Bytes that the scanner has to look at outside and inside strings; until a
// value's first byte outside ASCII, those too (a value of ASCII bytes alone
// has nothing to repair).
constexpr std::array<bool, 256> makeTable(std::string_view stops, bool high) {
  std::array<bool, 256> t{};
  for (char c : stops) t[static_cast<unsigned char>(c)] = true;
  for (std::size_t b = 0x80; b < 256; ++b) t[b] = high;
  return t;
}
bool isHigh(char c) { return static_cast<unsigned char>(c) >= 0x80; }
constexpr auto kStructural = makeTable("\"{}[]", false);
constexpr auto kStringStop = makeTable("\"\\", false);
constexpr auto kStructuralOrHigh = makeTable("\"{}[]", true);
constexpr auto kStringStopOrHigh = makeTable("\"\\", true);

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = text::hexValue(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void fixText(boost::json::string& s) {
  if (!text::isValidUTF8(s)) s = text::toValidUTF8(s);
}

// Replaces bytes that are not valid UTF-8 in every string and member name.
// Recursion is bounded by the parser's nesting limit.
void fixUTF8(boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      fixText(v.get_string());
      break;
    case boost::json::kind::array:
      for (auto& e : v.get_array()) fixUTF8(e);
      break;
    case boost::json::kind::object: {
      auto& o = v.get_object();
      bool badKey = false;
      for (auto& kv : o) {
        fixUTF8(kv.value());
        if (!text::isValidUTF8(kv.key())) badKey = true;
      }
      if (badKey) {
        boost::json::object fixed(o.storage());
        fixed.reserve(o.size());
        for (auto& kv : o) fixed.insert_or_assign(text::toValidUTF8(kv.key()), std::move(kv.value()));
        o = std::move(fixed);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

FrameReader::FrameReader(int fd) : fd_(fd), buf_(std::make_unique_for_overwrite<char[]>(kChunk)) {
  parser_.keepIdTexts();
}

std::unexpected<Error> FrameReader::failWith(std::string message) {
  failed_ = Error(std::move(message));
  inValue_ = false;
  return std::unexpected(*failed_);
}

Result<FrameReader::Frame> FrameReader::next() {
  if (failed_) return std::unexpected(*failed_);
  for (;;) {
    if (!inValue_) {
      while (pos_ < end_ && isSpace(buf_[pos_])) ++pos_;
      if (pos_ == end_) {
        if (eof_) return Frame{Event::End, {}, {}};
        if (auto r = fill(); !r) return std::unexpected(r.error());
        if (needInput_) {
          needInput_ = false;
          return Frame{Event::NeedInput, {}, {}};
        }
        continue;
      }
      const char c = buf_[pos_];
      if (c != '{' && c != '[') {
        const auto u = static_cast<unsigned char>(c);
        if (std::strchr("\"-0123456789tfn", c) != nullptr)
          return failWith("invalid message: a JSON-RPC message must be a JSON object or array");
        std::string shown;
        if (u >= 0x20 && u < 0x7f) {
          shown = std::string(1, c);
        } else {
          shown = std::string("\\x") + text::kLowerHex[u >> 4] + text::kLowerHex[u & 15];
        }
        return failWith("invalid JSON input: invalid character '" + shown + "' looking for beginning of value");
      }
      inValue_ = true;
      valueBytes_ = 0;
      depth_ = 0;
      inString_ = false;
      high_ = false;
      parser_.reset(json::messageStorage());
    }

    const std::size_t from = pos_;
    std::size_t until = from;
    const Scan s = scan(until);
    valueBytes_ += until - from;
    if (valueBytes_ > kMaxMessageBytes)
      return failWith("inbound JSON-RPC frame exceeded the configured maximum line length");
    if (auto r = feed(from, until); !r) return std::unexpected(r.error());
    pos_ = until;
    if (s == Scan::Complete) return complete();
    if (eof_) return failWith("unexpected EOF inside a JSON-RPC message");
    if (auto r = fill(); !r) return std::unexpected(r.error());
    if (needInput_) {
      needInput_ = false;
      return Frame{Event::NeedInput, {}, {}};
    }
  }
}

FrameReader::Scan FrameReader::scan(std::size_t& until) {
  const char* b = buf_.get();
  std::size_t p = pos_;
  while (p < end_) {
    if (inString_) {
      const auto& stop = high_ ? kStringStop : kStringStopOrHigh;
      while (p < end_ && !stop[static_cast<unsigned char>(b[p])]) ++p;
      if (p == end_) break;
      if (isHigh(b[p])) {
        high_ = true;
        ++p;
        continue;
      }
      if (b[p] == '"') {
        inString_ = false;
        ++p;
        continue;
      }
      const std::size_t n = escape(p);
      if (n == 0) {  // the escape is cut off by the end of the buffer: decide once more is read
        until = p;
        return Scan::Incomplete;
      }
      p += n;
      continue;
    }
    const auto& stop = high_ ? kStructural : kStructuralOrHigh;
    while (p < end_ && !stop[static_cast<unsigned char>(b[p])]) ++p;
    if (p == end_) break;
    const char c = b[p++];
    if (isHigh(c)) {
      high_ = true;  // outside strings the parser refuses it
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (--depth_ == 0) {  // '}' or ']'; the value began with a bracket, so depth_ > 0 here
      until = p;
      return Scan::Complete;
    }
  }
  until = end_;
  return Scan::Incomplete;
}

std::size_t FrameReader::escape(std::size_t at) {
  const std::size_t avail = end_ - at;
  // At the end of input nothing more will come: pass the rest on, the parser
  // reports the incomplete text.
  auto need = [&](std::size_t n) { return avail < n; };
  auto more = [&]() -> std::size_t { return eof_ ? avail : 0; };
  char* q = buf_.get() + at;
  // Four hex digits over four in the text: no terminator belongs there.
  auto replace = [&] { std::memcpy(q + 2, "fffd", 4); };  // NOLINT(bugprone-not-null-terminated-result)

  if (need(2)) return more();
  if (q[1] != 'u') return 2;
  if (need(6)) return more();
  const int hi = hex4(q + 2);
  if (hi < 0) return 2;                // not an escape the parser accepts; it reports it
  if (hi >= 0xDC00 && hi <= 0xDFFF) {  // a low surrogate on its own
    replace();
    return 6;
  }
  if (hi < 0xD800 || hi > 0xDBFF) return 6;
  // A high surrogate counts only when a low one follows at once.
  if (need(7)) return more();
  if (q[6] != '\\') {
    replace();
    return 6;
  }
  if (need(8)) return more();
  if (q[7] != 'u') {
    replace();
    return 6;
  }
  if (need(12)) return more();
  const int lo = hex4(q + 8);
  if (lo >= 0xDC00 && lo <= 0xDFFF) return 12;
  replace();
  return 6;
}

Result<void> FrameReader::feed(std::size_t from, std::size_t to) {
  if (to == from) return {};
  boost::system::error_code ec;
  const std::size_t n = parser_.write_some(buf_.get() + from, to - from, ec);
  if (ec) {
    if (ec == boost::json::error::too_deep)
      return failWith("invalid JSON input: nesting exceeds the maximum depth of 1000");
    return failWith("invalid JSON input: " + ec.message());
  }
  if (n != to - from) return failWith("invalid trailing data at the end of stream");
  return {};
}

Result<FrameReader::Frame> FrameReader::complete() {
  boost::system::error_code ec;
  parser_.finish(ec);
  if (ec) return failWith("invalid JSON input: " + ec.message());
  boost::json::value v = parser_.release();
  json::IdTexts ids = parser_.takeIdTexts();
  // The parser keeps the buffer it gathered long strings in; after a large
  // message (an upload's base64 text) that would hold as much memory again
  // for the rest of the session.
  if (valueBytes_ > kKeepParserBytes) parser_.shrink();
  inValue_ = false;
  // Only a byte that has already been read is checked; one that comes later
  // is white space before the next value or the start of a bad one.
  if (pos_ < end_ && buf_[pos_] != '\n' && buf_[pos_] != '\r')
    return failWith("invalid trailing data at the end of stream");
  // Bytes outside UTF-8 can only be raw bytes outside ASCII: escapes always
  // make valid text (lone surrogates were rewritten).
  if (high_) fixUTF8(v);
  return Frame{Event::Value, std::move(v), std::move(ids)};
}

Result<void> FrameReader::fill() {
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  for (;;) {
    if (!readable_) {
      needInput_ = true;
      return {};
    }
    const ssize_t r = ::read(fd_, buf_.get() + end_, kChunk - end_);
    if (r < 0 && errno == EINTR) continue;
    readable_ = false;
    if (r > 0) {
      end_ += static_cast<std::size_t>(r);
    } else if (r == 0) {
      eof_ = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      needInput_ = true;
    } else {
      return failWith("read: " + errnoText(errno));
    }
    return {};
  }
}

namespace {

// The integer part (the fraction cut off) of a JSON number text, computed on
// the decimal text so that it is exact whatever a double would make of it:
// digits times ten to the power zeros, digits without leading or trailing
// zeros (empty for zero).
struct IntegerPart {
  bool negative = false;
  std::string digits;
  long long zeros = 0;
};

std::optional<IntegerPart> integerPart(std::string_view t) {
  IntegerPart r;
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') {
    r.negative = true;
    ++i;
  }
  std::string m;  // the significant digits, integer and fraction
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) m += t[i];
  auto point = static_cast<long long>(m.size());  // where the decimal point falls among them
  if (m.empty()) return std::nullopt;
  if (i < t.size() && t[i] == '.')
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) m += t[i];
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) minus = t[i++] == '-';
    long long e = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) e = std::min(e * 10 + (t[i] - '0'), 1'000'000'000LL);
    point += minus ? -e : e;
  }
  if (i != t.size()) return std::nullopt;  // not a number text
  std::size_t lead = 0;
  while (lead < m.size() && m[lead] == '0') ++lead;
  m.erase(0, lead);
  point -= static_cast<long long>(lead);
  if (m.empty() || point <= 0) return IntegerPart{};
  const auto kept = static_cast<std::size_t>(std::min<long long>(point, static_cast<long long>(m.size())));
  r.digits = m.substr(0, kept);
  r.zeros = point - static_cast<long long>(kept);
  while (!r.digits.empty() && r.digits.back() == '0') {
    r.digits.pop_back();
    ++r.zeros;
  }
  return r;
}

// The integer, when it is inside the int64 range.
std::optional<int64_t> asInt64(const IntegerPart& p) {
  if (p.digits.empty()) return 0;
  if (static_cast<long long>(p.digits.size()) + p.zeros > 19) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : p.digits) v = v * 10 + static_cast<unsigned>(c - '0');
  for (long long k = 0; k < p.zeros; ++k) v *= 10;
  const auto max = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  if (v > max + (p.negative ? 1 : 0)) return std::nullopt;
  return p.negative ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

// A number id from its JSON text.
RequestId numberId(std::string text) {
  RequestId id;
  const auto part = integerPart(text);
  if (!part) {  // not number text (never from the parser): the text alone names it
    id.value = std::move(text);
    return id;
  }
  if (auto n = asInt64(*part)) {
    id.value = std::to_string(*n);
    return id;
  }
  id.value = std::move(text);
  id.exact = (part->negative ? "-" : "") + part->digits + "e" + std::to_string(part->zeros);
  return id;
}

}  // namespace

bool makeId(const boost::json::value& raw, const std::string* sourceText, RequestId& id) {
  switch (raw.kind()) {
    case boost::json::kind::int64:
      id = RequestId{false, std::to_string(raw.get_int64()), {}};
      return true;
    case boost::json::kind::uint64:  // beyond int64 (smaller ones are int64): its digits are its text
      id = numberId(std::to_string(raw.get_uint64()));
      return true;
    case boost::json::kind::double_: {
      if (sourceText != nullptr) {
        id = numberId(*sourceText);
        return true;
      }
      std::string text;  // without its source: the double's shortest text
      json::appendNumber(text, raw.get_double());
      id = numberId(std::move(text));
      return true;
    }
    case boost::json::kind::string:
      id = RequestId{true, std::string(raw.get_string()), {}};
      return true;
    default:
      return false;
  }
}

std::string RequestId::key() const {
  // Built in two steps: "lit" + string trips a false -Wrestrict in GCC 12 at -O2.
  std::string k(1, isText ? 's' : 'n');
  k += exact.empty() ? value : exact;
  return k;
}

void RequestId::appendJSON(std::string& out) const {
  if (isText)
    json::appendString(out, value, json::Escape::Plain);
  else
    out += value;
}

Result<Decoded> decodeMessage(boost::json::value v, const json::IdTexts* ids, std::size_t place) {
  auto textOf = [&](const std::map<std::size_t, std::string>* texts) -> const std::string* {
    if (texts == nullptr) return nullptr;
    auto it = texts->find(place);
    return it == texts->end() ? nullptr : &it->second;
  };
  if (!v.is_object())
    return fail("invalid message: a JSON-RPC message must be a JSON object, not " + std::string(json::kindName(v)));
  auto& o = v.get_object();

  std::string tag;
  if (const auto* t = o.if_contains("jsonrpc")) {
    if (t->is_string())
      tag = t->get_string();
    else
      tag = boost::json::serialize(*t);
  }
  if (tag != "2.0") return fail("invalid message version tag " + text::quote(tag) + "; expected " + text::quote("2.0"));

  Decoded d;
  if (const auto* raw = o.if_contains("id"); raw && !raw->is_null()) {
    if (!makeId(*raw, textOf(ids ? &ids->id : nullptr), d.message.id))
      return fail("parse error: invalid id type " + std::string(json::kindName(*raw)));
    d.message.hasId = true;
  }

  if (const auto* m = o.if_contains("method"); m && !m->is_null()) {
    if (!m->is_string())
      return fail("invalid message: \"method\" must be a string, not " + std::string(json::kindName(*m)));
    d.message.method = m->get_string();
  }
  if (d.message.method.empty()) {
    // A response to a request of ours; there are none, so it is dropped.
    if (!d.message.hasId) return fail("invalid request");
    d.isResponse = true;
    return d;
  }

  if (auto* p = o.if_contains("params")) {
    d.message.hasParams = true;
    // Made from it, not assigned: the value keeps the message's storage
    // rather than being copied into the default one.
    std::destroy_at(&d.message.params);
    std::construct_at(&d.message.params, std::move(*p));
  }
  if (d.message.method == "notifications/cancelled" && d.message.params.is_object()) {
    if (const auto* raw = d.message.params.get_object().if_contains("requestId")) {
      RequestId named;
      if (makeId(*raw, textOf(ids ? &ids->requestId : nullptr), named)) d.cancels = std::move(named);
    }
  }
  return d;
}

}  // namespace dorivane::mcp
