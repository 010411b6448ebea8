#include "http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <cerrno>

#include "mcp/envelope.h"
#include "ops/metrics.h"

namespace dorivane::http::detail {

namespace {

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
constexpr auto kLinger = std::chrono::seconds(2);
// An event stream whose client reads nothing is closed once this much of it
// waits to be written.
constexpr std::size_t kMaxStreamBacklog = std::size_t{4} * 1024 * 1024;
// The most pieces one sendmsg takes.
constexpr std::size_t kMaxIov = 64;
// A body up to this size goes out in the same piece as the head.
constexpr std::size_t kJoinedBody = 4096;

// The codings of the request's Transfer-Encoding lines, in order.
std::vector<std::string_view> transferCodings(const Request& h) {
  std::vector<std::string_view> codings;
  for (auto it = h.find(bhttp::field::transfer_encoding);
       it != h.end() && it->name() == bhttp::field::transfer_encoding; ++it) {
    std::string_view v = sv(it->value());
    while (!v.empty()) {
      const auto comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      codings.push_back(item);
    }
  }
  return codings;
}

}  // namespace

void corsHeaders(const Conn& c, Headers& h) {
  if (c.cors.empty()) return;
  h.emplace_back("Access-Control-Allow-Origin", c.cors);
  // A browser page reads the session id, and the challenge of a 401 or 403.
  h.emplace_back("Access-Control-Expose-Headers", "Mcp-Session-Id, WWW-Authenticate");
  h.emplace_back("Vary", "Origin");
}

ConnectionSet::ConnectionSet(EventLoop& loop, EventLoop::Party& party, const Limits& limits, AccessLog& log,
                             Handler& handler, std::function<void()> released)
    : loop_(loop), party_(party), limits_(limits), log_(log), handler_(handler), released_(std::move(released)) {}

Conn& ConnectionSet::adopt(int fd, std::string remote) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_unique<Conn>();
  c->id = nextId_++;
  c->fd = fd;
  c->remote = std::move(remote);
  Conn& ref = *c;
  conns_.emplace(c->id, std::move(c));
  byFd_[fd] = ref.id;
  // The first request's head is due this long after the accept.
  setTimer(ref, Clock::now() + limits_.headTime);
  rewatch(ref);
  return ref;
}

std::vector<std::uint64_t> ConnectionSet::ids() const {
  std::vector<std::uint64_t> ids;
  ids.reserve(conns_.size());
  for (const auto& [id, c] : conns_)
    if (!c->dead) ids.push_back(id);
  return ids;
}

void ConnectionSet::ready(Conn& c, std::uint32_t events) {
  const std::uint64_t id = c.id;
  if ((events & (EPOLLERR | EPOLLHUP)) != 0) return drop(c, true);
  switch (c.state) {
    case State::Reading:
    case State::Lingering:
      if ((events & (EPOLLIN | EPOLLRDHUP)) != 0) readable(c);
      break;
    case State::Busy:
    case State::Streaming:
      // The client went away (or half-closed): what runs for it is cancelled.
      if ((events & EPOLLRDHUP) != 0) return drop(c, true);
      if ((events & EPOLLOUT) != 0) flush(c);
      break;
  }
  if (Conn* again = find(id); again != nullptr && (events & EPOLLOUT) != 0 && again->state == State::Reading)
    flush(*again);
}

std::optional<Clock::time_point> ConnectionSet::nextTimer() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

void ConnectionSet::fire(Clock::time_point now) {
  while (!timers_.empty() && timers_.begin()->first <= now) {
    const std::uint64_t id = timers_.begin()->second;
    timers_.erase(timers_.begin());
    Conn* c = find(id);
    if (c == nullptr) continue;
    c->timer.reset();
    switch (c->state) {
      case State::Reading:
        // A request's head or body late (not an idle keep-alive's end).
        if (c->serial == 0 || c->parser || !c->in.empty()) metrics::refused(metrics::Reason::Limits);
        drop(*c, false);  // head, body or keep-alive time is up
        break;
      case State::Lingering:
        drop(*c, false);  // linger time is up
        break;
      case State::Streaming:
        setTimer(*c, now + limits_.comment);
        write(*c, commentChunk());
        break;
      case State::Busy:
        drop(*c, true);  // the answer's writing made no progress in time
        break;
    }
  }
}

void ConnectionSet::readable(Conn& c) {
  char buf[kReadChunk];
  for (int rounds = 0; rounds < 4; ++rounds) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (c.state == State::Lingering) continue;  // dropped
      c.in.append(buf, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    // End of input or an error: the client is gone. Unparsed bytes of a
    // request are dropped with it.
    return drop(c, false);
  }
  if (c.state == State::Reading) parse(c);
}

