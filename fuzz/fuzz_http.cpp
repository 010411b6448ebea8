// libFuzzer target over the HTTP mode's connections: the bytes are a client's
// side of one connection, written in pieces to a socket pair whose other end
// http::Connections serves on an event loop turned here (no listener, no
// thread), through the request parser, the head checks, the routes, the
// method layer (against a small synthetic server whose handlers answer at
// once) and the answers' writing.
//
// The input: byte 0 holds the number of piece sizes that follow (low four
// bits) and four switches: 0x10 ends the connection with close() rather than
// shutdown(SHUT_WR), 0x20 gives the server's end a small send buffer (its
// answers go out in several writes), 0x40 also cuts after every request and
// 0x80 after every request's head (where the request bytes frame them, read
// here with a parser of the same kind). Each size byte b is a piece of b + 1
// bytes below 0xC0, else (b - 0xBF) * 256 bytes; the sizes repeat until the
// input is written. After every piece the loop is turned until nothing more
// happens, and what the server wrote is read. In request heads,
// "Mcp-Session-Id: $session" is written with the last session id the server
// gave on this connection, so that a classic session's later requests reach
// it.
//
// What it looks for, besides crashes and sanitizer reports: output that is
// not a series of well-framed HTTP/1.1 answers (status line, header lines,
// then exactly the body that Content-Length or the chunked framing says,
// none for HEAD, 204 or "100 Continue"; a JSON body that is not JSON; an
// event stream whose events are not JSON); a "100 Continue" to a request that
// did not ask for one, or twice; more answers than requests begun; bytes
// after an answer with "Connection: close", a framing refusal without it, or
// a server that does not end its output after it; requests left unanswered
// on a connection that stays open; a connection that outlives its client.
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "http/address.h"
#include "http/serve.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "support/event_loop.h"

namespace {

using namespace dorivane;
using namespace dorivane::mcp;
namespace bhttp = boost::beast::http;
using Clock = EventLoop::Clock;

constexpr std::size_t kMaxHead = std::size_t{8} * 1024;  // 431 and 413 within an input's reach
constexpr std::size_t kMaxBody = std::size_t{32} * 1024;
// The head, body and keep-alive times. An input never waits for them; one
// that runs longer (a loaded machine) is not held to the unanswered-request
// check, since the server may then close for want of time.
constexpr auto kTime = std::chrono::seconds(5);
constexpr std::size_t kMaxPieces = 512;
constexpr int kMaxTurns = 100000;
constexpr std::string_view kSessionMarker = "Mcp-Session-Id: $session";
constexpr std::string_view kSessionHeader = "Mcp-Session-Id: ";

struct Echo {
  std::string Text;
  std::optional<int64_t> Count;
};
struct NoFields {};

const auto echoInput = record<Echo>("echoInput", field("Text", "text", &Echo::Text, Optional, "text"),
                                    field("Count", "count", &Echo::Count, Optional, "integer or null"));
const auto noFields = record<NoFields>("emptyInput");

const Server& server() {
  static const Server* s = [] {
    auto* srv = new Server({"dorivane", "v0-fuzz"}, "fuzzing");
    auto ro = std::make_shared<ToolAnnotations>();
    ro->readOnlyHint = true;
    srv->addTool("echo", "echoes <&>", ro, echoInput, [](const CallContext&, const Echo& in, ToolReply reply) {
      reply(ToolResult{in.Text + std::to_string(in.Count.value_or(0)), false});
    });
    srv->addTool("fails", "handler error", nullptr, noFields,
                 [](const CallContext&, const NoFields&, ToolReply reply) { reply(std::unexpected(Error("boom"))); });
    srv->addResource({"dorivane://docs/llms-full.txt", "llms-full.txt", "docs", "text/plain",
                      [](const RequestContext&, const std::string& uri, ReadReply reply) {
                        reply(ReadResult{{ResourceContents{uri, "text/plain", std::string("docs\xff")}}});
                      }});
    srv->addPrompt({"p",
                    "a prompt",
                    {{"site", "site key", true}},
                    [](const RequestContext&, const PromptRequest& r) -> Result<PromptResult> {
                      auto it = r.arguments.find("site");
                      if (it == r.arguments.end() || it->second.empty()) return fail("the site argument is required");
                      return PromptResult{"d", {{"user", it->second}}};
                    }});
    return srv;
  }();
  return *s;
}

// The loop and the connections, made once for the whole run.
struct Harness {
  EventLoop loop;
  std::unique_ptr<http::Connections> conns;

