// curl_relay: what a stdio relay costs when libcurl does its HTTP the way
// dorivane-mcp drives it, with as little else as can answer the benchmark.
// Run in place of the server (`run.sh --floor -- build/bench/bench/curl_relay`),
// its figures against the relay floor are the part of the server's that
// comes with libcurl; what the server costs beyond them is its own.
//
// Driven like the client's loop: one epoll loop, one multi handle with
// CURLMOPT_SOCKETFUNCTION and CURLMOPT_TIMERFUNCTION, curl_multi_socket_action
// with the event's bits; pooled easy handles with the same options set once
// (libcurl opening and closing their sockets through the loop, which keeps
// them in the epoll set) and the same ones set per transfer; the URL a copy
// of the base URL's handle with its path set; the same header list, built
// once. Each body is held whole, trimmed, escaped with the server's escaper
// (HTML-safe) and written as one line.
//
// Not a server: it answers initialize, tools/list, ping and tools/call of
// get_article {"id": N} only, finds the request's "id" and the argument by
// searching the line, writes standard output blocking, and checks nothing.
// DORIVANE_URL and DORIVANE_API_KEY as for the server.
#include <curl/curl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"

namespace {

int epollFd = -1;
CURLM* multi = nullptr;
CURLU* baseUrl = nullptr;
std::string basePath;
curl_slist* headers = nullptr;
long timerMs = -1;  // libcurl's timer: -1 none, else milliseconds from when it was set
std::vector<CURL*> idleEasies;
std::vector<CURLU*> spareUrls;
std::size_t inFlight = 0;

struct Transfer {
  std::string id;  // the request's id as written
  std::string body;
  std::string line;  // the answer
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  char error[CURL_ERROR_SIZE];
};
std::vector<Transfer*> spareTransfers;  // finished transfers, their buffers kept

void writeAll(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(1, s.data(), s.size());
    if (n < 0) {
      std::perror("curl_relay: write");
      std::exit(1);
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void answer(std::string_view id, std::string_view result) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line += id;
  line += R"(,"result":)";
  line += result;
  line += "}\n";
  writeAll(line);
}

Transfer* takeTransfer() {
  if (spareTransfers.empty()) return new Transfer;
  Transfer* t = spareTransfers.back();
  spareTransfers.pop_back();
  t->body.clear();
  t->line.clear();
  return t;
}

std::size_t onBody(char* p, std::size_t, std::size_t n, void* data) {
  static_cast<Transfer*>(data)->body.append(p, n);
  return n;
}

// By descriptor: a socket's place in the epoll set. A connection's socket
// that libcurl no longer wants events of stays in the set, parked, as the
// event loop keeps one: asked for the same events again it costs no
// epoll_ctl; an event while parked takes it out. Other sockets (a resolver's,
// which libcurl closes without telling) leave the set at once.
struct Watch {
  std::uint32_t events = 0;
  bool added = false;
  bool parked = false;
  bool connection = false;  // opened through onOpenSocket, closed through onCloseSocket
};
std::vector<Watch> watches;

Watch& watchOf(int fd) {
  if (static_cast<std::size_t>(fd) >= watches.size()) watches.resize(static_cast<std::size_t>(fd) + 1);
  return watches[static_cast<std::size_t>(fd)];
}

void drop(int fd) {
  Watch& w = watchOf(fd);
  if (w.added) epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
  w = Watch{};
}

int onSocket(CURL*, curl_socket_t fd, int what, void*, void*) {
  Watch& w = watchOf(fd);
  if (what == CURL_POLL_REMOVE) {
    if (w.connection)
      w.parked = w.added;
    else
      drop(fd);
    return 0;
  }
  std::uint32_t events = 0;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= EPOLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= EPOLLOUT;
  if (!w.added || w.events != events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epollFd, w.added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    w.events = events;
    w.added = true;
  }
  w.parked = false;
  return 0;
}

curl_socket_t onOpenSocket(void*, curlsocktype, curl_sockaddr* a) {
  const int fd = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  drop(fd);  // what was known of the number was another descriptor's
  watchOf(fd).connection = true;
  return fd;
}

int onCloseSocket(void*, curl_socket_t fd) {
  drop(fd);
  return close(fd);
}

int onTimer(CURLM*, long ms, void*) {
  timerMs = ms;
  return 0;
}

CURL* takeEasy() {
  if (!idleEasies.empty()) {
    CURL* e = idleEasies.back();
    idleEasies.pop_back();
    return e;
  }
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  return e;
}

// The text after `"name":` and any blanks, or empty.
std::string_view member(std::string_view line, std::string_view name, std::size_t from = 0) {
  const std::size_t at = line.find(name, from);
  if (at == std::string_view::npos) return {};
  std::size_t i = at + name.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == ':')) ++i;
  return line.substr(i);
}

std::string_view scalar(std::string_view v) {
  std::size_t n = 0;
  while (n < v.size() && v[n] != ',' && v[n] != '}' && v[n] != ' ') ++n;
  return v.substr(0, n);
}

void call(std::string_view id, std::string_view article) {
  Transfer* t = takeTransfer();
  t->id = id;
  t->easy = takeEasy();
  if (!spareUrls.empty()) {
    t->url = spareUrls.back();
    spareUrls.pop_back();
  } else {
    t->url = curl_url_dup(baseUrl);
  }
  std::string path = basePath;
  path += "/v1/article/";
  path += article;
  curl_url_set(t->url, CURLUPART_PATH, path.c_str(), 0);
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_CURLU, t->url);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_multi_add_handle(multi, e);
  ++inFlight;
}

