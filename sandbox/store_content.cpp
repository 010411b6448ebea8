// Custom content types and their entries. A type is a key, a name, an icon
// and an ordered list of field definitions; each field has a key, a label, a
// type (text, richtext, number, boolean, date, select, media, relation), a
// cms_visibility (editable, readonly or hidden; editable when left out) and
// the options of its type (required, unique, default, max_length, min, max,
// options, content_type). An entry's "data" is checked against its type on
// every write; refusals name the field and the rule ("price: must be a
// number"). A schema change is refused when a stored entry would break it.
#include <algorithm>
#include <set>

#include "store.h"

namespace sandbox {

namespace {

// Each name here needs its own branch in ValidValue, which refuses a type it doesn't know with
// "unknown field type". CheckFields tests against this set, so a new type has to be added in both
// places, and also to the list spelled out in the CheckFields message.
const std::set<std::string> kTypes = {"text", "richtext", "number", "boolean", "date", "select", "media", "relation"};

// Type keys pass min_len 2 and field keys pass 1, so "a" is a valid field key but not a valid type
// key. The size test comes first because k[0] is read right after it, so min_len must be at least
// 1.
bool ValidKey(const std::string& k, size_t min_len) {
  if (k.size() < min_len || k.size() > 50 || k[0] < 'a' || k[0] > 'z') return false;
  return std::all_of(k.begin(), k.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Gives an empty string both for a missing member and for one that is not a string. Callers thus
// treat {"name": 5} like a body without a name, and need a separate test where the two must
// differ.
std::string Str(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Only a literal true counts; a missing member or one of another type reads as false, so optional
// rules such as required and unique are off by default.
bool Flag(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// The size test fixes the shape at ten characters, and the text is then parsed as midnight UTC and
// formatted again. Comparing the result with the input refuses a day the parser would roll over:
// should 2023-02-30 come back as 2023-03-02, the texts differ and the date is invalid.
bool ValidDate(const std::string& s) {
  if (s.size() != 10) return false;
  auto t = ParseTime(s + "T00:00:00Z", 0);
  return t && FormatUTC(*t).substr(0, 10) == s;
}

}  // namespace

// Checks one value against one field definition; on failure `rule` holds the
// broken rule. `exists_media` and `exists_entry` answer for media and relations.
static bool ValidValue(const json::object& f, const json::value& v, std::string& rule,
                       const std::function<bool(int64_t)>& exists_media,
                       const std::function<bool(const std::string&, int64_t)>& exists_entry) {
  // Null means "no value" for all types, so it is settled before the type is looked at. The
  // branches below can then rely on v being non-null.
  if (v.is_null()) {
    if (Flag(f, "required")) {
      rule = "required";
      return false;
    }
    return true;
  }
  std::string type = Str(f, "type");
  if (type == "text" || type == "richtext") {
    // The comma expression sets the rule and yields false in one return; the same form is used
    // throughout this function. The caller puts the field key in front of the rule.
    if (!v.is_string()) return rule = "must be a text", false;
    if (const json::value* m = f.if_contains("max_length"); m != nullptr) {
      // The limit is inclusive: with max_length 5, five characters pass and six fail. The cast to
      // size_t relies on CheckFields having refused limits below 1, since a negative limit would
      // turn into a huge one.
      if (const auto max = AsInt(*m); max && CharCount(std::string(v.get_string())) > static_cast<size_t>(*max))
        return rule = "at most " + std::to_string(*max) + " characters", false;
    }
    // A required text must also be non-empty. For an optional field the empty string is an
    // ordinary value and passes.
    if (Flag(f, "required") && v.get_string().empty()) return rule = "required", false;
    return true;
  }
  if (type == "number") {
    if (!v.is_number()) return rule = "must be a number", false;
    double d = v.to_number<double>();
    // Both bounds are inclusive, and each applies only when the definition holds it. With min 0,
    // the value 0 passes while -1 gives "must be at least 0".
    if (const json::value* m = f.if_contains("min"); m && m->is_number() && d < m->to_number<double>())
      return rule = "must be at least " + json::serialize(*m), false;
    if (const json::value* m = f.if_contains("max"); m && m->is_number() && d > m->to_number<double>())
      return rule = "must be at most " + json::serialize(*m), false;
    return true;
  }
  if (type == "boolean") return v.is_bool() || (rule = "must be true or false", false);
  if (type == "date")
    return (v.is_string() && ValidDate(std::string(v.get_string()))) || (rule = "must be a date YYYY-MM-DD", false);
  if (type == "select") {
    const json::value* opts = f.if_contains("options");
    // Options match by exact JSON equality, so case and spaces count. On a miss the loop below
    // joins the options for the message, as in "must be one of red, green".
    if (v.is_string() && opts && opts->is_array())
      for (const auto& o : opts->get_array())
        if (o == v) return true;
    std::string list;
    if (opts && opts->is_array())
      for (const auto& o : opts->get_array())
        list += (list.empty() ? "" : ", ") + std::string(o.is_string() ? o.get_string() : "");
    return rule = "must be one of " + list, false;
  }
  if (type == "media") {
    auto id = AsInt(v);
    if (!id) return rule = "must be an image id", false;
    // Existence is asked of the caller's callback, which keeps this function free of the store. It
    // is only checked at the time of the write or schema change.
    return exists_media(*id) || (rule = "no image " + std::to_string(*id), false);
  }
  if (type == "relation") {
    auto id = AsInt(v);
    std::string target = Str(f, "content_type");
    if (!id) return rule = "must be an entry id", false;
    // The id must belong to an entry of the type named in content_type; an entry with that id
    // under another type does not satisfy the relation.
    return exists_entry(target, *id) || (rule = "no " + target + " entry " + std::to_string(*id), false);
  }
  return rule = "unknown field type", false;
}

namespace {

// Validates a list of field definitions and returns them normalised
// (cms_visibility and label filled in). `self` is the key of the type being
// defined, so a relation may point at its own type.
std::optional<json::array> CheckFields(const json::value& fields, const std::string& self,
                                       const std::vector<ContentType>& types, Reply& err) {
  // The members a definition may carry, whatever its type. Anything else is refused, so a misspelt
  // "requird" gives an error instead of a rule that silently never applies.
  static const std::set<std::string> kMembers = {"key",    "label",   "type",    "cms_visibility", "required",
                                                 "unique", "default", "options", "content_type",   "max_length",
                                                 "min",    "max",     "help"};
  // Fills err and returns nullopt, which converts to the optional result, so a refusal is a single
  // return statement. Callers must read err only when the result is empty.
  auto bad = [&](const std::string& msg) {
    err = Error(422, "invalid_field", msg);
    return std::nullopt;
  };
  if (!fields.is_array()) return bad("fields: must be a list of field definitions");
  json::array out;
  std::set<std::string> keys;
  size_t i = 0;
  for (const auto& item : fields.get_array()) {
    std::string at = "fields[" + std::to_string(i++) + "]";
    if (!item.is_object()) return bad(at + ": must be an object");
    // Works on a copy, as label and cms_visibility are filled in below and the caller's body stays
    // as it was sent.
    json::object f = item.get_object();
    for (const auto& kv : f)
      if (!kMembers.count(kv.key())) return bad(at + "." + std::string(kv.key()) + ": unknown member");
    std::string key = Str(f, "key"), type = Str(f, "type");
    if (!ValidKey(key, 1)) return bad(at + ".key: lower-case letters, digits and _, starting with a letter");
    // Errors name the position until the key is known to be valid, then the key: "fields[2].key:
    // ..." before this line, "fields.price.type: ..." after it.
    at = "fields." + key;
    if (!keys.insert(key).second) return bad(at + ": key used twice");
    if (!kTypes.count(type))
      return bad(at + ".type: unknown type \"" + type +
                 "\"; use text, richtext, number, boolean, date, select, media or relation");
    if (!f.contains("label")) f["label"] = key;
    if (!f["label"].is_string()) return bad(at + ".label: must be a text");
    // Only an absent member becomes editable. One that is present but not a string is read as
    // empty by Str and refused by the next test.
    std::string vis = f.contains("cms_visibility") ? Str(f, "cms_visibility") : "editable";
    if (vis != "editable" && vis != "readonly" && vis != "hidden")
      return bad(at + ".cms_visibility: editable, readonly or hidden");
    f["cms_visibility"] = vis;
    for (const char* b : {"required", "unique"})
      if (f.contains(b) && !f[b].is_bool()) return bad(at + "." + b + ": must be true or false");
    if (type == "select") {
      const json::value* o = f.if_contains("options");
      // The set serves to find duplicates: insert reports false for a text already seen, so ["a",
      // "b", "a"] is refused at the third option.
      std::set<std::string> seen;
      if (!o || !o->is_array() || o->get_array().empty()) return bad(at + ".options: a non-empty list of texts");
      for (const auto& x : o->get_array())
        if (!x.is_string() || !seen.insert(std::string(x.get_string())).second)
          return bad(at + ".options: a non-empty list of distinct texts");
    }
    if (type == "relation") {
      std::string target = Str(f, "content_type");
      // The type's own key is accepted apart from the list because on create the type is not yet
      // in types, and a self-relation would otherwise be refused.
      bool known = target == self ||
                   std::any_of(types.begin(), types.end(), [&](const ContentType& t) { return t.key == target; });
      if (!known) return bad(at + ".content_type: no content type \"" + target + "\"");
    }
    if (const json::value* m = f.if_contains("max_length"); m && (!AsInt(*m) || *AsInt(*m) < 1))
      return bad(at + ".max_length: a whole number from 1");
    for (const char* b : {"min", "max"})
      if (f.contains(b) && !f[b].is_number()) return bad(at + "." + b + ": must be a number");
    // The default is checked last, once options, max_length, min and max are known to be well
    // formed, because ValidValue reads them. A select default must thus be one of the options, and
    // a null default on a required field is refused. The two callbacks answer false and are never
    // reached, as media and relation have already returned.
    if (const json::value* d = f.if_contains("default")) {
      std::string rule;
      // A default cannot point at media or entries: it must hold for every future entry.
      if (type == "media" || type == "relation") return bad(at + ".default: not allowed for " + type + " fields");
      if (!ValidValue(
              f, *d, rule, [](int64_t) { return false; }, [](const std::string&, int64_t) { return false; }))
        return bad(at + ".default: " + rule);
    }
    out.push_back(f);
  }
  return out;
}

}  // namespace

// The entry count is worked out by a scan of all entries on each call, so there is no counter that
// creating or deleting entries has to keep in step.
json::object Store::ContentTypeJSON(const ContentType& t) const {
  int64_t n = std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.type_key == t.key; });
  return json::object{{"key", t.key},
                      {"name", t.name},
                      {"icon", t.icon},
                      {"fields", t.fields},
                      {"entry_count", n},
                      {"created_at", FormatUTC(t.created_at)},
                      {"updated_at", FormatUTC(t.updated_at)}};
}

json::object Store::EntryJSON(const Entry& e) const {
  return json::object{{"id", e.id},
                      {"content_type", e.type_key},
                      {"data", e.data},
                      {"created_at", FormatUTC(e.created_at)},
                      {"updated_at", FormatUTC(e.updated_at)}};
}

Reply Store::ListContentTypes() {
  json::array items;
  for (const auto& t : types_) items.push_back(ContentTypeJSON(t));
  return JSONReply(200, json::object{{"items", items}, {"total", items.size()}});
}

Reply Store::GetContentType(const std::string& key) {
  if (key.empty()) return ListContentTypes();  // "/v1/content-type/" is the collection
  for (const auto& t : types_)
    if (t.key == key) return JSONReply(200, ContentTypeJSON(t));
  return Error(404, "content_type_not_found", "no content type " + key);
}

// The checks run from key form (400) to key in use (409) to name and fields (422), and the first
// failure decides the reply. Nothing is stored until all have passed. A missing icon is stored as
// an empty text.
Reply Store::CreateContentType(const json::object& body) {
  std::string key = Str(body, "key"), name = Str(body, "name"), icon = Str(body, "icon");
  if (!ValidKey(key, 2))
    return Error(400, "invalid_content_type_key",
                 "key: 2 to 50 lower-case letters, digits and _, starting with a letter");
  if (std::any_of(types_.begin(), types_.end(), [&](const ContentType& t) { return t.key == key; }))
    return Error(409, "content_type_key_taken", "a content type with key " + key + " exists");
  if (name.empty() || CharCount(name) > 100)
    return Error(422, "invalid_name", "name: required, at most 100 characters");
  Reply err;
  json::array fields;
  // A type may be created without fields: an absent or null "fields" leaves the list empty, while
  // UpdateContentType demands the member.
  if (const json::value* f = body.if_contains("fields"); f && !f->is_null()) {
    auto checked = CheckFields(*f, key, types_, err);
    if (!checked) return err;
    fields = *checked;
  }
  types_.push_back(ContentType{key, name, icon, fields, t_, t_});
  return JSONReply(201, ContentTypeJSON(types_.back()));
}

// Replaces name, icon and the whole field list; the key comes from the path and a "key" in the
// body is not read. All checks against stored entries come before the first assignment, so a
// refused change leaves the type as it was. Entry data itself is not rewritten.
Reply Store::UpdateContentType(const std::string& key, const json::object& body) {
  auto it = std::find_if(types_.begin(), types_.end(), [&](const ContentType& t) { return t.key == key; });
  if (it == types_.end()) return Error(404, "content_type_not_found", "no content type " + key);
  std::string name = Str(body, "name");
  if (name.empty() || CharCount(name) > 100)
    return Error(422, "invalid_name", "name: required, at most 100 characters");
  const json::value* f = body.if_contains("fields");
  // An absent list is refused rather than read as "no change" or "no fields", since it stands for
  // the complete new schema. To drop all fields the caller has to send an empty list.
  if (!f || f->is_null()) return Error(422, "invalid_field", "fields: required, the whole list of field definitions");
  Reply err;
  auto fields = CheckFields(*f, key, types_, err);
  if (!fields) return err;
  // Every stored entry must still be valid under the new schema.
  auto media = [&](int64_t id) {
    return std::any_of(media_.begin(), media_.end(), [&](const Media& m) { return m.id == id; });
  };
  auto entry = [&](const std::string& type, int64_t id) {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.type_key == type && e.id == id; });
  };
  for (const auto& e : entries_) {
    if (e.type_key != key) continue;
    std::string prefix = "entry " + std::to_string(e.id) + ": ";
    // A field may be dropped only when no entry holds a non-null value for it. Renaming a key
    // counts as dropping the old one, so it is refused while values exist under that key.
    for (const auto& kv : e.data) {
      bool kept = std::any_of(fields->begin(), fields->end(),
                              [&](const json::value& x) { return Str(x.get_object(), "key") == kv.key(); });
      if (!kept && !kv.value().is_null())
        return Error(409, "schema_incompatible",
                     prefix + std::string(kv.key()) + ": the field is removed but holds a value");
    }
    for (const auto& x : *fields) {
      const json::object& fd = x.get_object();
      std::string k = Str(fd, "key"), rule;
      const json::value* stored = e.data.if_contains(k);
      // An entry that lacks the key is judged by the field's default, or by null when there is
      // none. A new required field without a default is therefore refused as soon as the type has
      // one entry, while with a valid default it passes. A stored null is not replaced by the
      // default and fails if the field becomes required.
      json::value v = stored ? *stored : fd.contains("default") ? fd.at("default") : json::value(nullptr);
      if (!ValidValue(fd, v, rule, media, entry)) return Error(409, "schema_incompatible", prefix + k + ": " + rule);
    }
  }
  // Uniqueness concerns entries as a group, so it gets its own pass over each unique field. Absent
  // and null values are skipped: many entries may lack a value, but two holding "abc" refuse the
  // change.
  for (const auto& x : *fields) {
    const json::object& fd = x.get_object();
    if (!Flag(fd, "unique")) continue;
    std::string k = Str(fd, "key");
    std::vector<json::value> seen;
    for (const auto& e : entries_) {
      const json::value* v = e.type_key == key ? e.data.if_contains(k) : nullptr;
      if (!v || v->is_null()) continue;
      if (std::find(seen.begin(), seen.end(), *v) != seen.end())
        return Error(409, "schema_incompatible", k + ": stored entries hold the same value twice, it cannot be unique");
      seen.push_back(*v);
    }
  }
  it->name = name;
  it->icon = Str(body, "icon");
  it->fields = *fields;
  it->updated_at = t_;
  return JSONReply(200, ContentTypeJSON(*it));
}

// Refuses while the type has entries or another type's relation names it, so no stored definition
// is left pointing at a key that is gone. A relation from the type to itself does not block, as it
// disappears with the type.
Reply Store::DeleteContentType(const std::string& key) {
  auto it = std::find_if(types_.begin(), types_.end(), [&](const ContentType& t) { return t.key == key; });
  if (it == types_.end()) return Error(404, "content_type_not_found", "no content type " + key);
  if (std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.type_key == key; }))
    return Error(409, "content_type_has_entries", "content type " + key + " still has entries");
  for (const auto& t : types_)
    for (const auto& f : t.fields)
      if (t.key != key && Str(f.get_object(), "type") == "relation" && Str(f.get_object(), "content_type") == key)
        return Error(409, "content_type_referenced", "content type " + t.key + " has a relation to " + key);
  types_.erase(it);
  return Reply{204, "", ""};
}