  Harness() {
    loop.bind();
    http::Options o;
    auto endpoint = http::resolve("127.0.0.1:0");
    if (!endpoint) std::abort();
    o.endpoint = *endpoint;
    o.auth = http::Auth::Open;
    o.log = [](std::string_view) {};
    o.loops = 1;
    o.limits.maxHead = kMaxHead;
    o.limits.maxBody = kMaxBody;
    o.limits.headTime = kTime;
    o.limits.bodyTime = kTime;
    o.limits.keepAlive = kTime;
    o.limits.maxSessions = 64;
    // The read-only echo is never held back, so its answers stay reachable;
    // the writing tool is refused beyond one call in ten seconds, single and
    // in batches.
    o.rateLimits.perMinute = 0;
    o.rateLimits.writesPerMinute = 6;
    conns = std::make_unique<http::Connections>(server(), std::move(o), loop);
  }
};

Harness& harness() {
  static auto* h = new Harness;
  return *h;
}

[[noreturn]] void failed(const std::string& what, std::string_view out) {
  std::fprintf(stderr, "fuzz_http: %s\n--- the server wrote %zu bytes:\n", what.c_str(), out.size());
  std::fwrite(out.data(), 1, std::min<std::size_t>(out.size(), 8192), stderr);
  std::fputs("\n---\n", stderr);
  std::abort();
}

// What a client knows of the requests it sent, framed by a parser of the
// kind the server uses, over the whole input at once.
struct Sent {
  bool head = false;       // the method is HEAD
  bool expect100 = false;  // "Expect: 100-continue"
  bool complete = false;   // head and body framed whole
  std::size_t headStart = 0, headEnd = 0;
  bool headDone = false;
  std::size_t end = 0;  // where its bytes stop (complete requests)
};

std::vector<Sent> frame(std::string_view in) {
  std::vector<Sent> sent;
  std::size_t at = 0;
  while (at < in.size()) {
    bhttp::request_parser<bhttp::string_body> p;
    p.body_limit(static_cast<std::uint64_t>(kMaxBody));
    p.header_limit(static_cast<std::uint32_t>(kMaxHead));
    p.eager(true);
    Sent s;
    s.headStart = at;
    boost::beast::error_code ec;
    // The head first (not eager: put stops where it ends), then the body.
    p.eager(false);
    while (!p.is_header_done()) {
      const std::size_t used = p.put(boost::asio::buffer(in.data() + at, in.size() - at), ec);
      at += used;
      if (p.get().method() == bhttp::verb::head) s.head = true;
      if ((ec && ec != bhttp::error::need_more) || used == 0) break;
    }
    if (p.is_header_done()) {
      s.headDone = true;
      s.headEnd = at;
      s.expect100 = boost::beast::iequals(p.get()[bhttp::field::expect], "100-continue");
      p.eager(true);
      ec = {};
      while (!p.is_done()) {
        const std::size_t used = p.put(boost::asio::buffer(in.data() + at, in.size() - at), ec);
        at += used;
        if ((ec && ec != bhttp::error::need_more) || used == 0) break;
      }
    }
    if (p.is_done() && (!ec || ec == bhttp::error::need_more)) {
      s.complete = true;
      s.end = at;
      sent.push_back(s);
      continue;
    }
    sent.push_back(s);  // begun, not whole: nothing after it is framed
    break;
  }
  return sent;
}

// The client's end of the connection.
struct Client {
  int fd = -1;
  std::string out;  // everything the server wrote
  bool eof = false;
  std::string session;  // the last Mcp-Session-Id given

  // Reads what is there; true when anything came (or the end).
  bool read() {
    bool moved = false;
    char buf[65536];
    while (!eof) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        moved = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      eof = true;  // the end, or a reset: the server has closed
      moved = true;
    }
    if (moved) {
      // A session id is given in a header line; JSON bodies hold no raw CR LF.
      const auto at = out.rfind(std::string("\r\n") + std::string(kSessionHeader));
      if (at != std::string::npos) {
        const std::size_t from = at + 2 + kSessionHeader.size();
        const auto e = out.find("\r\n", from);
        if (e != std::string::npos) session = out.substr(from, e - from);
      }
    }
    return moved;
  }

