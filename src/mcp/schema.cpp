// Input schemas of the tools: the published "inputSchema" text, the argument
// checks with their "validating ..." messages, and the integer decoding that
// Record::decode uses.
//
// The checks are written by hand for the ten value kinds rather than run by a
// general JSON Schema engine: the schemas are fixed by the records, and what
// must hold is the order of the checks (field types, then unknown keys, then
// missing keys) and the exact message texts ("validating <place>: type:
// <value> has type ..."), which clients and tests compare byte for byte.
//
// Everything here is a pure function of its inputs; safe from any thread.
#include "mcp/schema.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/parse.h"
#include "json/writer.h"
#include "text/quote.h"

namespace dorivane::mcp {

namespace {

// ---- Published schema -------------------------------------------------------

// The "type" of a field schema: one name, or the list of names in the order
// they are published (and named in type messages).
struct TypeSpec {
  // One or two names, held in place: a check costs no allocation.
  class Names {
   public:
    Names(std::initializer_list<std::string_view> names) {
      for (std::string_view n : names)
        if (count_ < held_.size()) held_[count_++] = n;
    }
    std::size_t size() const { return count_; }
    std::string_view front() const { return held_[0]; }
    std::string_view operator[](std::size_t i) const { return held_[i]; }
    const std::string_view* begin() const { return held_.data(); }
    const std::string_view* end() const { return held_.data() + count_; }

   private:
    std::array<std::string_view, 2> held_{};
    std::size_t count_ = 0;
  };
  Names names;
};

TypeSpec fieldType(Kind k) {
  switch (k) {
    case Kind::Integer:
      return {{"integer"}};
    case Kind::Text:
      return {{"string"}};
    case Kind::Boolean:
      return {{"boolean"}};
    case Kind::TextOrNull:
      return {{"null", "string"}};
    case Kind::IntegerOrNull:
      return {{"null", "integer"}};
    case Kind::BooleanOrNull:
      return {{"null", "boolean"}};
    case Kind::IntegerList:
    case Kind::TextList:
    case Kind::ObjectList:
      return {{"null", "array"}};
    case Kind::Object:
      return {{"object"}};
  }
  return {{"object"}};
}

// The "type" of a list's elements; empty for kinds that are not lists.
std::string_view itemType(Kind k) {
  switch (k) {
    case Kind::IntegerList:
      return "integer";
    case Kind::TextList:
      return "string";
    case Kind::ObjectList:
      return "object";
    default:
      return {};
  }
}

void writeType(json::Writer& w, const TypeSpec& t) {
  w.key("type");
  if (t.names.size() == 1) {
    w.string(t.names.front());
    return;
  }
  w.beginArray();
  for (auto n : t.names) w.string(n);
  w.endArray();
}

// Members in the fixed order: type, items, description, additionalProperties.
void writeField(json::Writer& w, const FieldInfo& f) {
  w.beginObject();
  writeType(w, fieldType(f.kind));
  if (auto item = itemType(f.kind); !item.empty()) {
    w.key("items").beginObject().key("type").string(item);
    if (f.kind == Kind::ObjectList) w.key("additionalProperties").boolean(true);
    w.endObject();
  }
  w.key("description").string(f.description);
  if (f.kind == Kind::Object) w.key("additionalProperties").boolean(true);
  w.endObject();
}

// ---- Plain-text forms used in messages ----------------------------------------

// A number as messages show it: shortest form, and a number beyond the double
// range (held as an infinity) as +Inf or -Inf, never as the null that it
// would be written as in JSON.
void appendMessageNumber(std::string& out, double d) {
  if (std::isinf(d))
    out += d > 0 ? "+Inf" : "-Inf";
  else
    json::appendNumber(out, d);
}

// ["a" "b"]: the quoted keys separated by single spaces.
std::string quotedList(const std::vector<std::string_view>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out.push_back(' ');
    out += text::quote(keys[i]);
  }
  out.push_back(']');
  return out;
}

// A value in its plain text form: strings without quotes, numbers in shortest
// form, true/false, null as <nil>, arrays as [a b], objects as map[k:v] with
// the keys sorted.
void appendPlain(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      // Arguments hold their numbers as doubles, so an integer is shown as
      // the double it becomes.
      appendMessageNumber(out, json::asDouble(v));
      break;
    case boost::json::kind::string:
      out.append(v.get_string().data(), v.get_string().size());
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        appendPlain(out, e);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(kv->key().data(), kv->key().size());
        out.push_back(':');
        appendPlain(out, kv->value());
      }
      out.push_back(']');
      break;
    }
  }
}

// ---- Checks -----------------------------------------------------------------

