// Tool input records, declared as data.
//
// A tool's input is a plain struct; its Record lists the fields (name, JSON
// key, value kind, required mark, description) with a pointer to the member
// that receives each one. From that one list come both the published
// "inputSchema" and the argument checks, so the two cannot drift apart:
//
//   struct getArticleInput { int64_t ID = 0; std::string Format; };
//   inline const auto getArticleRecord = mcp::record<getArticleInput>("getArticleInput",
//       mcp::field("ID", "id", &getArticleInput::ID, mcp::Required, "article id"),
//       mcp::field("Format", "format", &getArticleInput::Format, mcp::Optional, "body format"));
//
// The value kind follows from the member's type:
//   int64_t                               integer
//   std::string                           text
//   bool                                  boolean
//   std::optional<std::string>            text or null
//   std::optional<int64_t>                integer or null
//   std::optional<bool>                   boolean or null
//   std::optional<std::vector<int64_t>>   list of integers  (null/absent: no list)
//   std::optional<std::vector<std::string>> list of texts
//   std::optional<std::vector<Object>>    list of objects
//   std::optional<Object>                 object (null refused; absent: no map)
//
// checkArguments() runs the schema checks in their fixed order and gives the
// exact "validating ..." texts; Record::decode() then fills a fresh struct,
// integers passing through double precision, as every number of the
// arguments is held.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/parse.h"
#include "support/error.h"

namespace dorivane::mcp {

using Object = boost::json::object;

enum class Kind {
  Integer,
  Text,
  Boolean,
  TextOrNull,
  IntegerOrNull,
  BooleanOrNull,
  IntegerList,
  TextList,
  ObjectList,
  Object
};

inline constexpr bool Required = true;
inline constexpr bool Optional = false;

struct FieldInfo {
  std::string_view name;  // member name, e.g. "IfPublishAt"
  std::string_view key;   // JSON key, e.g. "if_publish_at"
  Kind kind;
  bool required;
  std::string_view description;
};

// What the checks and the published schema need of a record.
struct RecordSchema {
  std::string_view name;  // e.g. "articleIDInput"
  std::vector<FieldInfo> fields;
};

// The published "inputSchema" as compact JSON, members in the fixed order
// type, properties, items, description, required, additionalProperties, with
// HTML-safe escaping.
std::string publishSchema(const RecordSchema& schema);

// Checks arguments against the schema: field types (lists element by element),
// then keys that are not fields, then missing required keys. The error's
// message is the whole text of the error result, beginning
// "validating \"arguments\": ".
Result<void> checkArguments(const RecordSchema& schema, const Object& arguments);

// Decoding of one value of a checked argument object into a member; used by
// Record. Integers go through double precision (beyond 2^53 they round; out of
// the signed 64-bit range they fail with the decoder's message).
Result<int64_t> decodeInteger(const RecordSchema& schema, const FieldInfo& field, const boost::json::value& v);

// The decoder's message for a value whose JSON type does not fit the member
// (want names the member's type). Checked arguments never reach it; it keeps
// Record::decode from throwing when handed unchecked ones.
Error decodeTypeError(const RecordSchema& schema, const FieldInfo& field, const boost::json::value& v,
                      std::string_view want);

// The decoder's message for a number inside a free-form value (an object or a
// list of objects) that is beyond the double range: such a number has no
// JSON form, so the call is refused rather than sent with something else.
Error beyondDoubleRange(const RecordSchema& schema, const FieldInfo& field, const boost::json::value& number);

namespace detail {

template <class T>
struct KindOf;
template <>
struct KindOf<int64_t> {
  static constexpr Kind value = Kind::Integer;
};
template <>
struct KindOf<std::string> {
  static constexpr Kind value = Kind::Text;
};
template <>
struct KindOf<bool> {
  static constexpr Kind value = Kind::Boolean;
};
template <>
struct KindOf<std::optional<std::string>> {
  static constexpr Kind value = Kind::TextOrNull;
};
template <>
struct KindOf<std::optional<int64_t>> {
  static constexpr Kind value = Kind::IntegerOrNull;
};
template <>
struct KindOf<std::optional<bool>> {
  static constexpr Kind value = Kind::BooleanOrNull;
};
template <>
struct KindOf<std::optional<std::vector<int64_t>>> {
  static constexpr Kind value = Kind::IntegerList;
};
template <>
struct KindOf<std::optional<std::vector<std::string>>> {
  static constexpr Kind value = Kind::TextList;
};
template <>
struct KindOf<std::optional<std::vector<Object>>> {
  static constexpr Kind value = Kind::ObjectList;
};
template <>
struct KindOf<std::optional<Object>> {
  static constexpr Kind value = Kind::Object;
};

// Sets a member from a checked JSON value (null leaves optional members
// unset). The kinds are tested again rather than trusted, so that no accessor
// can throw: a value of the wrong type gives the decoder's error.
template <class T>
Result<void> assign(T& out, const RecordSchema& schema, const FieldInfo& field, const boost::json::value& v) {
  auto mismatch = [&](const boost::json::value& x, std::string_view want) -> Result<void> {
    return std::unexpected(decodeTypeError(schema, field, x, want));
  };
  if constexpr (std::is_same_v<T, int64_t>) {
    auto n = decodeInteger(schema, field, v);
    if (!n) return std::unexpected(n.error());
    out = *n;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return mismatch(v, "string");
    out = std::string(v.get_string());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return mismatch(v, "bool");
    out = v.get_bool();
  } else {
    using Inner = typename T::value_type;
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if constexpr (std::is_same_v<Inner, std::string>) {
      if (!v.is_string()) return mismatch(v, "string");
      out = std::string(v.get_string());
    } else if constexpr (std::is_same_v<Inner, int64_t>) {
      auto n = decodeInteger(schema, field, v);
      if (!n) return std::unexpected(n.error());
      out = *n;
    } else if constexpr (std::is_same_v<Inner, bool>) {
      if (!v.is_bool()) return mismatch(v, "bool");
      out = v.get_bool();
    } else if constexpr (std::is_same_v<Inner, Object>) {
      if (!v.is_object()) return mismatch(v, "object");
      // A copy on the default resource: the record outlives the arguments.
      boost::json::value copy(v, boost::json::storage_ptr());
      if (const auto* beyond = json::numbersAsDoubles(copy))
        return std::unexpected(beyondDoubleRange(schema, field, *beyond));
      out = std::move(copy.get_object());
    } else {
      if (!v.is_array()) return mismatch(v, "array");
      Inner list;
      list.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) {
        if constexpr (std::is_same_v<Inner, std::vector<int64_t>>) {
          auto n = decodeInteger(schema, field, e);
          if (!n) return std::unexpected(n.error());
          list.push_back(*n);
        } else if constexpr (std::is_same_v<Inner, std::vector<std::string>>) {
          if (!e.is_string()) return mismatch(e, "string");
          list.emplace_back(e.get_string());
        } else {
          static_assert(std::is_same_v<Inner, std::vector<Object>>);
          if (!e.is_object()) return mismatch(e, "object");
          boost::json::value copy(e, boost::json::storage_ptr());
          if (const auto* beyond = json::numbersAsDoubles(copy))
            return std::unexpected(beyondDoubleRange(schema, field, *beyond));
          list.push_back(std::move(copy.get_object()));
        }
      }
      out = std::move(list);
    }
  }
  return {};
}

}  // namespace detail

