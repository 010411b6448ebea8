// The event loop: one thread per Client running libcurl's multi interface in
// its event-driven form (curl_multi_socket_action over epoll).
//
// Each turn takes the queued operations (new exchanges, cancellations) under
// the mutex, starts and cancels transfers, then waits in epoll_wait for a
// socket libcurl asked to watch, libcurl's next timer, or the wake-up eventfd
// that other threads write after queueing something. Ready sockets and due
// timers go to curl_multi_socket_action, and finished transfers complete.
// Unlike curl_multi_perform/curl_multi_poll, which visit every transfer on
// each turn, this costs per event, not per transfer in flight, which is what
// keeps hundreds of concurrent exchanges cheap.
//
// Redirects are followed here rather than by libcurl, so that the method and
// body rules per status, the ten-redirect limit, the "Authorization" host
// rule and the one overall deadline across all hops are this code's own. Easy
// handles are reset and reused from a free list; connections stay in the multi
// handle's cache and are reused across exchanges.
#include "client/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

namespace dorivane::client {
namespace detail {
namespace {

constexpr long kMaxConnections = 512;
constexpr std::size_t kMaxFreeHandles = 256;
// libcurl's default receive buffer is 16 KiB; 128 KiB takes an 8 MiB body in
// far fewer reads and callbacks (about twice the throughput on loopback).
constexpr long kReceiveBuffer = 128 * 1024;
constexpr int kMaxRedirects = 10;
constexpr const char* kUserAgent = "dorivane-mcp";
constexpr const char* kCanceled = "context canceled";
constexpr const char* kTimeoutAwaitingHeaders =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr const char* kTimeoutReadingBody =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

// Receives the (decoded) body. Past kMaxBody bytes it keeps what fits and
// refuses the rest, which stops the transfer; transferDone() treats that stop
// as success.
std::size_t onBody(char* data, std::size_t, std::size_t n, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  if (!x->sized) {
    x->sized = true;
    curl_off_t length = -1;
    if (curl().easy_getinfo(x->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
      x->received.reserve(static_cast<std::size_t>(std::min<curl_off_t>(length, kMaxBody)));
  }
  const std::size_t room = kMaxBody - x->received.size();
  if (n > room) {
    x->received.append(data, room);
    x->truncated = true;
    return 0;
  }
  x->received.append(data, n);
  return n;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void CancelExchange::operator()() const noexcept { loop->cancel(id); }

Error Exchange::failure(std::string_view cause) const {
  std::string msg = op;
  msg += ' ';
  msg += quote(target.text);
  msg += ": ";
  msg += cause;
  return Error(std::move(msg));
}

}  // namespace detail

using detail::curl;
using detail::EasyHandle;
using detail::Exchange;

Client::Loop::Loop(detail::Proxies proxies) : proxies_(std::move(proxies)) {
  // The client loads libcurl before making a loop; without it every exchange
  // fails at once.
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (detail::loadCurl() != nullptr && epoll_ >= 0 && wake_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) == 0) multi_ = curl().multi_init();
  }
  if (multi_ != nullptr) {
    curl().multi_setopt(multi_, CURLMOPT_MAXCONNECTS, detail::kMaxConnections);
    curl().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::onSocket);
    curl().multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Loop::onTimer);
    curl().multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  }
  std::lock_guard lock(mu_);
  if (multi_ == nullptr) {
    stopping_ = true;  // every exchange fails at once
    return;
  }
  thread_ = std::thread([this] {
    run();
    if (selfOwned_) {
      thread_.detach();
      delete this;
    }
  });
  threadId_ = thread_.get_id();
}

Client::Loop::~Loop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wakeup();
    thread_.join();
  }
  free_.clear();
  if (multi_ != nullptr) curl().multi_cleanup(multi_);
  if (wake_ >= 0) close(wake_);
  if (epoll_ >= 0) close(epoll_);
}

void Client::Loop::wakeup() {
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) still leaves the eventfd readable: the loop wakes.
  [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
}

