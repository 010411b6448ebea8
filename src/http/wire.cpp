/*
 * Builds answer heads and event stream chunks as strings ready to send, and takes apart the small
 * texts that come with a request. The functions keep no state and do no input or output. A chunked
 * answer is an answerHead with a negative length, then chunks from eventChunk and commentChunk,
 * then kLastChunk.
 */
#include "http/wire.h"

#include <boost/beast/http/status.hpp>

#include "text/hex.h"

namespace dorivane::http {

std::string answerHead(int status, std::string_view contentType, long long length, bool close, const Headers& extra) {
  namespace bhttp = boost::beast::http;
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  std::string out = "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  if (!contentType.empty()) {
    out += "Content-Type: ";
    out += contentType;
    out += "\r\n";
  }
  if (length >= 0) {
    out += "Content-Length: ";
    out += std::to_string(length);
    out += "\r\n";
  } else {
    out += "Transfer-Encoding: chunked\r\n";
  }
  if (close) out += "Connection: close\r\n";
  for (const auto& [name, value] : extra) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

namespace {

void appendHex(std::string& out, std::size_t n) {
  char buf[16];
  int at = 16;
  // Digits are filled in from the end of the buffer; testing after the first one makes 0 come out
  // as "0".
  do {
    buf[--at] = text::kLowerHex[n & 15];
    n >>= 4;
  } while (n != 0);
  out.append(buf + at, static_cast<std::size_t>(16 - at));
}

}  // namespace

std::string eventChunk(std::string_view data) {
  constexpr std::string_view head = "event: message\ndata: ";
  std::string out;
  out.reserve(data.size() + 48);
  // The size counts the event with its two closing line feeds but not the chunk's own CR LF: 10
  // bytes of data give 21 + 10 + 2 = 33, written as 21 in hex.
  appendHex(out, head.size() + data.size() + 2);
  out += "\r\n";
  out += head;
  out += data;  // compact JSON: no line breaks
  out += "\n\n\r\n";
  return out;
}

std::string commentChunk() { return "2\r\n:\n\r\n"; }

std::optional<std::string_view> bearerToken(std::string_view v) {
  constexpr std::string_view scheme = "bearer";
  // The length test comes first so that the byte after the scheme exists; it must be a blank, so
  // "bearerabc" is refused.
  if (v.size() <= scheme.size() || (v[scheme.size()] != ' ' && v[scheme.size()] != '\t')) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return std::nullopt;
  }
  v.remove_prefix(scheme.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c == ' ' || c == '\t') return std::nullopt;
  return v;
}

std::optional<std::string> headerValue(std::string_view raw) {
  constexpr std::string_view open = "=?base64?", close = "?=";
  // The length test keeps the two marks from overlapping: "=?base64?=" has 10 bytes where both
  // need 11, and is returned as plain text.
  if (raw.size() < open.size() + close.size() || raw.substr(0, open.size()) != open ||
      raw.substr(raw.size() - close.size()) != close)
    return std::string(raw);
  raw = raw.substr(open.size(), raw.size() - open.size() - close.size());
  std::string out;
  unsigned bits = 0;
  int have = 0;
  std::size_t i = 0;
  for (; i < raw.size() && raw[i] != '='; ++i) {
    const char c = raw[i];
    int v = -1;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    have += 6;
    // A byte is written once 8 bits are gathered: "TQ==" gives 19 and 16, so bits is 1232 with 12
    // held, 1232 >> 4 is 77 ('M'), and the 4 left over are dropped.
    if (have >= 8) {
      have -= 8;
      out += static_cast<char>((bits >> have) & 0xFF);
    }
  }
  for (; i < raw.size(); ++i)
    if (raw[i] != '=') return std::nullopt;
  return out;
}

std::string logField(std::string_view text, std::size_t max) {
  if (text.empty()) return "-";
  std::string out;
  for (char c : text.substr(0, max)) out += (c > ' ' && c < 0x7F) ? c : '?';
  return out;
}

std::string_view peerAddress(std::string_view remote) {
  if (remote.starts_with('[')) {
    // In "[::1]:5678" the bracket closes at 4, so the 3 bytes from 1 on are taken; without one,
    // the rest of the text is.
    const auto end = remote.find(']');
    return remote.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  }
  return remote.substr(0, remote.rfind(':'));
}

}  // namespace dorivane::http
