/*
 * Keeps one listening socket on an event loop: open() creates, binds and watches it, next() hands
 * out one accepted connection per call until the backlog is drained, and close() gives the
 * descriptor up. A failure for want of descriptors or memory makes next() drop the socket's event
 * interest, and it accepts nothing more until resume() is called. An fd_ of -1 stands for closed
 * in each method. Two free functions read the connection limit's setting and raise the process's
 * descriptor limit.
 */
#include "http/listener.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "http/serve.h"
#include "support/errno_text.h"
#include "text/decimal.h"
#include "text/quote.h"

namespace dorivane::http::detail {

namespace {

// Out of descriptors, the listener rests this long (or until a connection
// closes).
constexpr auto kAcceptRest = std::chrono::milliseconds(100);

}  // namespace

Result<int> Listener::open(const Endpoint& e) {
  fd_ = ::socket(e.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail(std::string("listen: ") + errnoMessage(errno));
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const std::string where = e.host + ":" + std::to_string(e.port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&e.addr), e.length) != 0 || ::listen(fd_, 4096) != 0) {
    // Saved first, because close() may overwrite errno before the message is built.
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    return fail("listen tcp " + where + ": " + errnoMessage(err));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  int port = e.port;
  // A requested port of 0 makes the kernel choose one, so the real port is read back from the
  // socket. If that fails, the requested number is returned.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    if (bound.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    if (bound.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
  }
  if (!loop_.watch(fd_, EPOLLIN, &party_)) {
    ::close(fd_);
    fd_ = -1;
    return fail(std::string("epoll: ") + errnoMessage(errno));
  }
  return port;
}

void Listener::close() {
  // Cleared even when the socket is already closed, so that a later open() does not start out
  // resting.
  restUntil_.reset();
  if (fd_ < 0) return;
  loop_.unwatch(fd_);
  ::close(fd_);
  fd_ = -1;
}

std::optional<Listener::Accepted> Listener::next() {
  if (fd_ < 0 || restUntil_) return std::nullopt;
  for (;;) {
    Accepted a{};
    socklen_t len = sizeof a.peer;
    a.fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&a.peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (a.fd >= 0) return a;
    // An interrupted call, or a peer that gave up while queued, says nothing about the next
    // connection, so the loop tries again.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) rest();
    return std::nullopt;  // EAGAIN: the next event brings more
  }
}

void Listener::rest() {
  if (fd_ < 0 || restUntil_) return;
  restUntil_ = EventLoop::Clock::now() + kAcceptRest;
  // Mask 0 drops the interest in readability; resume() sets EPOLLIN again.
  loop_.watch(fd_, 0, &party_);
}

void Listener::resume() {
  if (!restUntil_) return;
  restUntil_.reset();
  if (fd_ >= 0) loop_.watch(fd_, EPOLLIN, &party_);
}

}  // namespace dorivane::http::detail

namespace dorivane::http {

Result<std::size_t> connectionLimit(std::optional<std::string_view> value) {
  if (!value) return kDefaultMaxConnections;
  const auto n = text::decimal(*value, kMaxMaxConnections);
  // A value of 0 parses as a number but is refused here with the unparsable ones.
  if (!n || *n < 1)
    return fail("DORIVANE_HTTP_MAX_CONNECTIONS must be a whole number from 1 to " + std::to_string(kMaxMaxConnections) +
                "; not " + text::quote(*value));
  return static_cast<std::size_t>(*n);
}

std::size_t raiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    // A process may raise its soft limit up to the hard one without privilege. If that fails, r
    // still holds the old limit, which is then reported.
    raised.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(r.rlim_cur);
}

}  // namespace dorivane::http