int Client::Loop::onSocket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
  auto* loop = static_cast<Loop*>(userp);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(loop->epoll_, EPOLL_CTL_DEL, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev.events |= EPOLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev.events |= EPOLLOUT;
  ev.data.fd = s;
  // socketp marks a socket already in the epoll set (set below on its first
  // registration; libcurl forgets it when the socket goes).
  if (socketp != nullptr && epoll_ctl(loop->epoll_, EPOLL_CTL_MOD, s, &ev) == 0) return 0;
  if (epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, s, &ev) != 0 && errno == EEXIST)
    epoll_ctl(loop->epoll_, EPOLL_CTL_MOD, s, &ev);
  curl().multi_assign(loop->multi_, s, loop);
  return 0;
}

int Client::Loop::onTimer(CURLM*, long timeoutMs, void* userp) {
  auto* loop = static_cast<Loop*>(userp);
  if (timeoutMs < 0)
    loop->timer_.reset();
  else
    loop->timer_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  return 0;
}

void Client::Loop::shutdown(std::unique_ptr<Loop> loop) {
  if (!loop || !loop->onLoopThread()) return;  // the unique_ptr joins and destroys it
  // On the loop thread: mark the stop and leave the deletion to the thread
  // function once run() has returned.
  {
    std::lock_guard lock(loop->mu_);
    loop->stopping_ = true;
  }
  loop->selfOwned_ = true;
  (void)loop.release();
}

void Client::Loop::submit(std::unique_ptr<Exchange> x) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      x->id = ++nextId_;
      // One wake-up per batch: a non-empty queue means one is pending already.
      wake = ops_.empty();
      ops_.push_back(Op{std::move(x), 0});
    }
  }
  if (x) {
    Completion done = std::move(x->done);
    Error e = x->failure(detail::kCanceled);
    x.reset();
    done(std::unexpected(std::move(e)));
    return;
  }
  if (wake) wakeup();
}

void Client::Loop::cancel(std::uint64_t id) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // the shutdown cancels every exchange anyway
    wake = ops_.empty();
    ops_.push_back(Op{nullptr, id});
  }
  if (wake) wakeup();
}

void Client::Loop::run() {
  std::vector<Op> ops;
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      ops.swap(ops_);
      stopping = stopping_;
    }
    for (Op& op : ops) {
      if (op.add) {
        if (stopping) {
          Exchange* x = op.add.get();
          active_.emplace(x->id, std::move(op.add));
          finish(x, std::unexpected(x->failure(detail::kCanceled)));
        } else {
          start(std::move(op.add));
        }
      } else if (!stopping) {
        cancelNow(op.cancel);
      }
    }
    ops.clear();
    if (stopping) break;

    wait();
    collect();
  }

  // Shutdown: whatever still runs completes with the cancellation error.
  while (!active_.empty()) {
    Exchange* x = active_.begin()->second.get();
    detach(x);
    finish(x, std::unexpected(x->failure(detail::kCanceled)));
  }
}

void Client::Loop::wait() {
  int waitMs = 1000;  // an upper bound only; the wake-up eventfd ends any wait
  if (timer_) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*timer_ - std::chrono::steady_clock::now());
    waitMs = static_cast<int>(std::clamp<long long>(left.count(), 0, waitMs));
  }
  std::array<epoll_event, 256> events;
  const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), waitMs);
  int running = 0;
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    if (fd == wake_) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t r = read(wake_, &count, sizeof count);
      continue;
    }
    const std::uint32_t e = events[i].events;
    int flags = 0;
    if (e & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) flags |= CURL_CSELECT_IN;
    if (e & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (e & EPOLLERR) flags |= CURL_CSELECT_ERR;
    curl().multi_socket_action(multi_, fd, flags, &running);
  }
  if (timer_ && std::chrono::steady_clock::now() >= *timer_) {
    timer_.reset();
    curl().multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
}

