// A fake Dorivane instance for tests: an HTTP server on 127.0.0.1 (random
// port) that records every request it receives (method, raw target, path and
// query as sent, headers, body) and answers with a configurable handler.
//
//   testing::FakeInstance inst;                      // answers 200 "{}" by default
//   inst.respond([](const testing::Recorded& r) { return testing::Reply{404, "not found\n"}; });
//   ... point the client at inst.url() ...
//   auto reqs = inst.requests();                     // everything received so far
//
// FakeInstance(threads) serves with that many worker threads: httplib keeps
// one thread per open connection, so tests with many exchanges in flight at
// once need about as many threads as connections. A reply with a long delay
// is an instance that never answers; destroying the instance releases it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct Recorded {
  std::string method;
  std::string target;                               // raw request target: path and "?query" exactly as sent
  std::string path;                                 // raw path (target up to "?")
  std::string query;                                // raw query string after "?" ("" when none)
  bool hasQuery = false;                            // whether the target had a "?" at all
  std::multimap<std::string, std::string> headers;  // names as httplib keeps them (case-insensitive lookup below)
  std::string body;
  int remotePort = 0;  // the client's port: equal ports mean one reused connection

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(),
                                                [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return std::nullopt;
  }
};

struct Reply {
  int status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
  std::multimap<std::string, std::string> headers;  // extra headers (e.g. Location)
  std::chrono::milliseconds delay{0};               // wait before answering
  // When > 0: send the headers and the first half of the body, wait this long,
  // then send the rest (an instance that stalls while the body is read).
  std::chrono::milliseconds stallBody{0};
};

class FakeInstance {
 public:
  FakeInstance() : FakeInstance(0) {}

  // threads: worker threads of the server (0: httplib's default).
  explicit FakeInstance(std::size_t threads) {
    if (threads > 0) server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server_.set_socket_options([this](socket_t sock) {
      httplib::default_socket_options(sock);
      listenSocket_ = sock;
    });
    server_.set_keep_alive_max_count(100000);
    // Without it an answer written in two parts waits for a delayed ACK (~40 ms).
    server_.set_tcp_nodelay(true);
    // Regular handlers rather than a pre-routing one: httplib reads the request
    // body only before dispatching to those. The pattern matches every decoded
    // path, line breaks included.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Recorded r;
      r.method = req.method;
      r.target = req.target;
      auto q = r.target.find('?');
      r.path = r.target.substr(0, q);
      if (q != std::string::npos) {
        r.hasQuery = true;
        r.query = r.target.substr(q + 1);
      }
      for (const auto& [k, v] : req.headers) {
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
        r.headers.emplace(k, v);
      }
      r.body = req.body;
      r.remotePort = req.remote_port;
      std::function<Reply(const Recorded&)> handler;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        handler = handler_;
      }
      cv_.notify_all();
      Reply reply = handler ? handler(r) : Reply{};
      if (reply.delay.count() > 0) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
      }
      res.status = reply.status;
      for (const auto& [k, v] : reply.headers) res.set_header(k, v);
      if (reply.stallBody.count() > 0) {
        auto body = std::make_shared<std::string>(reply.body);
        const std::size_t half = body->size() / 2;
        res.set_content_provider(
            body->size(), reply.contentType,
            [this, body, half, stall = reply.stallBody](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (offset < half) return sink.write(body->data() + offset, half - offset);
              {
                std::unique_lock lock(mu_);
                cv_.wait_for(lock, stall, [this] { return stopping_; });
              }
              return sink.write(body->data() + offset, body->size() - offset);
            });
      } else if (!reply.body.empty() || !reply.contentType.empty()) {
        res.set_content(reply.body, reply.contentType);
      }
    };
    static constexpr const char* kAnyPath = "[\\s\\S]*";
    server_.Get(kAnyPath, handle);
    server_.Post(kAnyPath, handle);
    server_.Put(kAnyPath, handle);
    server_.Patch(kAnyPath, handle);
    server_.Delete(kAnyPath, handle);
    server_.Options(kAnyPath, handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // httplib listens with a backlog of 5; many connections opened at once
    // would then wait for SYN retries. Listening again raises the backlog.
    if (listenSocket_ != socket_t(-1)) ::listen(listenSocket_, 1024);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // httplib 0.11 has no wait_until_ready(): wait for the listener to run.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~FakeInstance() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  FakeInstance(const FakeInstance&) = delete;
  FakeInstance& operator=(const FakeInstance&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void respond(std::function<Reply(const Recorded&)> handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  void clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

  // Waits until at least n requests have arrived (or the timeout passes).
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  httplib::Server server_;
  socket_t listenSocket_ = socket_t(-1);
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> requests_;
  std::function<Reply(const Recorded&)> handler_;
  bool stopping_ = false;
};

// A port on 127.0.0.1 that refuses every connection for as long as this
// lives: the socket is bound but never listens, so connecting to it fails at
// once with ECONNREFUSED. Taking the port of a fake instance that has stopped
// is not the same: a test running beside this one may be given that port in
// the meantime and answer in its place.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot bind a refusing port");
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
