// Reading JSON text into Boost.JSON values.
//
// Boost.JSON's own parser front end is used with a handler of ours instead of
// boost::json::parser, for three reasons:
//   - Boost 1.81 converts decimal text to double with up to one unit of error
//     in the last place; a number given by a client must come out unchanged
//     when it is written again, so fractional and exponent numbers are
//     converted again here with std::from_chars, which rounds correctly;
//   - bytes that are not valid UTF-8 are read as U+FFFD, in strings and in
//     member names, before the object is built, so that two names that only
//     differ in invalid bytes are duplicates (the last one wins, as for every
//     duplicate: Boost keeps the last member of equal names);
//   - the error message can name the offset and the byte where reading failed.
//
// Boost 1.81 also refuses \u escapes of lone UTF-16 surrogates ("\ud800"),
// which are valid JSON; such an escape is rewritten to "\ufffd" (same length,
// so offsets in messages stay right) before the text is parsed, so that it
// reads as U+FFFD, the same as a byte outside UTF-8: what the client gets back
// is one replacement character either way.
//
// Nesting is limited to kMaxDepth; Boost's parser recurses once per level and
// stops at the limit, so deeper input fails cleanly without exhausting the
// stack. Nothing here throws past parse(): allocation failures become errors.
#include "json/parse.h"

#include <atomic>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "text/hex.h"
#include "text/utf8.h"

namespace dorivane::json {
namespace {

struct Handler {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  boost::json::value_stack st;
  bool repair = false;  // the input holds invalid UTF-8: check every string
  std::string text;     // parts of the current string or key while repairing
  std::string number;   // parts of the current number's text

  // Where each value stands, followed only while id texts are kept.
  IdTexts* ids = nullptr;
  enum class Place { Other, Id, Params, RequestId };
  struct Level {
    bool object;
    std::size_t count = 0;       // arrays: the values done so far
    Place place = Place::Other;  // objects: what the current member is
  };
  // Ids stand at most three levels deep (a batch, a message, its params):
  // deeper levels are only counted.
  static constexpr std::size_t kIdLevels = 3;
  std::vector<Level> levels;
  std::size_t deeper = 0;  // open levels below the ones followed
  std::string key;         // the current member name, up to a few bytes: ids only compare short names
  bool keyCut = false;

  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;

  // ---- id texts ----

  // The level of a message's members, and the message's place in a batch.
  bool messageLevel(std::size_t at, std::size_t& place) const {
    if (at == 0 && levels[0].object) {
      place = 0;
      return true;
    }
    if (at == 1 && !levels[0].object && levels[1].object) {
      place = levels[0].count;
      return true;
    }
    return false;
  }
  void keyPart(sv s) {
    if (ids == nullptr || keyCut || deeper > 0) return;
    if (key.size() + s.size() > 16)
      keyCut = true;
    else
      key.append(s.data(), s.size());
  }
  void keyDone(sv s) {
    if (ids == nullptr || deeper > 0 || levels.empty()) return;
    keyPart(s);
    const std::string_view name = keyCut ? std::string_view() : std::string_view(key);
    const std::size_t at = levels.size() - 1;
    Place p = Place::Other;
    std::size_t message = 0;
    if (messageLevel(at, message)) {
      if (name == "id") {
        p = Place::Id;
      } else if (name == "params") {
        p = Place::Params;
        ids->requestId.erase(message);  // the last params member is the one that counts
      }
    } else if (at > 0 && levels[at - 1].place == Place::Params && messageLevel(at - 1, message) &&
               name == "requestId") {
      p = Place::RequestId;
    }
    levels[at].place = p;
    key.clear();
    keyCut = false;
  }
  // A value (a number's text, or nothing for any other value) at the current
  // place.
  void valueAt(const std::string* numberText) {
    if (ids == nullptr || deeper > 0 || levels.empty() || !levels.back().object) return;
    const std::size_t at = levels.size() - 1;
    std::size_t message = 0;
    std::map<std::size_t, std::string>* texts = nullptr;
    if (levels[at].place == Place::Id && messageLevel(at, message)) texts = &ids->id;
    if (levels[at].place == Place::RequestId) {
      texts = &ids->requestId;
      messageLevel(at - 1, message);
    }
    if (texts == nullptr) return;
    if (numberText)
      (*texts)[message] = *numberText;
    else
      texts->erase(message);
  }
  void valueDone() {
    if (ids != nullptr && deeper == 0 && !levels.empty() && !levels.back().object) ++levels.back().count;
  }
  void begin(bool object) {
    if (ids == nullptr) return;
    if (deeper > 0) {
      ++deeper;
      return;
    }
    valueAt(nullptr);  // a container where an id would stand
    if (levels.size() == kIdLevels)
      ++deeper;
    else
      levels.push_back({object});
  }
  void end() {
    if (ids == nullptr) return;
    if (deeper > 0)
      --deeper;
    else
      levels.pop_back();
    valueDone();
  }
  void scalar(const std::string* numberText = nullptr) {
    valueAt(numberText);
    valueDone();
  }