// Filters by type and search text, sorts the matches, then cuts out one page; total and pages
// therefore count the matches, not all entries.
Reply Store::ListEntries(const std::string& key, const Request& req) {
  auto t = std::find_if(types_.begin(), types_.end(), [&](const ContentType& x) { return x.key == key; });
  if (t == types_.end()) return Error(404, "content_type_not_found", "no content type " + key);
  int64_t page, size;
  Reply err;
  if (!ReadPaging(req, 25, {}, page, size, err)) return err;
  std::string sort = FirstQuery(req, "sort"), q = FirstQuery(req, "q");
  std::string field = "updated_at", dir = "desc";
  if (!sort.empty()) {
    // A bare "price" means ascending, and "price:desc" splits at the first colon. Without a sort
    // parameter the latest updated entries come first.
    auto colon = sort.find(':');
    field = sort.substr(0, colon);
    dir = colon == std::string::npos ? "asc" : sort.substr(colon + 1);
    bool known = field == "id" || field == "created_at" || field == "updated_at" ||
                 std::any_of(t->fields.begin(), t->fields.end(),
                             [&](const json::value& f) { return Str(f.get_object(), "key") == field; });
    if (!known || (dir != "asc" && dir != "desc"))
      return Error(400, "invalid_sort", "sort: id, created_at, updated_at or a field key, then :asc or :desc");
  }
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of non-ASCII text can be where char is signed.
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::vector<const Entry*> rows;
  for (const auto& e : entries_) {
    if (e.type_key != key) continue;
    // An empty query matches every entry. Otherwise one string value containing the text, in any
    // case, is enough; numbers, booleans and ids are not searched.
    bool hit = q.empty();
    for (const auto& kv : e.data)
      if (!hit && kv.value().is_string() &&
          lower(std::string(kv.value().get_string())).find(lower(q)) != std::string::npos)
        hit = true;
    if (hit) rows.push_back(&e);
  }
  // Turns the sort field into a pair compared from left to right: -1 puts missing values ahead of
  // all others, which carry 0. The second part is text, so numbers must be written such that text
  // order equals number order. For ids, adding 1000000000000 gives equal length: 9 and 10 become
  // ...009 and ...010, where plain "10" would sort before "9".
  auto rank = [&](const Entry* e) -> std::pair<int, std::string> {
    // Numbers compare as numbers, texts as texts; a missing value sorts first.
    if (field == "id") return {0, std::to_string(1000000000000 + e->id)};
    if (field == "created_at") return {0, std::to_string(e->created_at)};
    if (field == "updated_at") return {0, std::to_string(e->updated_at)};
    const json::value* v = e->data.if_contains(field);
    if (!v || v->is_null()) return {-1, ""};
    if (v->is_number()) {
      char buf[40];
      // Adding 1e15 makes values above -1e15 positive, and zero padding to 30 characters lines up
      // the digits. So -5 becomes 999999999999995.000000 and 5 becomes 1000000000000005.000000,
      // each with leading zeros, and -5 sorts first.
      std::snprintf(buf, sizeof buf, "%030.6f", v->to_number<double>() + 1e15);
      return {0, buf};
    }
    return {0, v->is_string() ? lower(std::string(v->get_string())) : json::serialize(*v)};
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const Entry* x, const Entry* y) {
    auto rx = rank(x), ry = rank(y);
    // Entries with equal rank are ordered by id in the same direction, which gives one fixed
    // order, so that paging does not show a tied entry twice or skip it. Descending swaps the
    // operands instead of negating the result, because the sort needs a strict ordering.
    if (rx == ry) return dir == "asc" ? x->id < y->id : x->id > y->id;
    return dir == "asc" ? rx < ry : ry < rx;
  });
  auto total = static_cast<int64_t>(rows.size());
  json::array items;
  // Page 2 of size 25 covers rows 25 to 49. A page past the end starts at or beyond total, so the
  // loop does not run and the list is empty.
  for (int64_t i = (page - 1) * size; i < std::min(total, page * size); ++i) items.push_back(EntryJSON(*rows[i]));
  return JSONReply(
      200,
      json::object{
          {"items", items}, {"total", total}, {"page", page}, {"size", size}, {"pages", (total + size - 1) / size}});
}

