// A scripted instance for the faults an HTTP server library never makes: it
// answers each request with bytes its handler writes, exactly as given, and
// then keeps the connection for the next request, closes it, resets it, or
// holds it open without a word until the instance goes.
//
//   testing_support::RawInstance inst([](const std::string& path) {
//     if (path == "/cut") return RawReply{"HTTP/1.1 200 OK\r\nContent-Le", RawReply::Reset};
//     return RawReply::ok("fine");
//   });
//
// One thread per connection; meant for tests with few connections.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct RawReply {
  enum End { Keep, Close, Reset, Hold };
  std::string bytes;
  End end = Keep;

  static RawReply ok(const std::string& body) {
    return {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body,
            Keep};
  }
  static RawReply redirect(const std::string& location) {
    return {"HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n", Keep};
  }
};

class RawInstance {
 public:
  using Handler = std::function<RawReply(const std::string& path)>;

  explicit RawInstance(Handler handler) : handler_(std::move(handler)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 128);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~RawInstance() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  RawInstance(const RawInstance&) = delete;
  RawInstance& operator=(const RawInstance&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Requests received so far.
  int requests() const { return requests_.load(); }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads one request (headers and a body of Content-Length bytes) and sets
  // its path; false when the connection ends first.
  bool readRequest(int fd, std::string& pending, std::string& path) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(fd, pending)) return false;
    }
    const std::string head = pending.substr(0, end);
    std::size_t length = 0;
    for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
      at += 2;
      std::string line = head.substr(at, head.find("\r\n", at) - at);
      for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (line.starts_with("content-length:")) length = std::stoul(line.substr(15));
    }
    while (pending.size() < end + 4 + length)
      if (!fill(fd, pending)) return false;
    const std::size_t sp = head.find(' ');
    path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    pending.erase(0, end + 4 + length);
    return true;
  }

  bool fill(int fd, std::string& pending) {
    for (;;) {
      if (stopping_) return false;
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      if (r == 0) continue;
      if (r < 0) return false;
      char buf[16384];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  void serve(int fd) {
    std::string pending, path;
    while (readRequest(fd, pending, path)) {
      ++requests_;
      const RawReply reply = handler_(path);
      std::string_view out = reply.bytes;
      while (!out.empty()) {
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(n));
      }
      if (reply.end == RawReply::Keep) continue;
      if (reply.end == RawReply::Reset) {
        linger l{1, 0};  // closing now sends RST instead of FIN
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      if (reply.end == RawReply::Hold)
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      break;
    }
    ::close(fd);
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace testing_support
