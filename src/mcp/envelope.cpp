/*
 * Builds JSON-RPC answers as a list of string pieces, so that a result's text is moved rather than
 * copied. appendAnswer makes one envelope, leaving error bodies to appendErrorObject, and
 * appendBatch moves finished envelopes into one array. The append functions keep what the caller
 * already holds in front.
 */
#include "mcp/envelope.h"

#include <string_view>

#include "json/writer.h"

namespace dorivane::mcp {

void appendErrorObject(std::string& out, const Error& e) {
  json::Writer w(json::Escape::Plain);
  w.beginObject().key("code").integer(e.code).key("message").string(e.message);
  // Data is written raw, so it must already be JSON text.
  if (!e.data.empty()) w.key("data").raw(e.data);
  w.endObject();
  out += w.str();
}

void appendAnswer(std::vector<std::string>& pieces, const RequestId* id, Result<std::string>&& r) {
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
  std::string head;
  // Room for the id and the member name after it: one allocation for most.
  head.reserve(kHead.size() + (id != nullptr ? id->value.size() : 4) + 16);
  head += kHead;
  if (id != nullptr)
    id->appendJSON(head);
  else
    head += "null";
  if (r) {
    head += R"(,"result":)";
    pieces.push_back(std::move(head));
    // An empty text is no JSON value; an empty object is the answer of a method without result.
    pieces.push_back(r->empty() ? std::string("{}") : std::move(*r));
    pieces.emplace_back("}");
    return;
  }
  head += R"(,"error":)";
  appendErrorObject(head, r.error());
  head += '}';
  pieces.push_back(std::move(head));
}

void appendBatch(std::vector<std::string>& pieces, std::vector<std::vector<std::string>>& envelopes) {
  std::size_t n = pieces.size() + 1;
  for (const auto& e : envelopes) n += e.size();
  pieces.reserve(n);
  pieces.emplace_back("[");
  bool first = true;
  for (auto& e : envelopes) {
    if (e.empty()) continue;
    // The comma joins the previous envelope's last piece, as the closing bracket does below, so
    // two three-piece results make seven pieces. If every envelope is empty, the text is "[]".
    if (!first) pieces.back() += ',';
    first = false;
    for (auto& p : e) pieces.push_back(std::move(p));
  }
  pieces.back() += ']';
}

std::size_t sizeOf(const std::vector<std::string>& pieces) {
  std::size_t n = 0;
  for (const auto& p : pieces) n += p.size();
  return n;
}

std::string envelope(const RequestId* id, Result<std::string>&& r) {
  std::vector<std::string> pieces;
  appendAnswer(pieces, id, std::move(r));
  // front() exists because appendAnswer pushes three pieces for a result and one for an error.
  std::string out = std::move(pieces.front());
  for (std::size_t i = 1; i < pieces.size(); ++i) out += pieces[i];
  return out;
}

}  // namespace dorivane::mcp