  // ---- parser events ----

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) {
    begin(true);
    return true;
  }
  bool on_object_end(std::size_t n, ec_t&) {
    st.push_object(n);
    end();
    return true;
  }
  bool on_array_begin(ec_t&) {
    begin(false);
    return true;
  }
  bool on_array_end(std::size_t n, ec_t&) {
    st.push_array(n);
    end();
    return true;
  }
  // Strings and member names alike: in pieces straight onto the value stack,
  // or, when the input holds invalid UTF-8, gathered and repaired first.
  bool part(sv s) {
    if (repair)
      text.append(s.data(), s.size());
    else
      st.push_chars(s);
    return true;
  }
  template <class Push>
  bool whole(sv s, Push push) {
    if (!repair) {
      push(s);
      return true;
    }
    text.append(s.data(), s.size());
    const std::string fixed = text::toValidUTF8(text);
    text.clear();
    push(sv(fixed.data(), fixed.size()));
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    keyPart(s);
    return part(s);
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    keyDone(s);
    return whole(s, [&](sv k) { st.push_key(k); });
  }
  bool on_string_part(sv s, std::size_t, ec_t&) { return part(s); }
  bool on_string(sv s, std::size_t, ec_t&) {
    scalar();
    return whole(s, [&](sv v) { st.push_string(v); });
  }
  bool on_number_part(sv s, ec_t&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, sv, ec_t&) {
    number.clear();
    st.push_int64(i);
    scalar();
    return true;
  }
  bool on_uint64(uint64_t u, sv, ec_t&) {
    number.clear();
    st.push_uint64(u);
    scalar();
    return true;
  }
  bool on_double(double d, sv s, ec_t&) {
    number.append(s.data(), s.size());
    st.push_double(exactDouble(number, d));
    scalar(&number);
    number.clear();
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    st.push_bool(b);
    scalar();
    return true;
  }
  bool on_null(ec_t&) {
    st.push_null();
    scalar();
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }

  // The correctly rounded double of a JSON number text; approx is Boost's
  // conversion, used only to tell overflow (±inf) from underflow (±0).
  static double exactDouble(const std::string& s, double approx) {
    double d = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (r.ec == std::errc()) return d;
    if (r.ec == std::errc::result_out_of_range) {
      return std::fabs(approx) > 1 ? std::copysign(HUGE_VAL, approx) : std::copysign(0.0, approx);
    }
    return approx;
  }
};

// The code unit of the escape "\uXXXX" at s[i] (s[i] == '\\'), or -1.
int escapeUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int u = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = text::hexValue(s[k]);
    if (h < 0) return -1;
    u = u * 16 + h;
  }
  return u;
}

// A copy of text with every \u escape of a lone surrogate replaced by
// "\ufffd", or nothing when there is none.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  std::size_t i = 0;
  while (true) {
    const void* hit = i < text.size() ? std::memchr(text.data() + i, '\\', text.size() - i) : nullptr;
    if (hit == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    const int u = escapeUnit(text, i);
    if (u < 0xD800 || u > 0xDFFF) {
      i += 2;  // any other escape (or a broken one, which the parser reports)
      continue;
    }
    if (u <= 0xDBFF) {
      const int low = escapeUnit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;  // a valid pair
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(i, 6, "\\ufffd");
    i += 6;
  }
  return out;
}

std::string quoteByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  return std::string("'\\x") + text::kLowerHex[c >> 4] + text::kLowerHex[c & 0xF] + "'";
}

std::string describe(const boost::json::error_code& ec, std::string_view text, std::size_t at) {
  namespace bj = boost::json;
  if (ec == bj::error::incomplete || at >= text.size()) return "unexpected end of JSON input";
  const std::string where = " at offset " + std::to_string(at);
  if (ec == bj::error::too_deep) {
    return "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels" + where;
  }
  const std::string ch = quoteByte(static_cast<unsigned char>(text[at]));
  if (ec == bj::error::extra_data) return "invalid character " + ch + " after top-level value" + where;
  return "invalid character " + ch + where + " (" + ec.message() + ")";
}

}  // namespace

