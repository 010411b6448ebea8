// The JSON writer: string escaping in the two modes, shortest round-trip
// numbers, sorted output of parsed values and the streaming Writer.
//
// appendString is on the hot path (a tool result can hold an 8 MiB answer
// body). It writes through a pointer into output reserved per chunk of input
// and takes 32 bytes at a time with AVX2 (where the processor has it), else
// 16 with SSE2, or 16 with NEON on 64-bit ARM: a block's multi-byte sequences
// are checked together as bit masks, and only the bytes that change are
// handled one by one (escapeBlock, in escape_block.inc, written once for every
// width). Blocks with bytes outside valid UTF-8, the ends of chunks and builds
// for other processors go one character at a time, with a 256-entry class
// table.
#include "json/writer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>

#include "support/cpu.h"
#include "text/hex.h"
#include "text/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define DORIVANE_ESCAPE_NEON 1
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define DORIVANE_ESCAPE_AVX2 1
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

// The escape of each ASCII byte that has one, padded to eight bytes so that
// it is copied with one fixed-size move; len is the escape's real length.
struct AsciiEscape {
  char text[8];
  uint8_t len;
};

constexpr std::array<AsciiEscape, 128> makeAsciiEscapes() {
  std::array<AsciiEscape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    AsciiEscape& e = t[c];
    char shortForm = 0;
    switch (c) {
      case '"':
        shortForm = '"';
        break;
      case '\\':
        shortForm = '\\';
        break;
      case '\b':
        shortForm = 'b';
        break;
      case '\f':
        shortForm = 'f';
        break;
      case '\n':
        shortForm = 'n';
        break;
      case '\r':
        shortForm = 'r';
        break;
      case '\t':
        shortForm = 't';
        break;
      default:
        break;
    }
    e.text[0] = '\\';
    if (shortForm != 0) {
      e.text[1] = shortForm;
      e.len = 2;
    } else {
      e.text[1] = 'u';
      e.text[2] = '0';
      e.text[3] = '0';
      e.text[4] = text::kLowerHex[c >> 4];
      e.text[5] = text::kLowerHex[c & 0xF];
      e.len = 6;
    }
  }
  return t;
}
constexpr std::array<AsciiEscape, 128> kAsciiEscapes = makeAsciiEscapes();

// Input bytes escaped per output chunk. Every input byte becomes at most six
// output bytes (a control character as "\u00xx"), so a chunk's output fits in
// 6 * kChunk bytes reserved up front and is written through a plain pointer.
constexpr std::size_t kChunk = std::size_t{64} * 1024;

// Escapes the one character at p[i] (a byte that needs attention, or the lead
// of a multi-byte sequence, which may run up to n) to o; returns the index
// after it.
inline std::size_t escapeOne(const unsigned char* p, std::size_t i, std::size_t n, char*& o) {
  const unsigned char c = p[i];
  if (c < 0x80) {
    const AsciiEscape& e = kAsciiEscapes[c];
    std::memcpy(o, e.text, 8);
    o += e.len;
    return i + 1;
  }
  const std::size_t len = text::multiByteLength(p + i, n - i);
  if (len == 0) {
    // A byte outside valid UTF-8 is written as the escape of U+FFFD: the
    // output stays valid UTF-8, and clients and tests compare it byte for byte.
    std::memcpy(o, "\\ufffd", 6);
    o += 6;
    return i + 1;
  }
  if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
    // U+2028 and U+2029 are escaped in both modes: a reader that embeds the
    // text in a script takes them as line ends, and clients and tests compare
    // the escaped form byte for byte.
    std::memcpy(o, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
    o += 6;
    return i + 3;
  }
  for (std::size_t k = 0; k < len; ++k) o[k] = static_cast<char>(p[i + k]);
  o += len;
  return i + len;
}

// Escapes bytes from p[i] one character at a time, up to `stop` (a sequence
// that starts before it may run past it, up to n).
inline std::size_t escapeSlowly(const unsigned char* p, std::size_t i, std::size_t stop, std::size_t n, char*& o,
                                uint8_t attention) {
  while (i < stop) {
    if (!(kClasses[p[i]] & attention)) {
      *o++ = static_cast<char>(p[i++]);
      continue;
    }
    i = escapeOne(p, i, n, o);
  }
  return i;
}

#if defined(__SSE2__)
// Blocks of 16 bytes: SSE2, which every x86-64 processor has.
namespace sse2 {
using Vec = __m128i;
constexpr std::size_t kWidth = 16;
constexpr std::uint64_t kAll = 0xFFFF;
inline Vec load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(char* o, Vec v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v); }
inline Vec splat(int c) { return _mm_set1_epi8(static_cast<char>(c)); }
inline Vec eq(Vec a, Vec b) { return _mm_cmpeq_epi8(a, b); }
inline Vec lt(Vec a, Vec b) { return _mm_cmplt_epi8(a, b); }
inline Vec gt(Vec a, Vec b) { return _mm_cmpgt_epi8(a, b); }
inline Vec both(Vec a, Vec b) { return _mm_and_si128(a, b); }
inline Vec either(Vec a, Vec b) { return _mm_or_si128(a, b); }
inline std::uint64_t bits(Vec m) { return static_cast<std::uint32_t>(_mm_movemask_epi8(m)); }
#include "json/escape_block.inc"
}  // namespace sse2
#endif

