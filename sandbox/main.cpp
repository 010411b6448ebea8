// dorivane-sandbox: a stand-in Dorivane instance on the loopback interface,
// for development and demonstrations. It serves the REST API the MCP server
// calls from an in-memory store seeded with demo content.
//
//   dorivane-sandbox [--port N] [--port-file FILE] [--key KEY]
//
// The port defaults to 0 (a free one). Once listening it prints "PORT <n>" on
// standard output and, with --port-file, writes the number to FILE (written
// to a temporary name and renamed, so a reader never sees half a number; the
// file is removed again on shutdown). The key comes from --key or from the
// DORIVANE_API_KEY environment variable and is never printed. SIGINT and
// SIGTERM stop the server cleanly: requests in progress finish, exit status 0.
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "routes.h"
#include "store.h"

namespace {

int Usage(const char* msg) {
  std::fprintf(stderr, "dorivane-sandbox: %s\nusage: dorivane-sandbox [--port N] [--port-file FILE] [--key KEY]\n",
               msg);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string port_file, key;
  // Read before any other thread starts, and nothing here sets the environment.
  if (const char* env = std::getenv("DORIVANE_API_KEY")) key = env;  // NOLINT(concurrency-mt-unsafe)
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      Usage("a development aid: an in-memory stand-in for a Dorivane instance");
      return 0;
    } else if (a == "--port") {
      const char* v = value("--port");
      char* end = nullptr;
      long p = v ? std::strtol(v, &end, 10) : -1;
      if (!v || *end != '\0' || p < 0 || p > 65535) return Usage("--port needs a number from 0 to 65535");
      port = static_cast<int>(p);
    } else if (a == "--port-file") {
      const char* v = value("--port-file");
      if (!v || !*v) return Usage("--port-file needs a file name");
      port_file = v;
    } else if (a == "--key") {
      const char* v = value("--key");
      if (!v) return Usage("--key needs a value");
      key = v;
    } else {
      return Usage(("unknown argument " + a).c_str());
    }
  }
  if (key.empty()) return Usage("an API key is required: --key KEY or DORIVANE_API_KEY");

  // Block the stop signals in every thread; one thread waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  sandbox::Store store([] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  });
  httplib::Server srv;
  sandbox::Install(srv, store, key);

  int bound = port == 0 ? srv.bind_to_any_port("127.0.0.1") : (srv.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    // No other thread runs yet: strerror's shared buffer is safe here and below.
    std::fprintf(stderr, "dorivane-sandbox: cannot listen on 127.0.0.1:%d: %s\n", port,
                 std::strerror(errno));  // NOLINT(concurrency-mt-unsafe)
    return 1;
  }
  if (!port_file.empty()) {
    std::string tmp = port_file + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    bool ok = f && std::fprintf(f, "%d\n", bound) > 0;
    if (f) ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), port_file.c_str()) != 0) {
      std::fprintf(stderr, "dorivane-sandbox: cannot write the port file %s: %s\n", port_file.c_str(),
                   std::strerror(errno));  // NOLINT(concurrency-mt-unsafe)
      return 1;
    }
  }
  std::printf("PORT %d\n", bound);
  std::fflush(stdout);

  std::atomic<bool> stopping = false;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stopping = true;
    srv.stop();
  });
  bool ok = srv.listen_after_bind();
  // When listening ended on its own (not by a signal), wake the waiter so it can be joined.
  // SIGTERM is blocked in every thread and taken by the waiter's sigwait: it
  // wakes the waiter, it does not end it.
  if (!stopping) pthread_kill(waiter.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  waiter.join();
  if (!port_file.empty()) std::remove(port_file.c_str());
  return ok || stopping ? 0 : 1;
}