Result<boost::json::value> parse(std::string_view input, IdTexts* ids) {
  std::optional<std::string> rewritten = replaceLoneSurrogates(input);
  const std::string_view text = rewritten ? std::string_view(*rewritten) : input;

  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_comments = false;
  opt.allow_trailing_commas = false;
  opt.allow_invalid_utf8 = true;  // invalid bytes are replaced, not refused
  try {
    boost::json::basic_parser<Handler> p(opt);
    p.handler().st.reset();
    p.handler().repair = !text::isValidUTF8(text);
    if (ids != nullptr) *ids = {};
    p.handler().ids = ids;
    boost::json::error_code ec;
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec) return fail(describe(ec, text, n));
    if (n < text.size()) return fail(describe(boost::json::error::extra_data, text, n));
    return p.handler().st.release();
  } catch (const std::bad_alloc&) {
    return fail("out of memory while reading JSON");
  } catch (const std::exception& e) {
    return fail(std::string("reading JSON: ") + e.what());
  }
}

struct StreamParser::Impl {
  static boost::json::parse_options options() {
    boost::json::parse_options opt;
    opt.max_depth = kMaxDepth;
    opt.allow_invalid_utf8 = true;
    return opt;
  }
  boost::json::basic_parser<Handler> p{options()};
  bool keepIds = false;
  IdTexts ids;
};

StreamParser::StreamParser() : impl_(std::make_unique<Impl>()) { reset(); }
StreamParser::~StreamParser() = default;

void StreamParser::reset(boost::json::storage_ptr sp) {
  impl_->p.reset();
  auto& h = impl_->p.handler();
  h.st.reset(std::move(sp));
  h.number.clear();
  h.levels.clear();
  h.deeper = 0;
  h.key.clear();
  h.keyCut = false;
  impl_->ids = {};
  h.ids = impl_->keepIds ? &impl_->ids : nullptr;
}

void StreamParser::keepIdTexts() {
  impl_->keepIds = true;
  impl_->p.handler().ids = &impl_->ids;
}

IdTexts StreamParser::takeIdTexts() { return std::exchange(impl_->ids, {}); }

std::size_t StreamParser::write_some(const char* data, std::size_t size, boost::system::error_code& ec) {
  return impl_->p.write_some(true, data, size, ec);
}

void StreamParser::finish(boost::system::error_code& ec) { impl_->p.write_some(false, nullptr, 0, ec); }

boost::json::value StreamParser::release() { return impl_->p.handler().st.release(); }

void StreamParser::shrink() {
  const bool keepIds = impl_->keepIds;
  impl_ = std::make_unique<Impl>();
  impl_->keepIds = keepIds;
  reset();
}

namespace {

// The storage of one message: a bump allocator over a block of its own (an
// atomic offset, so that any thread may allocate), then the heap.
class MessageResource final : public boost::json::memory_resource {
 public:
  // The object with its block stays within the sizes that the allocator
  // keeps per thread; a usual tools/call message needs about 320 bytes.
  static constexpr std::size_t kBlock = 896;

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    std::size_t at = used_.load(std::memory_order_relaxed);
    for (;;) {
      const std::size_t start = (at + align - 1) & ~(align - 1);
      if (start > kBlock || n > kBlock - start) return ::operator new(n);
      if (used_.compare_exchange_weak(at, start + n, std::memory_order_relaxed)) return block_ + start;
    }
  }
  void do_deallocate(void* p, std::size_t, std::size_t) override {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto first = reinterpret_cast<std::uintptr_t>(block_);
    if (at >= first && at < first + kBlock) return;  // goes with the block
    ::operator delete(p);
  }
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  alignas(std::max_align_t) unsigned char block_[kBlock];
  std::atomic<std::size_t> used_{0};
};

}  // namespace

boost::json::storage_ptr messageStorage() { return boost::json::make_shared_resource<MessageResource>(); }

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    default:
      return "number";
  }
}

std::string_view typeName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return "integer";
    case boost::json::kind::double_: {
      const double d = v.get_double();
      return std::isinf(d) || d == std::trunc(d) ? "integer" : "number";
    }
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "null";
}

double asDouble(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_:
      return v.get_double();
    default:
      return 0;
  }
}

const boost::json::value* numbersAsDoubles(boost::json::value& root) {
  const boost::json::value* beyond = nullptr;
  // Iterative, so that values built in code deeper than the parser's limit
  // are handled as well.
  std::vector<boost::json::value*> todo{&root};
  while (!todo.empty()) {
    boost::json::value* v = todo.back();
    todo.pop_back();
    switch (v->kind()) {
      case boost::json::kind::int64:
      case boost::json::kind::uint64:
        *v = asDouble(*v);
        break;
      case boost::json::kind::double_:
        if (beyond == nullptr && !std::isfinite(v->get_double())) beyond = v;
        break;
      case boost::json::kind::array:
        for (auto& e : v->get_array()) todo.push_back(&e);
        break;
      case boost::json::kind::object:
        for (auto& kv : v->get_object()) todo.push_back(&kv.value());
        break;
      default:
        break;
    }
  }
  return beyond;
}

}  // namespace dorivane::json