void ConnectionSet::parse(Conn& c) {
  // An answer written at once may ask for the next request from inside the
  // loop below, which goes on with it anyway: no recursion per request.
  if (c.parsing) return;
  c.parsing = true;
  parseRequests(c);
  c.parsing = false;  // c is still there at worst dead: it is freed at the end of the turn
}

void ConnectionSet::parseRequests(Conn& c) {
  const std::uint64_t id = c.id;
  while (c.state == State::Reading && !c.in.empty()) {
    if (!c.parser) {
      c.parser.emplace();
      c.parser->body_limit(static_cast<std::uint64_t>(limits_.maxBody));
      c.parser->eager(true);
      c.bodyClock = false;
      c.continued = false;
      c.headBytes = 0;
      c.headChecked = false;
      // A request after the first has begun: its head must be complete in
      // time. The first one's time runs from the accept.
      if (c.serial > 0) setTimer(c, Clock::now() + limits_.headTime);
    }
    // The head's limit is over all of its bytes, however many reads brought
    // them: the parser takes the request line apart from the fields.
    const bool headDone = c.parser->is_header_done();
    if (!headDone) {
      if (c.headBytes >= limits_.maxHead) return refuseFraming(c, 431, "request header fields too large\n");
      c.parser->header_limit(static_cast<std::uint32_t>(limits_.maxHead - c.headBytes));
    }
    boost::beast::error_code ec;
    const std::size_t used = c.parser->put(boost::asio::buffer(c.in.data(), c.in.size()), ec);
    c.in.erase(0, used);
    if (!headDone && !c.parser->is_header_done()) c.headBytes += used;
    if (ec && ec != bhttp::error::need_more) {
      if (ec == bhttp::error::header_limit) return refuseFraming(c, 431, "request header fields too large\n");
      if (ec == bhttp::error::body_limit) return refuseFraming(c, 413, "request body too large\n");
      return refuseFraming(c, 400, "bad request\n");
    }
    if (c.parser->is_header_done() && !c.headChecked) {
      c.headChecked = true;
      if (!checkHead(c)) return;
    }
    if (ec == bhttp::error::need_more) {
      if (c.parser->is_header_done() && !c.bodyClock) {
        c.bodyClock = true;
        setTimer(c, Clock::now() + limits_.bodyTime);
      }
      if (used == 0) break;
      continue;
    }
    if (c.parser->is_done()) {
      Request req = c.parser->release();
      c.parser.reset();
      ++c.serial;
      c.state = State::Busy;
      c.headMethod = req.method() == bhttp::verb::head;
      c.stops.clear();
      setTimer(c, std::nullopt);
      handler_.request(c, std::move(req));
      if (find(id) == nullptr) return;
    } else if (used == 0) {
      break;
    }
  }
  if (c.state != State::Reading || !c.parser || !c.parser->is_header_done()) return;
  if (!c.bodyClock) {
    c.bodyClock = true;
    setTimer(c, Clock::now() + limits_.bodyTime);
  }
  // A client that waits to be told to send its body is told so.
  if (!c.continued) {
    c.continued = true;
    if (boost::beast::iequals(c.parser->get()[bhttp::field::expect], "100-continue"))
      write(c, std::string("HTTP/1.1 100 Continue\r\n\r\n"));
  }
}

void ConnectionSet::refuseFraming(Conn& c, int status, std::string_view text) {
  if (status == 413 || status == 431) metrics::refused(metrics::Reason::Limits);
  c.access = Access{Clock::now(), "-", "-", {}, {}};
  c.logged = false;
  c.keepAlive = false;
  c.state = State::Busy;
  // A HEAD request is answered with the head alone, refused or not: its
  // method is known once the parser has its request line.
  c.headMethod = c.parser && c.parser->get().method() == bhttp::verb::head;
  ++c.serial;
  setTimer(c, std::nullopt);
  plain(c, status, text);
}