void complete(CURL* e, CURLcode rc) {
  Transfer* t = nullptr;
  curl_easy_getinfo(e, CURLINFO_PRIVATE, &t);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, e);
  std::string_view text(t->body);
  while (!text.empty() && std::strchr(" \t\r\n", text.front()) != nullptr) text.remove_prefix(1);
  while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.remove_suffix(1);
  const bool failed = rc != CURLE_OK || status < 200 || status > 299;
  std::string& out = t->line;
  out = R"({"jsonrpc":"2.0","id":)";
  out += t->id;
  out += R"(,"result":{"content":[{"type":"text","text":")";
  if (rc != CURLE_OK) {
    dorivane::json::appendEscaped(out, t->error, dorivane::json::Escape::HtmlSafe);
  } else {
    if (failed) out += "HTTP " + std::to_string(status) + ": ";
    dorivane::json::appendEscaped(out, text, dorivane::json::Escape::HtmlSafe);
  }
  out += failed ? "\"}],\"isError\":true}}\n" : "\"}],\"isError\":false}}\n";
  writeAll(out);
  idleEasies.push_back(e);
  spareUrls.push_back(t->url);
  spareTransfers.push_back(t);
  --inFlight;
}

void drain() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg == CURLMSG_DONE) complete(m->easy_handle, m->data.result);
  }
}

void handle(std::string_view line) {
  const std::string_view method = member(line, "\"method\"");
  const std::string_view id = scalar(member(line, "\"id\""));
  if (method.empty() || line.find("\"id\"") > line.find("\"method\"")) {
    // No id before the method: a notification (the driver writes the id first).
    if (id.empty() || method.empty()) return;
  }
  if (method.starts_with("\"tools/call\"")) {
    const std::size_t args = line.find("\"arguments\"");
    call(id, scalar(member(line, "\"id\"", args)));
  } else if (method.starts_with("\"initialize\"")) {
    std::string_view version = member(line, "\"protocolVersion\"");
    version = version.substr(0, version.find('"', 1) + 1);
    std::string r = R"({"protocolVersion":)";
    r += version;
    r += R"(,"capabilities":{"tools":{}},"serverInfo":{"name":"curl-relay","version":"0"}})";
    answer(id, r);
  } else if (method.starts_with("\"tools/list\"")) {
    answer(id, R"({"tools":[{"name":"get_article","description":"Gets an article.","inputSchema":{"type":"object",)"
               R"("properties":{"id":{"type":"integer"}},"required":["id"]}}]})");
  } else if (method.starts_with("\"ping\"")) {
    answer(id, "{}");
  }
}

}  // namespace

int main() {
  const char* url = std::getenv("DORIVANE_URL");
  const char* key = std::getenv("DORIVANE_API_KEY");
  if (url == nullptr || key == nullptr) {
    std::fputs("curl_relay: DORIVANE_URL and DORIVANE_API_KEY are needed\n", stderr);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  baseUrl = curl_url();
  if (curl_url_set(baseUrl, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    std::fputs("curl_relay: DORIVANE_URL is no URL\n", stderr);
    return 2;
  }
  char* path = nullptr;
  if (curl_url_get(baseUrl, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
    basePath = path;
    while (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
  }
  curl_free(path);

  for (const char* h : {"Accept:", "Expect:", "User-Agent: dorivane-mcp", "Content-Type:"})
    headers = curl_slist_append(headers, h);
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  std::string codings;
  auto coding = [&codings](const char* c) { codings += codings.empty() ? c : std::string(", ") + c; };
  if (v->features & CURL_VERSION_LIBZ) {
    coding("deflate");
    coding("gzip");
  }
  if (v->features & CURL_VERSION_BROTLI) coding("br");
  if (v->features & CURL_VERSION_ZSTD) coding("zstd");
  if (!codings.empty()) headers = curl_slist_append(headers, ("Accept-Encoding: " + codings).c_str());
  headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + key).c_str());

  epollFd = epoll_create1(EPOLL_CLOEXEC);
  multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 512L);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &onSocket);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &onTimer);
  epoll_event in{};
  in.events = EPOLLIN;
  in.data.fd = 0;
  epoll_ctl(epollFd, EPOLL_CTL_ADD, 0, &in);

  std::string input;
  std::size_t scanned = 0;
  bool open = true;
  std::vector<char> chunk(256 * 1024);
  epoll_event events[256];
  int running = 0;
  while (open || inFlight > 0) {
    if (timerMs == 0) {
      timerMs = -1;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      drain();
      continue;
    }
    const int n = epoll_wait(epollFd, events, 256, static_cast<int>(timerMs));
    if (n == 0 && timerMs > 0) {
      timerMs = -1;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      drain();
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == 0) {
        const ssize_t got = read(0, chunk.data(), chunk.size());
        if (got <= 0) {
          open = false;
          epoll_ctl(epollFd, EPOLL_CTL_DEL, 0, nullptr);
          continue;
        }
        input.append(chunk.data(), static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t nl; (nl = input.find('\n', scanned)) != std::string::npos; scanned = start) {
          handle(std::string_view(input).substr(start, nl - start));
          start = nl + 1;
        }
        input.erase(0, start);
        scanned = input.size();
        continue;
      }
      if (watchOf(fd).parked) {
        drop(fd);
        continue;
      }
      int bits = 0;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) bits |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) bits |= CURL_CSELECT_OUT;
      if (events[i].events & EPOLLERR) bits |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi, fd, bits, &running);
      drain();
    }
  }
  return 0;
}