void Client::Loop::start(std::unique_ptr<Exchange> owned) {
  Exchange* x = owned.get();
  active_.emplace(x->id, std::move(owned));
  if (x->stop.stop_possible()) {
    // Registered here, on the loop thread, so that a cancellation can never
    // overtake the exchange it names. A token stopped meanwhile runs the
    // callback inline; the check below then settles it at once.
    x->onStop.emplace(x->stop, detail::CancelExchange{this, x->id});
    if (x->stop.stop_requested()) {
      finish(x, std::unexpected(x->failure(detail::kCanceled)));
      return;
    }
  }
  attach(x);
}

void Client::Loop::cancelNow(std::uint64_t id) {
  const auto it = active_.find(id);
  if (it == active_.end()) return;
  Exchange* x = it->second.get();
  detach(x);
  finish(x, std::unexpected(x->failure(detail::kCanceled)));
}

void Client::Loop::collect() {
  int left = 0;
  while (CURLMsg* msg = curl().multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // Copy out before the handle is removed: that invalidates msg.
    CURL* easy = msg->easy_handle;
    const CURLcode rc = msg->data.result;
    Exchange* x = nullptr;
    curl().easy_getinfo(easy, CURLINFO_PRIVATE, &x);
    if (x != nullptr) transferDone(x, rc);
  }
}