bool ConnectionSet::checkHead(Conn& c) {
  if (!c.parser) return true;
  const auto& h = c.parser->get();
  // Transfer-Encoding: exactly "chunked", or the body's length cannot be
  // known the way every other reader of the stream would know it. A coding
  // other than chunked ahead of it is one this server does not implement.
  if (h.count(bhttp::field::transfer_encoding) > 0) {
    const std::vector<std::string_view> codings = transferCodings(h);
    const auto chunked = [](std::string_view x) { return boost::beast::iequals(x, "chunked"); };
    const auto count = std::count_if(codings.begin(), codings.end(), chunked);
    if (codings.size() != 1 || count != 1) {
      if (codings.empty() || !chunked(codings.back()) || count != 1 ||
          std::any_of(codings.begin(), codings.end(), [](std::string_view x) { return x.empty(); }))
        return refuseFraming(c, 400, "bad request: the body's length is not known\n"), false;
      return refuseFraming(c, 501, "not implemented: transfer coding\n"), false;
    }
    if (h.count(bhttp::field::content_length) > 0)
      return refuseFraming(c, 400, "bad request: both Transfer-Encoding and Content-Length\n"), false;
  }
  // Headers that name one thing must not be sent twice: which of the two
  // counts would differ from one reader to the next.
  static constexpr std::string_view kSingle[] = {"Host",           "Authorization", "MCP-Protocol-Version",
                                                 "Mcp-Session-Id", "Mcp-Method",    "Mcp-Name"};
  for (const std::string_view name : kSingle)
    if (h.count(boost::beast::string_view(name.data(), name.size())) > 1)
      return refuseFraming(c, 400, "bad request: repeated " + std::string(name) + " header\n"), false;
  return true;
}

void ConnectionSet::answer(Conn& c, int status, std::string_view contentType, std::string_view body, Headers extra) {
  std::vector<std::string> pieces;
  if (!body.empty()) pieces.emplace_back(body);
  answer(c, status, contentType, std::move(pieces), std::move(extra), {});
}

void ConnectionSet::answer(Conn& c, int status, std::string_view contentType, std::vector<std::string> body,
                           Headers extra, MemoryBudget::Charge charge) {
  if (c.dead) return;
  if (!c.keepAlive || closing_) c.closeAfter = true;
  corsHeaders(c, extra);
  const std::size_t length = mcp::sizeOf(body);
  const bool noBody = status == 204 || status == 202 || (status == 200 && length == 0 && contentType.empty());
  std::string head =
      answerHead(status, contentType, noBody && length == 0 ? 0 : static_cast<long long>(length), c.closeAfter, extra);
  if (status == 204) {
    // 204 carries no Content-Length either.
    const auto at = head.find("Content-Length: 0\r\n");
    if (at != std::string::npos) head.erase(at, 19);
  }
  c.access.bytes = length;
  logAccess(c, status);
  c.answerQueued = true;
  c.outCharge = std::move(charge);
  // The answer to HEAD is the head alone: its Content-Length says what GET
  // would have sent.
  if (c.headMethod || body.empty()) return write(c, std::move(head));
  if (length <= kJoinedBody) {
    head.reserve(head.size() + length);
    for (const auto& p : body) head += p;
    return write(c, std::move(head));
  }
  body.insert(body.begin(), std::move(head));
  write(c, std::move(body));
}

void ConnectionSet::rpcError(Conn& c, int status, int code, std::string message, Headers extra, std::string data) {
  answer(c, status, "application/json",
         mcp::envelope(nullptr, std::unexpected(Error(code, std::move(message), std::move(data)))), std::move(extra));
}

void ConnectionSet::plain(Conn& c, int status, std::string_view text, Headers extra) {
  // An answer to a request that broke the framing closes the connection.
  if (status == 400 || status == 413 || status == 431 || status == 501) c.keepAlive = false;
  answer(c, status, "text/plain; charset=utf-8", text, std::move(extra));
}

