// The listening socket of the HTTP mode, on the first loop: accepts while
// connections come, and rests for a moment (not watched) when the process is
// out of descriptors, since a listener stays readable while its backlog is
// full and watching it would only spin on accept. (The limits it is held
// to, the connection limit's setting and the open-file limit, are read and
// raised in listener.cpp too.)
#pragma once

#include <sys/socket.h>

#include <optional>

#include "http/address.h"
#include "support/error.h"
#include "support/event_loop.h"

namespace dorivane::http::detail {

class Listener {
 public:
  Listener(EventLoop& loop, EventLoop::Party& party) : loop_(loop), party_(party) {}
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds, listens and watches; the port bound.
  Result<int> open(const Endpoint& e);
  void close();
  int fd() const { return fd_; }

  struct Accepted {
    int fd;
    sockaddr_storage peer;
  };
  // The next connection in the backlog; none when there is none now, or when
  // the listener has begun to rest.
  std::optional<Accepted> next();

  // Until when it rests, if it does.
  std::optional<EventLoop::Clock::time_point> restingUntil() const { return restUntil_; }
  void resume();

 private:
  void rest();

  EventLoop& loop_;
  EventLoop::Party& party_;
  int fd_ = -1;
  std::optional<EventLoop::Clock::time_point> restUntil_;
};

}  // namespace dorivane::http::detail