// Fails unless v's JSON type is one of t's names.
Result<void> checkType(const boost::json::value& v, const TypeSpec& t) {
  std::string_view actual = json::typeName(v);
  if (std::find(t.names.begin(), t.names.end(), actual) != t.names.end()) return {};
  std::string msg = "type: ";
  appendPlain(msg, v);
  msg += " has type ";
  msg += text::quote(actual);
  if (t.names.size() == 1) {
    msg += ", want ";
    msg += text::quote(t.names.front());
  } else {
    std::string joined;
    for (std::size_t i = 0; i < t.names.size(); ++i) {
      if (i) joined += ", ";
      joined += t.names[i];
    }
    msg += ", want one of ";
    msg += text::quote(joined);
  }
  return fail(std::move(msg));
}

// One field's value against its field schema; the error is wrapped with the
// field's place.
Result<void> checkField(const FieldInfo& f, const boost::json::value& v) {
  auto placeOf = [&] { return "validating /properties/" + std::string(f.key); };
  if (auto r = checkType(v, fieldType(f.kind)); !r) return std::unexpected(r.error().wrap(placeOf()));
  auto item = itemType(f.kind);
  if (item.empty() || !v.is_array()) return {};
  TypeSpec itemSpec{{item}};
  for (const auto& e : v.get_array()) {
    if (auto r = checkType(e, itemSpec); !r) {
      const std::string place = placeOf();
      return std::unexpected(r.error().wrap(place + "/items").wrap(place));
    }
  }
  return {};
}

Result<void> checkRoot(const RecordSchema& schema, const Object& arguments) {
  // 1. the types of the fields that are present
  for (const auto& f : schema.fields) {
    if (const auto* v = arguments.if_contains(f.key)) {
      if (auto r = checkField(f, *v); !r) return r;
    }
  }
  // 2. keys that are not fields (exact, case-sensitive match)
  std::vector<std::string_view> extra;
  for (const auto& kv : arguments) {
    std::string_view k(kv.key().data(), kv.key().size());
    bool known =
        std::any_of(schema.fields.begin(), schema.fields.end(), [&](const FieldInfo& f) { return f.key == k; });
    if (!known) extra.push_back(k);
  }
  if (!extra.empty()) return fail("unexpected additional properties " + quotedList(extra));
  // 3. required keys that are missing, in field order
  std::vector<std::string_view> missing;
  for (const auto& f : schema.fields) {
    if (f.required && !arguments.contains(f.key)) missing.push_back(f.key);
  }
  if (!missing.empty()) return fail("required: missing properties: " + quotedList(missing));
  return {};
}

}  // namespace

std::string publishSchema(const RecordSchema& schema) {
  json::Writer w(json::Escape::HtmlSafe);
  w.beginObject();
  w.key("type").string("object");
  if (!schema.fields.empty()) {
    w.key("properties").beginObject();
    for (const auto& f : schema.fields) {
      w.key(f.key);
      writeField(w, f);
    }
    w.endObject();
  }
  if (std::any_of(schema.fields.begin(), schema.fields.end(), [](const FieldInfo& f) { return f.required; })) {
    w.key("required").beginArray();
    for (const auto& f : schema.fields) {
      if (f.required) w.string(f.key);
    }
    w.endArray();
  }
  w.key("additionalProperties").boolean(false);
  w.endObject();
  return w.take();
}

Result<void> checkArguments(const RecordSchema& schema, const Object& arguments) {
  if (auto r = checkRoot(schema, arguments); !r) {
    return std::unexpected(r.error().wrap("validating root").wrap("validating \"arguments\""));
  }
  return {};
}

Result<int64_t> decodeInteger(const RecordSchema& schema, const FieldInfo& field, const boost::json::value& v) {
  if (!v.is_number()) return std::unexpected(decodeTypeError(schema, field, v, "int64"));
  // The arguments hold their numbers as doubles: beyond 2^53 an integer rounds
  // to the nearest double, and only doubles in [-2^63, 2^63) fit.
  double d = json::asDouble(v);
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (!(d >= -limit && d < limit) || d != std::trunc(d)) {
    std::string text;
    appendMessageNumber(text, d);
    return fail("json: cannot unmarshal number " + text + " into field " + std::string(schema.name) + "." +
                std::string(field.key) + " of type int64");
  }
  return static_cast<int64_t>(d);
}

Error decodeTypeError(const RecordSchema& schema, const FieldInfo& field, const boost::json::value& v,
                      std::string_view want) {
  return Error("json: cannot unmarshal " + std::string(json::typeName(v)) + " into field " + std::string(schema.name) +
               "." + std::string(field.key) + " of type " + std::string(want));
}

Error beyondDoubleRange(const RecordSchema& schema, const FieldInfo& field, const boost::json::value& number) {
  std::string text;
  appendMessageNumber(text, json::asDouble(number));
  return Error("json: cannot unmarshal number " + text + " into field " + std::string(schema.name) + "." +
               std::string(field.key) + " of type float64");
}

}  // namespace dorivane::mcp