  // Bytes written and not yet read by the server.
  int unread() const {
    int n = 0;
    if (::ioctl(fd, SIOCOUTQ, &n) != 0) return -1;
    return n;
  }
};

// Turns the loop, reading what the server writes, until two turns in a row
// change nothing: no bytes written, none of ours read.
void settle(Client& c) {
  Harness& h = harness();
  int quiet = 0;
  for (int turns = 0; quiet < 2; ++turns) {
    if (turns > kMaxTurns) failed("the server never settles", c.out);
    const int before = c.unread();
    h.loop.runOnce(Clock::now());
    const bool moved = c.read();
    quiet = moved || c.unread() != before ? 0 : quiet + 1;
  }
}

// ---- the oracle over what the server wrote ----

bool isToken(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(ch) == std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

void checkJSON(std::string_view text, const char* what, std::string_view out) {
  boost::system::error_code ec;
  (void)boost::json::parse(text, ec);
  if (ec) failed(std::string(what) + " is not JSON: " + std::string(text.substr(0, 200)), out);
}

// An event stream's text: lines of "event:", "data:" or a comment; each
// event's data is one JSON text; the text so far ends at a line's end with no
// event half given.
void checkEvents(std::string_view text, std::string_view out) {
  std::string data;
  bool haveData = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) failed("an event stream cut inside a line", out);
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.empty()) {
      if (haveData) checkJSON(data, "an event's data", out);
      data.clear();
      haveData = false;
    } else if (line.starts_with(":") || line.starts_with("event: ")) {
      continue;
    } else if (line.starts_with("data: ")) {
      if (haveData) data += '\n';
      data += line.substr(6);
      haveData = true;
    } else {
      failed("an event stream line of no kind: " + std::string(line.substr(0, 100)), out);
    }
  }
  if (haveData) failed("an event stream that stops inside an event", out);
}

struct Reading {
  std::size_t finals = 0;   // final answers
  bool closed = false;      // the last one said "Connection: close"
  bool streamOpen = false;  // the last one is an event stream not yet ended
};

