// The JSON writer: string escaping in the two modes, shortest round-trip
// numbers, sorted output of parsed values and the streaming Writer.
//
// appendString is on the hot path (a tool result can hold an 8 MiB answer
// body). It writes through a pointer into output reserved per chunk of input,
// moves bytes that need no attention 16 at a time with SSE2 (one byte at a
// time with a 256-entry class table elsewhere and at the ends of chunks) and
// stops only where something has to change or where a non-ASCII sequence has
// to be checked.
#include "json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dorivane::json {
namespace {

// Byte classes for string escaping.
enum : uint8_t {
  kSafe = 0,
  kEscape = 1,  // '"', '\\' and control characters: escaped in both modes
  kHtml = 2,    // '<', '>', '&': escaped in HtmlSafe mode only
  kHigh = 4,    // 0x80..0xFF: part of a multi-byte sequence, to be checked
};

constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  t['<'] = kHtml;
  t['>'] = kHtml;
  t['&'] = kHtml;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = makeClasses();

constexpr char kHex[] = "0123456789abcdef";

// The second character of the short escapes; 0 where "\u00xx" is written.
constexpr std::array<char, 128> makeShortEscapes() {
  std::array<char, 128> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}
constexpr std::array<char, 128> kShortEscapes = makeShortEscapes();

// Input bytes escaped per output chunk. Every input byte becomes at most six
// output bytes (a control character as "\u00xx"), so a chunk's output fits in
// 6 * kChunk bytes reserved up front and is written through a plain pointer.
constexpr std::size_t kChunk = 64 * 1024;

#if defined(__SSE2__)
// Bit k set when byte k of v needs attention: controls, '"', '\\', every
// byte >= 0x80 and, in HtmlSafe mode, '<', '>', '&'.
inline unsigned specialMask(__m128i v, bool html) {
  // Signed compare: bytes 0x80..0xFF are negative, so they count as below 0x20.
  __m128i m = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  if (html) {
    m = _mm_or_si128(
        m, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// Escapes s[i, end) to o (a multi-byte sequence that starts before end may run
// past it) and returns the index after the last byte consumed, advancing o.
// o must have room for 6 * (end - i) + 16 bytes: with SSE2 every block of 16
// input bytes is stored whole before the first byte needing attention is
// found, and what follows that byte is overwritten afterwards.
std::size_t escapeChunk(const unsigned char* p, std::size_t i, std::size_t end, std::size_t n, char*& o, bool html) {
  const uint8_t stop = html ? (kEscape | kHtml | kHigh) : (kEscape | kHigh);
  while (i < end) {
#if defined(__SSE2__)
    if (i + 16 <= end) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      const unsigned mask = specialMask(v, html);
      if (mask == 0) {
        i += 16;
        o += 16;
        continue;
      }
      const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
      i += k;
      o += k;
    } else if (!(kClasses[p[i]] & stop)) {
      *o++ = static_cast<char>(p[i++]);
      continue;
    }
#else
    if (!(kClasses[p[i]] & stop)) {
      *o++ = static_cast<char>(p[i++]);
      continue;
    }
#endif
    // p[i] needs attention.
    const unsigned char c = p[i];
    if (c < 0x80) {
      o[0] = '\\';
      if (const char e = kShortEscapes[c]; e != 0) {
        o[1] = e;
        o += 2;
      } else {
        o[1] = 'u';
        o[2] = '0';
        o[3] = '0';
        o[4] = kHex[c >> 4];
        o[5] = kHex[c & 0xF];
        o += 6;
      }
      ++i;
      continue;
    }
    const std::size_t len = detail::multiByteLength(p + i, n - i);
    if (len == 0) {
      // A byte outside valid UTF-8 is written as the escape of U+FFFD, as the
      // classic encoder does.
      std::memcpy(o, "\\ufffd", 6);
      o += 6;
      ++i;
    } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript: always escaped.
      std::memcpy(o, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      o += 6;
      i += 3;
    } else {
      for (std::size_t k = 0; k < len; ++k) o[k] = static_cast<char>(p[i + k]);
      o += len;
      i += len;
    }
  }
  return i;
}

void appendValue(std::string& out, const boost::json::value& v, Escape mode) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("null", 4);
      return;
    case boost::json::kind::bool_:
      if (v.get_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case boost::json::kind::int64:
      appendInt(out, v.get_int64());
      return;
    case boost::json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      return;
    }
    case boost::json::kind::double_:
      appendNumber(out, v.get_double());
      return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      appendString(out, std::string_view(s.data(), s.size()), mode);
      return;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, e, mode);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      // string_view compares through char_traits<char>, which orders bytes as
      // unsigned char: plain byte order.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key().data(), a->key().size()) < std::string_view(b->key().data(), b->key().size());
      });
      out.push_back('{');
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, std::string_view(kv->key().data(), kv->key().size()), mode);
        out.push_back(':');
        appendValue(out, kv->value(), mode);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void appendEscaped(std::string& out, std::string_view s, Escape mode) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const bool html = mode == Escape::HtmlSafe;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t end = std::min(n, i + kChunk);
    const std::size_t base = out.size();
    // +3: a multi-byte sequence may end past the chunk; +16: block stores.
    out.resize_and_overwrite(base + 6 * (end - i) + 3 + 16, [&](char* buf, std::size_t) {
      char* o = buf + base;
      i = escapeChunk(p, i, end, n, o, html);
      return static_cast<std::size_t>(o - buf);
    });
  }
}