void ConnectionSet::startStream(Conn& c) {
  if (c.dead) return;
  c.streaming = true;
  c.state = State::Streaming;
  Headers extra{{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
  corsHeaders(c, extra);
  if (!c.keepAlive || closing_) c.closeAfter = true;
  setTimer(c, Clock::now() + limits_.comment);
  write(c, answerHead(200, "text/event-stream", -1, c.closeAfter, extra));
}

void ConnectionSet::event(Conn& c, std::string_view data, bool last) {
  if (c.dead) return;
  std::string chunk = eventChunk(data);
  if (last) {
    chunk += kLastChunk;
    c.answerQueued = true;
    logAccess(c, 200);
  }
  write(c, std::move(chunk));
}

void ConnectionSet::write(Conn& c, std::string bytes) {
  if (c.dead || bytes.empty()) return;
  c.outBytes += bytes.size();
  c.out.push_back(std::move(bytes));
  flush(c);
}

void ConnectionSet::write(Conn& c, std::vector<std::string> pieces) {
  if (c.dead) return;
  for (auto& p : pieces) {
    if (p.empty()) continue;
    c.outBytes += p.size();
    c.out.push_back(std::move(p));
  }
  flush(c);
}

// Writes what the socket takes of the connection's output, in pieces.
void ConnectionSet::flush(Conn& c) {
  if (c.dead) return;
  bool progress = false;
  while (c.outNext < c.out.size()) {
    iovec iov[kMaxIov];
    std::size_t n = 0;
    for (std::size_t i = c.outNext; i < c.out.size() && n < kMaxIov; ++i, ++n) {
      const std::size_t skip = i == c.outNext ? c.outAt : 0;
      iov[n].iov_base = c.out[i].data() + skip;
      iov[n].iov_len = c.out[i].size() - skip;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    const ssize_t sent = ::sendmsg(c.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (sent <= 0) return drop(c, true);
    progress = true;
    auto left = static_cast<std::size_t>(sent);
    c.outBytes -= left;
    while (left > 0) {
      std::string& front = c.out[c.outNext];
      const std::size_t rest = front.size() - c.outAt;
      if (left < rest) {
        c.outAt += left;
        break;
      }
      left -= rest;
      std::string().swap(front);  // written: its memory goes now
      ++c.outNext;
      c.outAt = 0;
    }
  }
  if (c.outNext < c.out.size()) {
    if (c.state == State::Streaming && c.outBytes > kMaxStreamBacklog) return drop(c, true);
    // An answer waits on a client that reads nothing: it has a time limit.
    if (c.state == State::Busy && (progress || !c.timer)) setTimer(c, Clock::now() + limits_.sendTime);
    return rewatch(c);
  }
  c.out.clear();
  c.outNext = 0;
  c.outAt = 0;
  c.outCharge = MemoryBudget::Charge();
  if (c.answerQueued) return answered(c);
  rewatch(c);
}

// The whole answer has gone out.
void ConnectionSet::answered(Conn& c) {
  c.answerQueued = false;
  c.streaming = false;
  if (closing_) return drop(c, false);
  if (c.closeAfter || !c.keepAlive) {
    // The client may still be sending (a body refused by its size): read
    // and drop it for a while, so that it sees the answer, not a reset.
    ::shutdown(c.fd, SHUT_WR);
    c.state = State::Lingering;
    c.in.clear();
    c.parser.reset();
    setTimer(c, Clock::now() + kLinger);
    rewatch(c);
    return;
  }
  c.state = State::Reading;
  setTimer(c, Clock::now() + limits_.keepAlive);
  rewatch(c);
  // A request that came in behind this one.
  if (!c.in.empty()) parse(c);
}

void ConnectionSet::rewatch(Conn& c) {
  if (c.dead) return;
  std::uint32_t events = EPOLLRDHUP;
  if (c.state == State::Reading || c.state == State::Lingering) events |= EPOLLIN;
  if (c.outNext < c.out.size()) events |= EPOLLOUT;
  if (events == c.watched) return;
  c.watched = events;
  loop_.watch(c.fd, events, &party_);
}

void ConnectionSet::setTimer(Conn& c, std::optional<Clock::time_point> when) {
  if (c.timer) {
    timers_.erase(*c.timer);
    c.timer.reset();
  }
  if (when && !c.dead) c.timer = timers_.emplace(*when, c.id);
}

void ConnectionSet::logAccess(Conn& c, int status) {
  if (c.logged) return;
  c.logged = true;
  log_.access(c.remote, c.access, status);
}

void ConnectionSet::drop(Conn& c, bool cancelled) {
  if (c.dead) return;
  if (cancelled && (c.state == State::Busy || c.state == State::Streaming) && !c.answerQueued)
    logAccess(c, 499);  // the client closed before the answer
  std::vector<std::stop_source> stops;
  if (c.state == State::Busy || c.state == State::Streaming) stops.swap(c.stops);
  setTimer(c, std::nullopt);
  c.dead = true;
  loop_.unwatch(c.fd);
  ::close(c.fd);
  byFd_.erase(c.fd);
  c.fd = -1;
  c.out.clear();
  c.outNext = c.outAt = c.outBytes = 0;
  c.outCharge = MemoryBudget::Charge();
  c.parser.reset();
  c.in.clear();
  dead_.push_back(c.id);
  released_();
  // Whatever still runs for it is abandoned; its answer finds no connection.
  for (auto& s : stops) s.request_stop();
}

void ConnectionSet::bury() {
  for (const std::uint64_t id : dead_) conns_.erase(id);
  dead_.clear();
}

}  // namespace dorivane::http::detail
