// httplib handlers for the sandbox. One catch-all handler per method turns
// the httplib request into a `Request` (path segments decoded from the raw
// target, so an escaped "/" stays inside its segment), and the store answers.
// The bearer key is checked before the body is read.
//
// Multipart bodies: httplib 0.11 reads multipart/form-data itself and only
// understands parts whose Content-Disposition starts with name="..."; the
// server sends "form-data; filename=...; name=file" (parameters in name
// order, bare, quoted or RFC 2231 forms). So the pre-routing handler renames
// the Content-Type of multipart requests before httplib reads the body, which
// then arrives whole in req.body and is parsed here.
#include "routes.h"

#include <cctype>

namespace sandbox {

namespace {

constexpr const char* kSavedType = "X-Sandbox-Multipart-Type";

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = Hex(s[i + 1]), l = Hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Splits "a; b=c; d=\"e;f\"" into its parameters; quoted values are unescaped.
std::vector<std::pair<std::string, std::string>> Params(const std::string& header) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = header.find(';');
  while (i != std::string::npos && i < header.size()) {
    ++i;
    size_t eq = header.find('=', i);
    if (eq == std::string::npos) break;
    std::string name = Lower(Trim(header.substr(i, eq - i))), value;
    size_t j = eq + 1;
    while (j < header.size() && header[j] == ' ') ++j;
    if (j < header.size() && header[j] == '"') {
      for (++j; j < header.size() && header[j] != '"'; ++j) {
        if (header[j] == '\\' && j + 1 < header.size()) ++j;
        value += header[j];
      }
      i = header.find(';', j);
    } else {
      size_t end = header.find(';', j);
      value = Trim(header.substr(j, end == std::string::npos ? std::string::npos : end - j));
      i = end;
    }
    out.emplace_back(name, value);
  }
  return out;
}

}  // namespace

std::vector<std::string> PathSegments(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  size_t i = path.empty() || path[0] != '/' ? 0 : 1;
  while (true) {
    size_t slash = path.find('/', i);
    out.push_back(PercentDecode(path.substr(i, slash == std::string::npos ? std::string::npos : slash - i)));
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  if (out.size() == 1 && out[0].empty()) out.clear();
  return out;
}

std::optional<std::vector<Upload>> ParseMultipart(const std::string& content_type, const std::string& body) {
  std::string boundary;
  for (const auto& [k, v] : Params(content_type))
    if (k == "boundary") boundary = v;
  if (boundary.empty()) return std::nullopt;
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  if (pos == std::string::npos) return std::nullopt;
  std::vector<Upload> parts;
  pos += delim.size();
  while (true) {
    if (body.compare(pos, 2, "--") == 0) return parts;  // closing delimiter
    if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return std::nullopt;
    size_t next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) return std::nullopt;
    Upload part;
    part.content = body.substr(head_end + 4, next - head_end - 4);
    std::string headers = body.substr(pos, head_end - pos);
    size_t line_start = 0;
    while (line_start <= headers.size()) {
      size_t eol = headers.find("\r\n", line_start);
      std::string line = headers.substr(line_start, eol == std::string::npos ? std::string::npos : eol - line_start);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = Lower(Trim(line.substr(0, colon))), value = Trim(line.substr(colon + 1));
        if (name == "content-type") part.content_type = Lower(value.substr(0, value.find(';')));
        if (name == "content-disposition") {
          std::string extended;
          for (const auto& [k, v] : Params(value)) {
            if (k == "name") part.field = v;
            if (k == "filename") part.filename = v;
            if (k == "filename*") extended = v;
          }
          if (!extended.empty()) {  // charset'language'percent-encoded
            size_t q = extended.find('\'');
            size_t q2 = q == std::string::npos ? std::string::npos : extended.find('\'', q + 1);
            if (q2 != std::string::npos) part.filename = PercentDecode(extended.substr(q2 + 1));
          }
        }
      }
      if (eol == std::string::npos) break;
      line_start = eol + 2;
    }
    parts.push_back(std::move(part));
    pos = next + 2 + delim.size();
  }
}

void Install(httplib::Server& srv, Store& store, const std::string& key) {
  // httplib gives each open connection a worker for as long as it is kept
  // alive; a client that runs many calls side by side (the MCP server does)
  // must not wait behind idle connections, so: more workers, shorter keep-alive.
  srv.new_task_queue = [] { return new httplib::ThreadPool(32); };
  srv.set_keep_alive_timeout(2);
  // An answer is written as head and body: without this the body waits for
  // the client's delayed acknowledgement of the head, about 40 ms per request
  // on a kept-alive connection.
  srv.set_tcp_nodelay(true);
  // Keep a connection for a whole run of calls rather than reconnecting every
  // five requests.
  srv.set_keep_alive_max_count(1000);
  srv.set_pre_routing_handler([key](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> path = PathSegments(req.target);
    bool open = path.size() >= 2 && path[0] == "v1" && path[1] == "public";
    if (!open) {
      // Constant-time comparison, so the answer time says nothing about the key.
      std::string got = req.get_header_value("Authorization"), want = "Bearer " + key;
      bool ok = got.size() == want.size() && !key.empty();
      unsigned char diff = 0;
      for (size_t i = 0; ok && i < got.size(); ++i)
        diff |= static_cast<unsigned char>((i < 7 ? std::tolower(got[i]) : got[i]) ^
                                           (i < 7 ? std::tolower(want[i]) : want[i]));
      if (!ok || diff != 0) {
        Reply r = Error(401, "unauthorized", "a valid API key is required: send Authorization: Bearer <key>");
        res.status = r.status;
        res.set_content(r.body, r.content_type.c_str());
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    std::string type = req.get_header_value("Content-Type");
    if (Lower(type).starts_with("multipart/form-data")) {
      // See the comment at the top: keep httplib's multipart reader away from this body.
      auto& headers = const_cast<httplib::Request&>(req).headers;
      headers.erase("Content-Type");
      headers.emplace("Content-Type", "application/octet-stream");
      headers.emplace(kSavedType, type);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handle = [&store](const httplib::Request& hreq, httplib::Response& res) {
    Request req;
    req.method = hreq.method;
    req.path = PathSegments(hreq.target);
    for (const auto& [k, v] : hreq.params) req.query.emplace(k, v);
    req.body = hreq.body;
    req.content_type = hreq.get_header_value("Content-Type");
    if (hreq.has_header(kSavedType)) {
      req.content_type = hreq.get_header_value(kSavedType);
      req.parts = ParseMultipart(req.content_type, hreq.body);
      if (!req.parts) req.multipart_malformed = true;
      req.body.clear();
    }
    Reply r = store.Handle(req);
    res.status = r.status;
    if (r.status != 204) res.set_content(r.body, r.content_type.c_str());
  };
  srv.Get(".*", handle);
  srv.Post(".*", handle);
  srv.Put(".*", handle);
  srv.Patch(".*", handle);
  srv.Delete(".*", handle);
}

}  // namespace sandbox