template <class Rec, class T>
struct FieldDef {
  std::string_view name;
  std::string_view key;
  T Rec::*member;
  bool required;
  std::string_view description;
};

template <class Rec, class T>
constexpr FieldDef<Rec, T> field(std::string_view name, std::string_view key, T Rec::*member, bool required,
                                 std::string_view description) {
  return {name, key, member, required, description};
}

template <class Rec>
class Record {
 public:
  using Type = Rec;

  const RecordSchema& schema() const { return schema_; }

  // Decodes checked arguments into a fresh record; keys match exactly, absent
  // fields keep their zero values.
  Result<Rec> decode(const Object& arguments) const {
    Rec rec{};
    for (std::size_t i = 0; i < schema_.fields.size(); ++i) {
      const auto* v = arguments.if_contains(schema_.fields[i].key);
      if (!v) continue;
      if (auto r = setters_[i](schema_, schema_.fields[i], rec, *v); !r) return std::unexpected(r.error());
    }
    return rec;
  }

  template <class R, class... Fs>
  friend Record<R> record(std::string_view name, Fs... fields);

 private:
  using Setter = std::function<Result<void>(const RecordSchema&, const FieldInfo&, Rec&, const boost::json::value&)>;
  RecordSchema schema_;
  std::vector<Setter> setters_;  // parallel to schema_.fields

  template <class T>
  void add(const FieldDef<Rec, T>& f) {
    schema_.fields.push_back({f.name, f.key, detail::KindOf<T>::value, f.required, f.description});
    setters_.push_back([m = f.member](const RecordSchema& s, const FieldInfo& fi, Rec& rec,
                                      const boost::json::value& v) { return detail::assign(rec.*m, s, fi, v); });
  }
};

template <class Rec, class... Fs>
Record<Rec> record(std::string_view name, Fs... fields) {
  Record<Rec> r;
  r.schema_.name = name;
  (r.add(fields), ...);
  return r;
}

}  // namespace dorivane::mcp