void Client::Loop::transferDone(Exchange* x, CURLcode rc) {
  detach(x);
  if (rc == CURLE_WRITE_ERROR && x->truncated) rc = CURLE_OK;  // the body cap, not a failure
  long status = 0;
  curl().easy_getinfo(x->easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    std::string cause;
    if (rc == CURLE_OPERATION_TIMEDOUT)
      cause = status > 0 ? detail::kTimeoutReadingBody : detail::kTimeoutAwaitingHeaders;
    else if (x->error[0] != '\0')
      cause = x->error;
    else
      cause = curl().easy_strerror(rc);
    finish(x, std::unexpected(x->failure(cause)));
    return;
  }
  if (detail::isRedirect(status)) {
    curl_header* location = nullptr;
    if (curl().easy_header(x->easy.get(), "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK &&
        location != nullptr && location->value != nullptr && location->value[0] != '\0') {
      follow(x, status, location->value);
      return;
    }
  }
  finish(x, Response{static_cast<int>(status), std::move(x->received)});
}

void Client::Loop::follow(Exchange* x, long status, std::string_view location) {
  auto next = detail::resolveRedirect(x->op, x->target, location);
  if (!next) {
    finish(x, std::unexpected(std::move(next.error())));
    return;
  }
  if (x->redirects >= detail::kMaxRedirects) {
    // Named after the Location that would have been the next hop.
    std::string msg = x->op + " " + detail::quote(location) + ": stopped after 10 redirects";
    finish(x, std::unexpected(Error(std::move(msg))));
    return;
  }
  if (status == 301 || status == 302 || status == 303) {
    // Repeated without body; a method other than GET and HEAD becomes GET.
    if (x->method != "GET" && x->method != "HEAD") x->method = "GET";
    x->body.clear();
    x->contentType.clear();
  }
  // Once the chain leaves the host (and its subdomains), the key stays behind
  // for every later hop.
  if (!detail::isDomainOrSubdomain(next->host, x->target.host)) x->authorization.clear();
  x->target = std::move(*next);
  ++x->redirects;
  if (x->hasDeadline && std::chrono::steady_clock::now() >= x->deadline) {
    finish(x, std::unexpected(x->failure(detail::kTimeoutAwaitingHeaders)));
    return;
  }
  attach(x);
}

void Client::Loop::attach(Exchange* x) {
  if (!x->easy) {
    x->easy = takeEasy();
    if (!x->easy) {
      finish(x, std::unexpected(x->failure("cannot create a transfer handle")));
      return;
    }
  } else {
    curl().easy_reset(x->easy.get());
  }
  if (!configure(x)) {
    finish(x, std::unexpected(x->failure("cannot set up the request")));
    return;
  }
  if (const CURLMcode rc = curl().multi_add_handle(multi_, x->easy.get()); rc != CURLM_OK) {
    finish(x, std::unexpected(x->failure(curl().multi_strerror(rc))));
    return;
  }
  x->attached = true;
}

bool Client::Loop::configure(Exchange* x) {
  CURL* e = x->easy.get();
  x->received.clear();
  x->sized = false;
  x->truncated = false;
  x->error[0] = '\0';

  curl_slist* list = nullptr;
  auto add = [&list](const char* line) {
    curl_slist* grown = curl().slist_append(list, line);
    if (grown == nullptr) return false;
    list = grown;
    return true;
  };
  // "Name:" removes a header libcurl would add on its own: no Accept, no
  // Expect: 100-continue, and no form Content-Type for a body without one.
  bool ok = add("Accept:") && add("Expect:");
  if (x->contentType.empty())
    ok = ok && add("Content-Type:");
  else
    ok = ok && add(("Content-Type: " + x->contentType).c_str());
  if (!x->authorization.empty()) ok = ok && add(x->authorization.c_str());
  x->headers.reset(list);
  if (!ok) return false;

  long timeoutMs = 0;
  if (x->hasDeadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(x->deadline - std::chrono::steady_clock::now()).count();
    timeoutMs = static_cast<long>(std::clamp<long long>(left, 1, std::numeric_limits<long>::max()));
  }

  CURLcode rc = CURLE_OK;
  auto set = [&rc, e](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl().easy_setopt(e, opt, value);
  };
  set(CURLOPT_CURLU, x->target.handle.get());
  set(CURLOPT_PRIVATE, static_cast<void*>(x));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, x->error);
  set(CURLOPT_WRITEFUNCTION, &detail::onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(x));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_USERAGENT, detail::kUserAgent);
  set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  set(CURLOPT_HTTPHEADER, x->headers.get());
  set(CURLOPT_BUFFERSIZE, detail::kReceiveBuffer);
  set(CURLOPT_TIMEOUT_MS, timeoutMs);
  // Set explicitly, even when empty: libcurl would otherwise read the proxy
  // variables itself, with rules of its own.
  const std::string& proxy = proxies_.forTarget(x->target);
  set(CURLOPT_PROXY, proxy.c_str());
  if (!proxy.empty() && !proxies_.noProxy.empty()) set(CURLOPT_NOPROXY, proxies_.noProxy.c_str());

  const std::string& m = x->method;
  if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (!x->body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    // A body of known length, "Content-Length: 0" included.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x->body.size()));
    set(CURLOPT_POSTFIELDS, x->body.data());
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (m != "GET") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  return rc == CURLE_OK;
}

void Client::Loop::detach(Exchange* x) {
  if (!x->attached) return;
  curl().multi_remove_handle(multi_, x->easy.get());
  x->attached = false;
}

void Client::Loop::finish(Exchange* x, Result<Response> r) {
  detach(x);
  if (x->easy) releaseEasy(std::move(x->easy));
  auto node = active_.extract(x->id);
  Completion done = std::move(x->done);
  // Dropping the exchange unregisters its stop callback (waiting for one that
  // is running right now on another thread; that one only takes mu_, which is
  // not held here).
  node = {};
  if (!done) return;
  try {
    done(std::move(r));
  } catch (...) {
    // Completions must not throw; one that does must not end the loop for
    // every other exchange.
  }
}

EasyHandle Client::Loop::takeEasy() {
  if (!free_.empty()) {
    EasyHandle e = std::move(free_.back());
    free_.pop_back();
    return e;
  }
  return EasyHandle(curl().easy_init());
}

void Client::Loop::releaseEasy(EasyHandle e) {
  if (free_.size() >= detail::kMaxFreeHandles) return;  // e is cleaned up here
  curl().easy_reset(e.get());
  free_.push_back(std::move(e));
}

}  // namespace dorivane::client
