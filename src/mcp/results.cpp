// Wire forms of the method answers (handshake, tool results, resource reads,
// prompt results) and the small text helpers they use: "%q" quoting, base64
// for list cursors, the one -32601 message.
//
// Escaping: the handshake, resource and prompt answers are written with Plain
// escaping ("<", ">", "&" as they are); tool-result content is HTML-safe.
// Tool results and resource texts may be 8 MiB: each is written once, straight
// into the answer string.
#include <array>

#include "json/writer.h"
#include "mcp/methods_detail.h"

namespace dorivane::mcp::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or length 0 for a byte that does not start a valid sequence.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0, min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + len > s.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Characters that "%q" leaves as they are: graphic characters and the ASCII
// blank. Controls, format characters, separators other than the blank,
// private-use and non-characters are escaped.
bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0 || r == 0xA0 || r == 0xAD) return false;
  if (r == 0x061C || (r >= 0x0600 && r <= 0x0605) || r == 0x06DD || r == 0x070F || r == 0x1680 || r == 0x180E)
    return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool isSupportedVersion(std::string_view v) {
  for (auto s : kSupportedVersions)
    if (s == v) return true;
  return false;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string base64Encode(std::string_view s) {
  std::string out;
  out.reserve((s.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                       static_cast<unsigned char>(s[i + 2]);
    out += kB64[(v >> 18) & 63], out += kB64[(v >> 12) & 63], out += kB64[(v >> 6) & 63], out += kB64[v & 63];
  }
  if (i + 1 == s.size()) {
    const unsigned v = static_cast<unsigned char>(s[i]) << 16;
    out += kB64[(v >> 18) & 63], out += kB64[(v >> 12) & 63], out += "==";
  } else if (i + 2 == s.size()) {
    const unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
    out += kB64[(v >> 18) & 63], out += kB64[(v >> 12) & 63], out += kB64[(v >> 6) & 63], out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = s[i + k];
      unsigned d = 0;
      if (c == '=') {
        // Padding only in the last group's last one or two places.
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        ++pad;
      } else {
        if (pad) return std::nullopt;
        const auto pos = kB64.find(c);
        if (pos == std::string_view::npos) return std::nullopt;
        d = static_cast<unsigned>(pos);
      }
      v = (v << 6) | d;
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

Error methodNotFound(std::string_view method) {
  return Error(codes::MethodNotFound, "method not found: " + quote(method));
}

void appendId(std::string& out, const boost::json::value& id) {
  if (id.is_int64()) {
    json::appendInt(out, id.as_int64());
  } else if (id.is_string()) {
    json::appendString(out, id.as_string(), json::Escape::Plain);
  } else {
    json::appendSorted(out, id, json::Escape::Plain);
  }
}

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

std::string toolResultText(std::string_view text, bool isError) {
  static constexpr std::string_view head = "{\"content\":[{\"type\":\"text\",\"text\":";
  std::string out;
  // Room for the text with escapes and the dated members, so the one large
  // append rarely reallocates. HTML-heavy text grows by a fifth or more when
  // escaped; reserved room that is never written costs no resident memory.
  out.reserve(head.size() + text.size() + text.size() / 2 + 256);
  out += head;
  json::appendString(out, text, json::Escape::HtmlSafe);
  out += "}]";
  if (isError) out += ",\"isError\":true";
  out += '}';
  return out;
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
      out += ",\"text\":";
      json::appendString(out, *c.text, json::Escape::Plain);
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
    w.beginObject().key("role").string(m.role);
    w.key("content").beginObject().key("type").string("text").key("text").string(m.text).endObject();
    w.endObject();
  }
  w.endArray().endObject();
  return w.take();
}

}  // namespace dorivane::mcp::detail
