// Wire forms of the method answers (handshake, tool results, resource reads,
// prompt results), the one -32601 message and the out-of-memory answer.
//
// Escaping: the answers themselves are written with Plain escaping ("<", ">",
// "&" as they are); content items (of tool results, resource reads and prompt
// messages) HTML-safe.
// Tool results and resource texts may be 8 MiB: each is written once, straight
// into the answer string.
#include <array>

#include "json/writer.h"
#include "mcp/methods_detail.h"

namespace dorivane::mcp::detail {

Error methodNotFound(std::string_view method) {
  return Error(codes::kMethodNotFound, "method not found: " + quote(method));
}

Error outOfMemory() { return Error(codes::kInternalError, "internal error: out of memory"); }

std::string initializeResult(const Catalog& c, std::string_view version) {
  std::string out = "{\"capabilities\":";
  out += c.capabilities;
  if (!c.instructions.empty()) {
    out += ",\"instructions\":";
    json::appendString(out, c.instructions, json::Escape::Plain);
  }
  out += ",\"protocolVersion\":";
  json::appendString(out, version, json::Escape::Plain);
  out += ",\"serverInfo\":";
  out += c.serverInfo;
  out += '}';
  return out;
}

namespace {

// A tool result is kToolResultHead, the escaped text, and this tail.
void closeToolResult(std::string& out, bool isError) {
  out += "\"}]";
  if (isError) out += ",\"isError\":true";
  out += '}';
}

}  // namespace

std::string toolResultText(EscapedText&& text, bool isError) {
  // In place: the head is there from the start, the tail goes into the room
  // reserved behind.
  std::string out = std::move(text).take();
  closeToolResult(out, isError);
  return out;
}

std::string toolResultText(std::string_view text, bool isError) {
  EscapedText escaped;
  escaped.reserve(text.size());
  escaped.append(text);
  return toolResultText(std::move(escaped), isError);
}

std::string readResultText(const ReadResult& r, std::string_view requestUri, const Resource& resource) {
  std::size_t size = 128;
  for (const auto& c : r.contents) size += c.uri.size() + c.mimeType.size() + (c.text ? c.text->size() : 0) + 64;
  std::string out;
  out.reserve(size);
  out += "{\"contents\":[";
  bool first = true;
  for (const auto& c : r.contents) {
    if (!first) out += ',';
    first = false;
    // Empty URI and MIME type are filled from the request and the registration.
    out += "{\"uri\":";
    json::appendString(out, c.uri.empty() ? requestUri : std::string_view(c.uri), json::Escape::Plain);
    const std::string_view mime = c.mimeType.empty() ? std::string_view(resource.mimeType) : c.mimeType;
    if (!mime.empty()) {
      out += ",\"mimeType\":";
      json::appendString(out, mime, json::Escape::Plain);
    }
    if (c.text && !c.text->empty()) {  // an empty text is left out, as an absent one
      // Content items are written HTML-safe, like the content of tool results.
      out += ",\"text\":";
      json::appendString(out, *c.text, json::Escape::HtmlSafe);
    }
    out += '}';
  }
  out += "],\"ttlMs\":0,\"cacheScope\":\"public\"}";
  return out;
}

std::string promptResultText(const PromptResult& r) {
  json::Writer w(json::Escape::Plain);
  w.beginObject();
  if (!r.description.empty()) w.key("description").string(r.description);
  w.key("messages").beginArray();
  for (const auto& m : r.messages) {
    // "content" before "role" (clients and tests compare the answer byte for
    // byte); the content item HTML-safe, like the content of tool results.
    w.beginObject().key("content").beginObject().key("type").string("text").key("text");
    w.setEscape(json::Escape::HtmlSafe);
    w.string(m.text);
    w.setEscape(json::Escape::Plain);
    w.endObject().key("role").string(m.role);
    w.endObject();
  }
  w.endArray().endObject();
  return w.take();
}

}  // namespace dorivane::mcp::detail
