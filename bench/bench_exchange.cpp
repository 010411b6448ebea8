// What one exchange with the instance costs the thread that drives it: a GET
// of a 1 KiB answer on a kept-alive loopback connection, sequential, driven
//   - by curl_easy_perform on one reused handle (libcurl's own loop: the least
//     libcurl itself costs per exchange);
//   - by the multi socket interface over epoll on one reused handle, with
//     nothing else (the least the way the client drives libcurl costs);
//   - by the Client on an event loop that this thread runs, as the stdio
//     session runs it (Do, the completion, the body kept).
// The CPU column is the driving thread's own time; the answering side runs
// on a thread of its own and is not counted.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "client/client.h"
#include "support/event_loop.h"

namespace {

constexpr const char* kKey = "bench-key";

// Answers every request on each connection it accepts, one connection at a
// time, with the same 1 KiB JSON body.
class Responder {
 public:
  Responder() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0) return;
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::string body = R"({"id":1,"title":"Benchmark article","body":")";
    while (body.size() < 1000) body += "lorem ipsum dolor sit amet ";
    body += "\"}";
    answer_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body;
    thread_ = std::thread([this] { run(); });
  }
  ~Responder() {
    stop_.store(true);
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void run() {
    while (!stop_.load()) {
      const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      const int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string in;
      char buf[4096];
      for (;;) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) != std::string::npos) {
          in.erase(0, end + 4);
          if (write(c, answer_.data(), answer_.size()) < 0) break;
        }
      }
      close(c);
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::string answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Responder& responder() {
  static Responder r;
  return r;
}

std::size_t keep(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The options every variant sets: the client's per-handle ones, the key.
void common(CURL* e, std::string& body, curl_slist* headers) {
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  const std::string url = responder().url() + "/v1/article/1";
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
}

void BM_CurlEasyPerform(benchmark::State& state) {
  CURL* e = curl_easy_init();
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-key");
  common(e, body, headers);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(body.data());
  }
  curl_easy_cleanup(e);
  curl_slist_free_all(headers);
}
BENCHMARK(BM_CurlEasyPerform);

// The multi socket interface over epoll, nothing more.
struct Multi {
  CURLM* multi = curl_multi_init();
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  long timeoutMs = -1;

  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* m = static_cast<Multi*>(user);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(m->epoll, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    ev.data.fd = s;
    if (epoll_ctl(m->epoll, EPOLL_CTL_MOD, s, &ev) != 0) epoll_ctl(m->epoll, EPOLL_CTL_ADD, s, &ev);
    return 0;
  }
  static int onTimer(CURLM*, long ms, void* user) {
    static_cast<Multi*>(user)->timeoutMs = ms;
    return 0;
  }
  Multi() {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }
  ~Multi() {
    curl_multi_cleanup(multi);
    close(epoll);
  }
  // Runs the one transfer in the set to its end.
  bool run() {
    int running = 1;
    while (running > 0) {
      epoll_event evs[8];
      const int n = epoll_wait(epoll, evs, 8, timeoutMs < 0 ? 1000 : static_cast<int>(timeoutMs));
      if (n == 0) {
        timeoutMs = -1;  // an expired timer is gone; libcurl sets the next one
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        continue;
      }
      for (int i = 0; i < n; ++i) {
        const int mask =
            (evs[i].events & EPOLLIN ? CURL_CSELECT_IN : 0) | (evs[i].events & EPOLLOUT ? CURL_CSELECT_OUT : 0);
        curl_multi_socket_action(multi, evs[i].data.fd, mask, &running);
      }
    }
    int left = 0;
    CURLMsg* msg = curl_multi_info_read(multi, &left);
    return msg != nullptr && msg->data.result == CURLE_OK;
  }
};

void BM_CurlMultiSocket(benchmark::State& state) {
  Multi m;
  CURL* e = curl_easy_init();
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-key");
  common(e, body, headers);
  if (state.range(0) > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(state.range(0)));
  for (auto _ : state) {
    body.clear();
    curl_multi_add_handle(m.multi, e);
    int running = 0;
    curl_multi_socket_action(m.multi, CURL_SOCKET_TIMEOUT, 0, &running);
    if (!m.run()) state.SkipWithError("exchange failed");
    curl_multi_remove_handle(m.multi, e);
    benchmark::DoNotOptimize(body.data());
  }
  curl_easy_cleanup(e);
  curl_slist_free_all(headers);
}
// Argument: CURLOPT_BUFFERSIZE (0: libcurl's default).
BENCHMARK(BM_CurlMultiSocket)->Arg(0)->Arg(64 * 1024)->Arg(128 * 1024);

void BM_ClientDo(benchmark::State& state) {
  dorivane::EventLoop loop;
  loop.bind();
  dorivane::client::Options options;
  options.loop = &loop;
  auto client = dorivane::client::NewClient(responder().url(), kKey, options);
  for (auto _ : state) {
    std::optional<dorivane::Result<dorivane::client::Response>> out;
    client->Do({}, "GET", "/v1/article/1", nullptr, {}, {},
               [&out](dorivane::Result<dorivane::client::Response> r) { out = std::move(r); });
    while (!out) loop.runOnce();
    if (!out->has_value()) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(out->value().Body.data());
  }
  client.reset();
}
BENCHMARK(BM_ClientDo);

}  // namespace
