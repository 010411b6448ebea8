// Reading a method's params into its parameter record. The rules are those of
// a decoder into a typed record: params must be an object (or null); a member
// that is absent or null keeps its zero value; a member of the wrong JSON kind
// fails the whole decoding. The failure text names the method, the params
// (shown compactly, cut after a few hundred bytes) and the member that failed:
//   handling 'prompts/get': invalid params: unmarshaling {"name":7} into
//   GetPromptParams: field "name": cannot unmarshal number into a string
#include <boost/json/object.hpp>

#include "json/writer.h"
#include "mcp/methods_detail.h"

namespace dorivane::mcp::detail {

namespace {

constexpr std::size_t kShownParams = 256;

// The params as compact JSON, cut at a character boundary when long.
std::string shownParams(const boost::json::value& params) {
  std::string text;
  json::appendSorted(text, params, json::Escape::Plain);
  if (text.size() <= kShownParams) return text;
  std::size_t cut = kShownParams;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "...";
  return text;
}

std::string memberPath(std::string_view path, std::string_view key) {
  std::string out(path);
  if (!out.empty()) out += '.';
  out += key;
  return out;
}

const boost::json::object& emptyObject() {
  static const boost::json::object empty;
  return empty;
}

}  // namespace

Error ParamsReader::failure(std::string_view what) const {
  std::string msg = "handling '";
  msg += method_;
  msg += "': invalid params: unmarshaling ";
  msg += shownParams(params_);
  msg += " into ";
  msg += type_;
  msg += ": ";
  msg += what;
  return Error(codes::kInvalidParams, std::move(msg));
}

Error ParamsReader::wrongKind(std::string_view path, std::string_view key, const boost::json::value& v,
                              std::string_view want) const {
  std::string what = "field " + quote(memberPath(path, key)) + ": cannot unmarshal ";
  what += kindName(v);
  what += " into ";
  what += want;
  return failure(what);
}

const boost::json::object& ParamsReader::members() const {
  return params_.is_object() ? params_.as_object() : emptyObject();
}

Result<void> ParamsReader::start() {
  if (params_.is_null()) return {};
  if (!params_.is_object()) {
    std::string what = "cannot unmarshal ";
    what += kindName(params_);
    what += " into an object";
    return std::unexpected(failure(what));
  }
  if (auto m = object("_meta"); !m) return std::unexpected(m.error());
  return {};
}

Result<std::string> ParamsReader::text(std::string_view key) { return text(members(), "", key); }

Result<std::string> ParamsReader::text(const boost::json::object& o, std::string_view path, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return std::unexpected(wrongKind(path, key, *v, "a string"));
  return std::string(v->as_string());
}

Result<std::optional<bool>> ParamsReader::boolean(const boost::json::object& o, std::string_view path,
                                                  std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_bool()) return std::unexpected(wrongKind(path, key, *v, "a boolean"));
  return std::optional<bool>(v->as_bool());
}

Result<const boost::json::object*> ParamsReader::object(const boost::json::object& o, std::string_view path,
                                                        std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return static_cast<const boost::json::object*>(nullptr);
  if (!v->is_object()) return std::unexpected(wrongKind(path, key, *v, "an object"));
  return &v->as_object();
}

Result<std::map<std::string, std::string>> ParamsReader::textMap(const boost::json::object& o, std::string_view path,
                                                                 std::string_view key) {
  std::map<std::string, std::string> out;
  auto m = object(o, path, key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return out;
  const std::string mapPath = memberPath(path, key);
  for (const auto& kv : **m) {
    if (kv.value().is_null()) {
      out[std::string(kv.key())] = "";  // null reads as the empty text
    } else if (kv.value().is_string()) {
      out[std::string(kv.key())] = std::string(kv.value().as_string());
    } else {
      return std::unexpected(wrongKind(mapPath, kv.key(), kv.value(), "a string"));
    }
  }
  return out;
}

Result<void> ParamsReader::textList(const boost::json::object& o, std::string_view path, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return std::unexpected(wrongKind(path, key, *v, "an array"));
  const std::string listPath = memberPath(path, key);
  for (const auto& e : v->as_array())
    if (!e.is_string()) return std::unexpected(wrongKind(listPath, "[]", e, "a string"));
  return {};
}

}  // namespace dorivane::mcp::detail
