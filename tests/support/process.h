// Drives the real dorivane-mcp binary through pipes: write raw bytes to its
// standard input, read its standard output line by line (with a timeout),
// close its input, send it signals, and collect its exit status and standard
// error.
//
//   testing_support::Process p({DORIVANE_BINARY}, {{"DORIVANE_URL", url}, {"DORIVANE_API_KEY", "k"}});
//   p.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
//   auto line = p.readLine();            // std::nullopt on timeout or end of output
//   p.closeInput();
//   int status = p.wait();               // exit status, or 128+signal
//   std::string err = p.stderrText();
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

class Process {
 public:
  // argv[0] is the program path. env entries are added to (or replace) the
  // test's environment; an entry with an empty optional value is removed.
  Process(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {},
          bool inheritEnv = true) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    std::map<std::string, std::string> vars;
    if (inheritEnv)
      for (char** e = environ; *e; ++e) {
        std::string s(*e);
        auto eq = s.find('=');
        if (eq != std::string::npos) vars[s.substr(0, eq)] = s.substr(eq + 1);
      }
    for (const auto& [k, v] : env) {
      if (v)
        vars[k] = *v;
      else
        vars.erase(k);
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envStrings) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    ::signal(SIGPIPE, SIG_IGN);
  }

  ~Process() {
    closeInput();
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all bytes; false when the pipe is closed.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void closeInput() {
    if (in_ >= 0) {
      close(in_);
      in_ = -1;
    }
  }

  void signal(int sig) { kill(pid_, sig); }

  // The next line of standard output without its line feed; nullopt when the
  // timeout passes or the output ends first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (outEOF_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (!fill(out_, buf_, outEOF_, left)) return std::nullopt;
    }
  }

  // Reads a line and parses it as JSON; nullopt on timeout, end or bad JSON.
  std::optional<boost::json::value> readJSON(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto line = readLine(timeout);
    if (!line) return std::nullopt;
    boost::system::error_code ec;
    auto v = boost::json::parse(*line, ec);
    if (ec) return std::nullopt;
    return v;
  }

  // Everything left on standard output until it closes (or the timeout).
  std::string readRest(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!outEOF_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(out_, buf_, outEOF_, left)) break;
    }
    std::string s = std::move(buf_);
    buf_.clear();
    return s;
  }

  // Waits for the process to end; the exit status, or 128 + the signal number.
  // -1 when the timeout passes first.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (status_ >= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      // Keep draining stderr so the child never blocks on it.
      drainStderr(std::chrono::milliseconds(2));
    }
  }

  // Standard error collected so far (all of it once the process has ended).
  std::string stderrText() {
    drainStderr(std::chrono::milliseconds(status_ >= 0 ? 200 : 0));
    return err_buf_;
  }

 private:
  static bool fill(int fd, std::string& buf, bool& eof, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return r == 0 ? false : errno == EINTR;
    char tmp[65536];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) {
      eof = true;
      return true;
    }
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  void drainStderr(std::chrono::milliseconds timeout) {
    while (!errEOF_) {
      pollfd p{err_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return;
      if (!fill(err_, err_buf_, errEOF_, std::chrono::milliseconds(0))) return;
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buf_, err_buf_;
  bool outEOF_ = false, errEOF_ = false;
  int status_ = -1;
};

}  // namespace testing_support
