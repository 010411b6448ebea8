// The catalogue as the client sees it: capabilities derived from what is
// registered, and the four lists (tools, resources, resource templates,
// prompts) in byte order of their keys, paged by 1000.
//
// Every item is rendered once, when Methods is built; the first page (the
// only one with the present catalogue) is kept as the whole answer text. A
// cursor is the base64 form of the last key of the page before; a page starts
// after that key, so any key works, registered or not.
//
// Member order of the items, fixed since clients and tests compare the lists
// byte for byte: alphabetical
// ("annotations", "description", "inputSchema", "name"; "description",
// "mimeType", "name", "uri"; "arguments", "description", "name"), a prompt
// argument "name", "description", "required". Plain escaping, except the
// pre-rendered input schemas, which are HTML-safe already.
#include <algorithm>
#include <functional>

#include "json/writer.h"
#include "mcp/methods_detail.h"
#include "text/base64.h"

namespace dorivane::mcp::detail {

namespace {

std::string toolItem(const Tool& t) {
  json::Writer w(json::Escape::Plain);
  w.beginObject();
  if (t.annotations) {
    const ToolAnnotations& a = *t.annotations;
    w.key("annotations").beginObject();
    if (a.destructiveHint) w.key("destructiveHint").boolean(*a.destructiveHint);
    w.key("idempotentHint").boolean(a.idempotentHint);
    if (a.openWorldHint) w.key("openWorldHint").boolean(*a.openWorldHint);
    w.key("readOnlyHint").boolean(a.readOnlyHint);
    if (!a.title.empty()) w.key("title").string(a.title);
    w.endObject();
  }
  if (!t.description.empty()) w.key("description").string(t.description);
  w.key("inputSchema").raw(t.inputSchema.empty() ? std::string_view("{\"type\":\"object\"}") : t.inputSchema);
  w.key("name").string(t.name);
  w.endObject();
  return w.take();
}

std::string resourceItem(const Resource& r) {
  json::Writer w(json::Escape::Plain);
  w.beginObject();
  if (!r.description.empty()) w.key("description").string(r.description);
  if (!r.mimeType.empty()) w.key("mimeType").string(r.mimeType);
  w.key("name").string(r.name);
  w.key("uri").string(r.uri);
  w.endObject();
  return w.take();
}

std::string promptItem(const Prompt& p) {
  // Members in the fixed order of every item: arguments, description, name.
  json::Writer w(json::Escape::Plain);
  w.beginObject();
  if (!p.arguments.empty()) {
    w.key("arguments").beginArray();
    for (const auto& a : p.arguments) {
      w.beginObject().key("name").string(a.name);
      if (!a.description.empty()) w.key("description").string(a.description);
      if (a.required) w.key("required").boolean(true);
      w.endObject();
    }
    w.endArray();
  }
  if (!p.description.empty()) w.key("description").string(p.description);
  w.key("name").string(p.name);
  w.endObject();
  return w.take();
}

template <class T, class Render>
ListItems makeList(std::string member, const std::map<std::string, std::size_t, std::less<>>& index,
                   const std::vector<T>& all, Render render) {
  ListItems list;
  list.member = std::move(member);
  list.items.reserve(index.size());
  for (const auto& [key, i] : index) list.items.emplace_back(key, render(all[i]));
  list.firstPage = *listPage(list, "");
  return list;
}

std::string capabilitiesOf(const Catalog& c) {
  std::string out = "{\"logging\":{}";
  if (c.hasPrompts) out += ",\"prompts\":{\"listChanged\":true}";
  if (c.hasResources) out += ",\"resources\":{\"listChanged\":true}";
  if (c.hasTools) out += ",\"tools\":{\"listChanged\":true}";
  out += '}';
  return out;
}

// A page's cache scope made "private" (listPage writes "public" first).
void privateScope(std::string& page) {
  constexpr std::string_view kPublic = R"({"ttlMs":0,"cacheScope":"public")";
  if (page.starts_with(kPublic)) page.replace(0, kPublic.size(), R"({"ttlMs":0,"cacheScope":"private")");
}

// keep: which of the list's keys the caller may see (null: all of them).
void answerList(Request& req, const ListItems& list, const std::function<bool(const std::string&)>& keep = nullptr) {
  ParamsReader p(req.msg->method, req.paramsType, req.msg->params);
  if (auto r = p.start(); !r) return req.respond(std::unexpected(r.error()));
  auto cursor = p.text("cursor");
  if (!cursor) return req.respond(std::unexpected(cursor.error()));
  if (keep) {
    ListItems shown;
    shown.member = list.member;
    for (const auto& item : list.items)
      if (keep(item.first)) shown.items.push_back(item);
    // What this caller sees is not every caller's: no shared cache may keep it.
    auto page = listPage(shown, *cursor);
    if (page) privateScope(*page);
    return req.respond(std::move(page));
  }
  if (cursor->empty()) return req.respond(std::string(list.firstPage));
  req.respond(listPage(list, *cursor));
}

}  // namespace

Result<std::string> listPage(const ListItems& list, std::string_view cursor) {
  auto begin = list.items.begin();
  if (!cursor.empty()) {
    std::string after;
    if (!text::appendBase64Decoded(after, cursor, text::LineBreaks::Refused))
      return fail(codes::kInvalidParams, "invalid params");
    begin = std::upper_bound(list.items.begin(), list.items.end(), after,
                             [](const std::string& k, const auto& item) { return k < item.first; });
  }
  const auto left = static_cast<std::size_t>(list.items.end() - begin);
  const auto end = begin + static_cast<std::ptrdiff_t>(std::min(left, kPageSize));

  std::size_t size = 96 + list.member.size();
  for (auto it = begin; it != end; ++it) size += it->second.size() + 1;
  std::string out;
  out.reserve(size);
  out += "{\"ttlMs\":0,\"cacheScope\":\"public\"";
  if (end != list.items.end()) {
    out += ",\"nextCursor\":";
    json::appendString(out, text::base64Encode((end - 1)->first), json::Escape::Plain);
  }
  out += ",\"";
  out += list.member;
  out += "\":[";
  for (auto it = begin; it != end; ++it) {
    if (it != begin) out += ',';
    out += it->second;
  }
  out += "]}";
  return out;
}

Catalog buildCatalog(const Server& server) {
  Catalog c;
  c.info = server.info();
  c.instructions = server.instructions();
  c.hasTools = !server.tools().empty();
  c.hasResources = !server.resources().empty();
  c.hasPrompts = !server.prompts().empty();
  c.capabilities = capabilitiesOf(c);
  json::Writer w(json::Escape::Plain);
  w.beginObject().key("name").string(c.info.name).key("version").string(c.info.version).endObject();
  c.serverInfo = w.take();
  c.tools = makeList("tools", server.toolIndex(), server.tools(), toolItem);
  c.resources = makeList("resources", server.resourceIndex(), server.resources(), resourceItem);
  c.prompts = makeList("prompts", server.promptIndex(), server.prompts(), promptItem);
  c.templates.member = "resourceTemplates";  // no templates are ever registered
  c.templates.firstPage = *listPage(c.templates, "");
  return c;
}

// With grants, each list shows only what they allow.
void handleToolsList(Request& req) {
  if (!req.ctx.grants) return answerList(req, req.catalog->tools);
  const Grants& g = *req.ctx.grants;
  answerList(req, req.catalog->tools, [&](const std::string& name) {
    const Tool* t = req.server.findTool(name);
    return t != nullptr && neededScope(g, *t).granted;
  });
}
void handleResourcesList(Request& req) {
  if (!req.ctx.grants) return answerList(req, req.catalog->resources);
  const bool read = req.ctx.grants->read.granted;
  answerList(req, req.catalog->resources, [read](const std::string&) { return read; });
}
void handleTemplatesList(Request& req) { answerList(req, req.catalog->templates); }
void handlePromptsList(Request& req) {
  if (!req.ctx.grants) return answerList(req, req.catalog->prompts);
  const bool write = req.ctx.grants->write.granted;
  answerList(req, req.catalog->prompts, [write](const std::string&) { return write; });
}

}  // namespace dorivane::mcp::detail