// The type is checked first so that the caller can tell an unknown type from an unknown id. An id
// that belongs to another type's entry is reported as not found.
Reply Store::GetEntry(const std::string& key, int64_t id) {
  if (std::none_of(types_.begin(), types_.end(), [&](const ContentType& t) { return t.key == key; }))
    return Error(404, "content_type_not_found", "no content type " + key);
  for (const auto& e : entries_)
    if (e.type_key == key && e.id == id) return JSONReply(200, EntryJSON(e));
  return Error(404, "entry_not_found", "no " + key + " entry " + std::to_string(id));
}

namespace {

// Builds the data an entry write stores. `stored` is the entry's current data
// on update and null on create.
std::optional<json::object> EntryData(const ContentType& t, const json::value* data, const json::object* stored,
                                      const std::function<bool(int64_t)>& media,
                                      const std::function<bool(const std::string&, int64_t)>& entry, Reply& err) {
  auto bad = [&](const std::string& msg) {
    err = Error(422, "invalid_entry", msg);
    return std::nullopt;
  };
  if (!data || !data->is_object()) return bad("data: required, an object of field values");
  const json::object& in = data->get_object();
  // Unknown keys are refused before anything is built, so a misspelt field is reported instead of
  // being dropped from the stored data.
  for (const auto& kv : in)
    if (std::none_of(t.fields.begin(), t.fields.end(),
                     [&](const json::value& f) { return Str(f.get_object(), "key") == kv.key(); }))
      return bad(std::string(kv.key()) + ": unknown field");
  // The result is built afresh from the type's fields rather than merged into the stored data. A
  // key that no branch below fills is missing from the result, which is how an update clears it.
  json::object out;
  for (const auto& x : t.fields) {
    const json::object& f = x.get_object();
    std::string k = Str(f, "key"), vis = Str(f, "cms_visibility"), rule;
    const json::value* v = in.if_contains(k);
    json::value value;
    if (v) {
      value = *v;  // a sent key is written as sent, null included
    } else if (stored && vis != "editable" && stored->contains(k)) {
      value = stored->at(k);  // an absent readonly or hidden key keeps its stored value
    } else if (f.contains("default") && (!stored || vis != "editable")) {
      value = f.at("default");
    } else if (Flag(f, "required")) {
      return bad(k + ": required");
    } else {
      continue;  // an absent optional field (an absent editable field on update is cleared)
    }
    // Kept values and defaults are checked like sent ones, so a kept relation whose target entry
    // is gone makes the update fail.
    if (!ValidValue(f, value, rule, media, entry)) return bad(k + ": " + rule);
    out[k] = value;
  }
  return out;
}

}  // namespace