Reading checkAnswers(std::string_view out, const std::vector<Sent>& sent) {
  Reading r;
  std::size_t at = 0;
  std::size_t number = 0;  // of the answer being read, from 1, interim ones included
  const auto bad = [&](const std::string& what) {
    failed(what + " (answer " + std::to_string(number) + ", byte " + std::to_string(at) + ")", out);
  };
  auto interimFor = static_cast<std::size_t>(-1);  // the request a "100 Continue" was sent for
  while (at < out.size()) {
    ++number;
    if (r.closed) bad("bytes after an answer with Connection: close");
    const auto headEnd = out.find("\r\n\r\n", at);
    if (headEnd == std::string_view::npos) bad("an answer's head that never ends");
    const std::string_view head = out.substr(at, headEnd + 2 - at);  // each line with its CR LF
    at = headEnd + 4;
    // Status line.
    auto eol = head.find("\r\n");
    const std::string_view status = head.substr(0, eol);
    if (status.size() < 14 || !status.starts_with("HTTP/1.1 ") || status[12] != ' ')
      bad("not a status line: " + std::string(status.substr(0, 100)));
    int code = 0;
    for (std::size_t i = 9; i < 12; ++i) {
      if (status[i] < '0' || status[i] > '9') bad("a status that is not three digits");
      code = code * 10 + (status[i] - '0');
    }
    if (code < 100 || code > 599) bad("a status out of range");
    for (const char ch : status.substr(13))
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) bad("a control character in the reason");
    // Header lines.
    int lengths = 0, codings = 0, connections = 0;
    std::optional<std::size_t> length;
    bool close = false;
    std::string_view type;
    for (std::size_t line = eol + 2; line < head.size();) {
      const auto e = head.find("\r\n", line);
      const std::string_view h = head.substr(line, e - line);
      line = e + 2;
      const auto colon = h.find(':');
      if (colon == std::string_view::npos || colon == 0) bad("a header line without a name");
      const std::string_view name = h.substr(0, colon);
      for (const char ch : name)
        if (!isToken(ch)) bad("a header name that is not a token: " + std::string(name));
      std::string_view value = h.substr(colon + 1);
      if (!value.starts_with(' ')) bad("a header value not after \": \"");
      value.remove_prefix(1);
      for (const char ch : value)
        if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7F)
          bad("a control character in a header value");
      if (iequals(name, "Content-Length")) {
        ++lengths;
        if (value.empty() || value.size() > 18) bad("a Content-Length that is not a number");
        std::size_t n = 0;
        for (const char ch : value) {
          if (ch < '0' || ch > '9') bad("a Content-Length that is not a number");
          n = n * 10 + static_cast<std::size_t>(ch - '0');
        }
        length = n;
      } else if (iequals(name, "Transfer-Encoding")) {
        ++codings;
        if (value != "chunked") bad("a transfer coding other than chunked");
      } else if (iequals(name, "Connection")) {
        ++connections;
        if (iequals(value, "close")) close = true;
      } else if (iequals(name, "Content-Type")) {
        type = value;
      }
    }
    if (lengths > 1 || codings > 1 || connections > 1) bad("a framing header given twice");
    if (lengths > 0 && codings > 0) bad("both Content-Length and Transfer-Encoding");

    if (code < 200) {
      // Interim: only "100 Continue", with nothing else, for the request
      // whose answer comes next, once, and only when it asked.
      if (code != 100 || status != "HTTP/1.1 100 Continue" || head.size() != eol + 2)
        bad("an interim answer other than a bare 100 Continue");
      if (r.finals >= sent.size() || !sent[r.finals].expect100)
        bad("100 Continue to a request that did not ask for it");
      if (interimFor == r.finals) bad("100 Continue twice to one request");
      interimFor = r.finals;
      continue;
    }
    // Final.
    if (r.finals >= sent.size()) bad("more answers than requests begun");
    const bool toHead = sent[r.finals].head;
    ++r.finals;
    r.closed = close;
    if (code == 204 || code == 304) {
      if (lengths > 0 || codings > 0) bad("a framing header on a 204");
      continue;
    }
    if (lengths == 0 && codings == 0) bad("a final answer without its length");
    if (toHead) continue;  // the head alone, whatever its Content-Length says
    std::string body;
    if (length) {
      if (out.size() - at < *length) bad("a body shorter than its Content-Length");
      body = out.substr(at, *length);
      at += *length;
    } else {
      // Chunked: size lines in hex, no extensions, no trailers.
      bool ended = false;
      while (!ended) {
        if (at == out.size()) {
          // Only an event stream stays open, and only as the last answer.
          if (!iequals(type, "text/event-stream")) bad("a chunked body that never ends");
          r.streamOpen = true;
          break;
        }
        const auto e = out.find("\r\n", at);
        if (e == std::string_view::npos || e == at || e - at > 15) bad("a chunk without its size line");
        std::size_t n = 0;
        for (std::size_t i = at; i < e; ++i) {
          const char ch = out[i];
          const int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
          if (v < 0) bad("a chunk size that is not lower-case hex");
          n = n * 16 + static_cast<std::size_t>(v);
        }
        at = e + 2;
        if (n == 0) {
          if (out.substr(at, 2) != "\r\n") bad("a last chunk without its empty line");
          at += 2;
          ended = true;
          break;
        }
        if (out.size() - at < n + 2) bad("a chunk shorter than its size");
        if (out.substr(at + n, 2) != "\r\n") bad("a chunk not ended by CR LF");
        body.append(out.substr(at, n));
        at += n + 2;
      }
    }
    if (!body.empty() && type.empty()) bad("a body without its Content-Type");
    if (type.starts_with("application/json") && !body.empty()) checkJSON(body, "a JSON answer", out);
    if (iequals(type, "text/event-stream")) checkEvents(body, out);
    // Refused framings (413, 431, 501, and 400 in plain text) close.
    const bool plain = type.starts_with("text/plain");
    if ((code == 413 || code == 431 || code == 501 || (code == 400 && plain)) && !close)
      bad("a framing refusal that keeps the connection");
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t nSizes = flags & 0x0F;
  if (size < 1 + nSizes) return 0;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < nSizes; ++i) {
    const std::uint8_t b = data[1 + i];
    sizes.push_back(b < 0xC0 ? std::size_t{b} + 1 : (std::size_t{b} - 0xBF) * 256);
  }
  const std::string_view input(reinterpret_cast<const char*>(data) + 1 + nSizes, size - 1 - nSizes);
  const bool closeEnd = (flags & 0x10) != 0;
  const bool smallBuffer = (flags & 0x20) != 0;
  const bool cutRequests = (flags & 0x40) != 0;
  const bool cutHeads = (flags & 0x80) != 0;

  const std::vector<Sent> sent = frame(input);

  // The cut points, never inside a session marker of a head.
  std::vector<std::size_t> markers;  // where markers begin, in heads
  for (const Sent& s : sent) {
    if (!s.headDone) continue;
    for (auto at = input.find(kSessionMarker, s.headStart); at != std::string_view::npos && at < s.headEnd;
         at = input.find(kSessionMarker, at + 1))
      if (at + kSessionMarker.size() <= s.headEnd) markers.push_back(at);
  }
  std::vector<std::size_t> cuts;
  {
    std::size_t at = 0, k = 0;
    while (!sizes.empty() && at < input.size() && cuts.size() < kMaxPieces) {
      at += sizes[k++ % sizes.size()];
      if (at < input.size()) cuts.push_back(at);
    }
    for (const Sent& s : sent) {
      if (cutRequests && s.complete) cuts.push_back(s.end);
      if (cutHeads && s.headDone) cuts.push_back(s.headEnd);
    }
    for (auto& c : cuts)
      for (const std::size_t m : markers)
        if (c > m && c < m + kSessionMarker.size()) c = m + kSessionMarker.size();
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::erase_if(cuts, [&](std::size_t c) { return c == 0 || c >= input.size(); });
    cuts.push_back(input.size());
  }

  Harness& h = harness();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  if (smallBuffer) {
    const int bytes = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  const std::size_t open = h.conns->open();
  const auto start = Clock::now();
  h.conns->adopt(fds[0]);
  Client c;
  c.fd = fds[1];
  settle(c);

  // Writes the pieces, settling after each.
  bool allSent = true;
  std::size_t from = 0;
  for (const std::size_t to : cuts) {
    std::string piece(input.substr(from, to - from));
    // The session markers in this piece's heads.
    for (const std::size_t m : std::views::reverse(markers))
      if (m >= from && m + kSessionMarker.size() <= to && !c.session.empty())
        piece.replace(m - from + kSessionHeader.size(), kSessionMarker.size() - kSessionHeader.size(), c.session);
    from = to;
    std::string_view left = piece;
    bool stuck = false;
    while (!left.empty()) {
      const ssize_t n = ::send(c.fd, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        left.remove_prefix(static_cast<std::size_t>(n));
        if (!left.empty()) settle(c);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stuck) {
        // The server reads nothing for now (an open event stream): one more
        // try once it has turned, then the client gives up on the rest.
        settle(c);
        stuck = true;
        continue;
      }
      break;  // refused (the server closed), or stuck
    }
    settle(c);
    if (!left.empty()) {
      allSent = false;
      break;
    }
  }

  // Before the client ends: every request answered unless the connection
  // is closing or held by an event stream; after a close, the server's end.
  const Reading settled = checkAnswers(c.out, sent);
  if (settled.closed && !c.eof) failed("output not ended after Connection: close", c.out);
  std::size_t complete = 0;
  for (const Sent& s : sent) complete += s.complete ? 1 : 0;
  const bool inTime = Clock::now() - start < kTime;
  if (allSent && inTime && !settled.closed && !settled.streamOpen && settled.finals != complete)
    failed("answers for " + std::to_string(settled.finals) + " of " + std::to_string(complete) + " requests", c.out);

  // The client ends; the server must close its connection.
  if (closeEnd) {
    ::close(c.fd);
    c.eof = true;
  } else {
    ::shutdown(c.fd, SHUT_WR);
  }
  for (int turns = 0; h.conns->open() != open; ++turns) {
    if (turns > kMaxTurns) failed("the connection outlives its client", c.out);
    h.loop.runOnce(Clock::now());
    c.read();
  }
  // FUZZ_HTTP_SHOW set: what the server wrote, for reading a reproducer.
  if (std::getenv("FUZZ_HTTP_SHOW") != nullptr)  // NOLINT(concurrency-mt-unsafe)
    std::fwrite(c.out.data(), 1, c.out.size(), stderr);
  if (!closeEnd) {
    c.read();
    if (!c.eof) failed("the connection closed without its end reaching the client", c.out);
    ::close(c.fd);
    (void)checkAnswers(c.out, sent);
  }
  return 0;
}