#if defined(DORIVANE_ESCAPE_NEON)
// Blocks of 16 bytes: NEON, which every 64-bit ARM processor has. NEON has no
// instruction that gathers each byte's top bit into a mask; bits() weighs
// each byte's bit by its place and adds up each half.
namespace neon {
using Vec = uint8x16_t;
constexpr std::size_t kWidth = 16;
constexpr std::uint64_t kAll = 0xFFFF;
inline Vec load(const unsigned char* p) { return vld1q_u8(p); }
inline void store(char* o, Vec v) { vst1q_u8(reinterpret_cast<std::uint8_t*>(o), v); }
inline Vec splat(int c) { return vdupq_n_u8(static_cast<std::uint8_t>(c)); }
inline Vec eq(Vec a, Vec b) { return vceqq_u8(a, b); }
inline Vec lt(Vec a, Vec b) { return vcltq_s8(vreinterpretq_s8_u8(a), vreinterpretq_s8_u8(b)); }
inline Vec gt(Vec a, Vec b) { return vcgtq_s8(vreinterpretq_s8_u8(a), vreinterpretq_s8_u8(b)); }
inline Vec both(Vec a, Vec b) { return vandq_u8(a, b); }
inline Vec either(Vec a, Vec b) { return vorrq_u8(a, b); }
inline std::uint64_t bits(Vec m) {
  constexpr std::uint8_t kPlaces[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  // All bits set in the bytes whose top bit is set, then each byte's place.
  const Vec top = vreinterpretq_u8_s8(vshrq_n_s8(vreinterpretq_s8_u8(m), 7));
  const Vec placed = vandq_u8(top, vld1q_u8(kPlaces));
  return vaddv_u8(vget_low_u8(placed)) | static_cast<std::uint64_t>(vaddv_u8(vget_high_u8(placed))) << 8;
}
#include "json/escape_block.inc"
}  // namespace neon
#endif

#if defined(DORIVANE_ESCAPE_AVX2)
// Blocks of 32 bytes, on processors with AVX2 (chosen at run time): these
// functions alone are compiled for it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
using Vec = __m256i;
constexpr std::size_t kWidth = 32;
constexpr std::uint64_t kAll = 0xFFFFFFFF;
inline Vec load(const unsigned char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(char* o, Vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v); }
inline Vec splat(int c) { return _mm256_set1_epi8(static_cast<char>(c)); }
inline Vec eq(Vec a, Vec b) { return _mm256_cmpeq_epi8(a, b); }
inline Vec lt(Vec a, Vec b) { return _mm256_cmpgt_epi8(b, a); }
inline Vec gt(Vec a, Vec b) { return _mm256_cmpgt_epi8(a, b); }
inline Vec both(Vec a, Vec b) { return _mm256_and_si256(a, b); }
inline Vec either(Vec a, Vec b) { return _mm256_or_si256(a, b); }
inline std::uint64_t bits(Vec m) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(m)); }
#include "json/escape_block.inc"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Whether the 32-byte blocks are used: on from the start where the processor
// has AVX2; tests turn it off to check the 16-byte blocks too.
std::atomic<bool> wideBlocks{hasAvx2()};
#endif

// Escapes s[i, end) to o (a multi-byte sequence that starts before end may run
// past it, up to n) and returns the index after the last byte consumed,
// advancing o. o must have room for 6 * (end - i) + 35 bytes.
std::size_t escapeChunk(const unsigned char* p, std::size_t i, std::size_t end, std::size_t n, char*& o, bool html) {
  const uint8_t attention = html ? (kEscape | kHtml | kHigh) : (kEscape | kHigh);
#if defined(DORIVANE_ESCAPE_AVX2)
  if (wideBlocks.load(std::memory_order_relaxed)) i = avx2::escapeBlocks(p, i, end, n, o, html, attention);
#endif
#if defined(__SSE2__)
  i = sse2::escapeBlocks(p, i, end, n, o, html, attention);
#elif defined(DORIVANE_ESCAPE_NEON)
  i = neon::escapeBlocks(p, i, end, n, o, html, attention);
#endif
  return escapeSlowly(p, i, end, n, o, attention);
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
  // +3: a multi-byte sequence may end past the chunk; +32: block stores.
  constexpr std::size_t kSlack = 3 + 32;
  // Below this much text at its worst, the room left is not worth a round.
  constexpr std::size_t kMinFit = 64;
  while (i < n) {
    std::size_t span = std::min(n - i, kChunk);
    const std::size_t base = out.size();
    // Where the string has room already (reserved for the text to come), only
    // as much is taken as surely fits, so that it is not grown, and all it
    // holds copied, while that room lasts.
    if (const std::size_t room = out.capacity() - base; room >= kSlack + 6 * kMinFit)
      span = std::min(span, (room - kSlack) / 6);
    const std::size_t end = i + span;
    out.resize_and_overwrite(base + 6 * span + kSlack, [&](char* buf, std::size_t) {
      char* o = buf + base;
      i = escapeChunk(p, i, end, n, o, html);
      return static_cast<std::size_t>(o - buf);
    });
  }
}

bool detail::useWideBlocks(bool on) {
#if defined(DORIVANE_ESCAPE_AVX2)
  wideBlocks.store(on && hasAvx2(), std::memory_order_relaxed);
  return wideBlocks.load(std::memory_order_relaxed);
#else
  (void)on;
  return false;
#endif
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
  // and from 1e21 on, plain decimal otherwise: numbers sent back to the
  // instance and to the client are compared byte for byte, so the layout is
  // fixed.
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