Reply Store::CreateEntry(const std::string& key, const json::object& body) {
  auto t = std::find_if(types_.begin(), types_.end(), [&](const ContentType& x) { return x.key == key; });
  if (t == types_.end()) return Error(404, "content_type_not_found", "no content type " + key);
  // Id 0 tells WriteEntry to create.
  return WriteEntry(key, 0, body);
}

Reply Store::UpdateEntry(const std::string& key, int64_t id, const json::object& body) {
  // Must not reach WriteEntry, where id 0 means create: an update of entry 0 would otherwise add a
  // new entry. The type is still checked first, to give the same errors as for other ids.
  if (id <= 0) {
    if (std::none_of(types_.begin(), types_.end(), [&](const ContentType& x) { return x.key == key; }))
      return Error(404, "content_type_not_found", "no content type " + key);
    return Error(404, "entry_not_found", "no " + key + " entry " + std::to_string(id));
  }
  return WriteEntry(key, id, body);
}

// The shared path of create and update. EntryData builds and checks the new data, the unique
// fields are then compared with the other entries, and only after that is the store changed, so a
// refused write leaves it untouched.
Reply Store::WriteEntry(const std::string& key, int64_t id, const json::object& body) {
  auto t = std::find_if(types_.begin(), types_.end(), [&](const ContentType& x) { return x.key == key; });
  if (t == types_.end()) return Error(404, "content_type_not_found", "no content type " + key);
  // Points into entries_, so nothing may be added to or removed from that list between this lookup
  // and the assignment further down.
  Entry* current = nullptr;
  if (id != 0) {
    for (auto& e : entries_)
      if (e.type_key == key && e.id == id) current = &e;
    if (!current) return Error(404, "entry_not_found", "no " + key + " entry " + std::to_string(id));
  }
  auto media = [&](int64_t m) {
    return std::any_of(media_.begin(), media_.end(), [&](const Media& x) { return x.id == m; });
  };
  auto entry = [&](const std::string& type, int64_t e) {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& x) { return x.type_key == type && x.id == e; });
  };
  Reply err;
  auto data = EntryData(*t, body.if_contains("data"), current ? &current->data : nullptr, media, entry, err);
  if (!data) return err;
  for (const auto& x : t->fields) {
    const json::object& f = x.get_object();
    std::string k = Str(f, "key");
    const json::value* v = data->if_contains(k);
    // Null and absent values are exempt from uniqueness, the same rule UpdateContentType applies
    // to stored entries.
    if (!Flag(f, "unique") || !v || v->is_null()) continue;
    for (const auto& e : entries_)
      if (e.type_key == key && e.id != id && e.data.if_contains(k) && e.data.at(k) == *v)
        return JSONReply(
            409, json::object{{"error", "unique_violation"},
                              {"message", k + ": must be unique; entry " + std::to_string(e.id) + " has this value"},
                              {"field", k}});
  }
  if (current) {
    current->data = *data;
    current->updated_at = t_;
    return JSONReply(200, EntryJSON(*current));
  }
  // All types draw ids from this one counter, so ids within a type can have gaps. Both timestamps
  // start equal, and an update moves only updated_at.
  entries_.push_back(Entry{next_entry_++, key, *data, t_, t_});
  return JSONReply(201, EntryJSON(entries_.back()));
}

Reply Store::DeleteEntry(const std::string& key, int64_t id) {
  if (std::none_of(types_.begin(), types_.end(), [&](const ContentType& t) { return t.key == key; }))
    return Error(404, "content_type_not_found", "no content type " + key);
  // The number of erased entries tells whether the id existed under this type, which saves a
  // separate lookup.
  auto n = std::erase_if(entries_, [&](const Entry& e) { return e.type_key == key && e.id == id; });
  if (n == 0) return Error(404, "entry_not_found", "no " + key + " entry " + std::to_string(id));
  return Reply{204, "", ""};
}

}  // namespace sandbox