void appendString(std::string& out, std::string_view s, Escape mode) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s, mode);
  out.push_back('"');
}

void appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  // The shortest round-trip digits come from to_chars in scientific form
  // ("-d.ddde+XX"); the layout is then chosen here: exponent form below 1e-6
  // and from 1e21 on, plain decimal otherwise, exactly as the classic JSON
  // encoders write doubles.
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  std::size_t nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end) {  // "e+XX" / "e-XX"
    ++p;
    const bool neg = *p == '-';
    ++p;
    std::from_chars(p, end, exp);
    if (neg) exp = -exp;
  }
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    // Negative exponents without padding ("1e-7"); positive ones are at
    // least 21 here, so never padded either.
    out.push_back(exp < 0 ? '-' : '+');
    char eb[8];
    const auto er = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
    out.append(eb, er.ptr);
    return;
  }
  if (exp >= 0) {
    // Integer part: the first exp+1 digits, padded with zeros.
    const auto intDigits = static_cast<std::size_t>(exp) + 1;
    if (nd <= intDigits) {
      out.append(digits, nd);
      out.append(intDigits - nd, '0');
    } else {
      out.append(digits, intDigits);
      out.push_back('.');
      out.append(digits + intDigits, nd - intDigits);
    }
    return;
  }
  out.append("0.", 2);
  out.append(static_cast<std::size_t>(-exp - 1), '0');
  out.append(digits, nd);
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendSorted(std::string& out, const boost::json::value& v, Escape mode) { appendValue(out, v, mode); }

// --- Writer ---------------------------------------------------------------

void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

Writer& Writer::beginObject() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::endObject() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
  afterKey_ = false;
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::endArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  afterKey_ = false;
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  appendString(out_, k, mode_);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  appendString(out_, s, mode_);
  return *this;
}

Writer& Writer::integer(int64_t v) {
  separate();
  appendInt(out_, v);
  return *this;
}

Writer& Writer::number(double v) {
  separate();
  appendNumber(out_, v);
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  if (b) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
  return *this;
}

Writer& Writer::null() {
  separate();
  out_.append("null", 4);
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
  return *this;
}

Writer& Writer::value(const boost::json::value& v) {
  separate();
  appendSorted(out_, v, mode_);
  return *this;
}

}  // namespace dorivane::json
