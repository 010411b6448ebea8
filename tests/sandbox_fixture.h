// The end-to-end fixture: a running dorivane-sandbox (fresh demo content, its
// own port and a random key) and one MCP session with the real dorivane-mcp
// binary pointed at it, handshake done.
//
//   TEST_F(SandboxTest, Something) {
//     ToolResult r = callTool("get_article", {{"id", 1}});   // {text, isError}
//     json::object a = ok("get_article", {{"id", 1}});       // must succeed; the answer as JSON
//   }
//
// TearDown closes the session and stops the sandbox with SIGTERM, and checks
// that both end cleanly and that the API key showed nowhere in the server's
// output. Each test gets its own sandbox, so tests never see each other's
// changes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace sandbox_test {

namespace json = boost::json;
using namespace std::chrono_literals;

// A random key of 32 hexadecimal digits.
inline std::string randomKey() {
  std::random_device rd;
  std::string key;
  static const char* kHex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) key += kHex[rd() % 16];
  return key;
}

// One dorivane-sandbox process. Its standard output and error go to a log
// file in a private temporary folder (so a chatty sandbox never blocks on a
// full pipe), and it writes its port to a file there.
class SandboxInstance {
 public:
  SandboxInstance() : key_(randomKey()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dorivane-sandbox-XXXXXX").string();
    if (mkdtemp(tmpl.data())) dir_ = tmpl;
  }

  ~SandboxInstance() {
    stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  SandboxInstance(const SandboxInstance&) = delete;
  SandboxInstance& operator=(const SandboxInstance&) = delete;

  // Starts the sandbox and waits (up to 10 s) for its port; an empty text on
  // success, else what went wrong.
  std::string start() {
    if (dir_.empty()) return "no temporary folder";
    std::string portFile = dir_ + "/port", logFile = dir_ + "/sandbox.log";
    std::vector<std::string> argv{DORIVANE_SANDBOX_BINARY, "--port", "0", "--port-file", portFile, "--key", key_};
    pid_ = fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
      int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = open("/dev/null", O_RDONLY);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      if (null >= 0) dup2(null, 0);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto port = readPort(portFile)) {
        url_ = "http://127.0.0.1:" + std::to_string(*port);
        return "";
      }
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return "the sandbox exited at start: " + log();
      }
      std::this_thread::sleep_for(20ms);
    }
    return "the sandbox wrote no port within 10 s: " + log();
  }

  // Sends SIGTERM and waits up to 5 s: the exit status (128 + signal when it
  // died of one), -1 when it had to be killed, -2 when it was not running.
  int stop() {
    if (pid_ <= 0) return -2;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    int st = 0;
    for (;;) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return -1;
  }

  const std::string& url() const { return url_; }
  const std::string& key() const { return key_; }

  std::string log() const {
    std::ifstream in(dir_ + "/sandbox.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  // The port the sandbox wrote: the last number in the file.
  static std::optional<int> readPort(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty() || text.back() != '\n') return std::nullopt;  // not written whole yet
    auto end = text.find_last_of("0123456789");
    if (end == std::string::npos) return std::nullopt;
    auto begin = text.find_last_not_of("0123456789", end);
    begin = begin == std::string::npos ? 0 : begin + 1;
    int port = std::atoi(text.substr(begin, end - begin + 1).c_str());
    if (port <= 0 || port > 65535) return std::nullopt;
    return port;
  }

  std::string dir_, key_, url_;
  pid_t pid_ = -1;
};

// One tool result: the text of its one text item and the error flag.
struct ToolResult {
  std::string text;
  bool isError = false;

  // The HTTP status that an instance refusal's text starts with ("HTTP 409:
  // ..."); 0 for a success text, which carries the answer alone.
  int status() const {
    if (text.rfind("HTTP ", 0) != 0) return 0;
    return std::atoi(text.c_str() + 5);
  }

  // The instance's answer as a JSON object: the whole text of a success, the
  // part after "HTTP %d: " of a refusal; empty when it is not an object.
  json::object body() const {
    std::string_view s = text;
    if (status() != 0) {
      auto colon = s.find(": ");
      s = colon == std::string_view::npos ? std::string_view() : s.substr(colon + 2);
    }
    boost::system::error_code ec;
    json::value v = json::parse(s, ec);
    if (ec || !v.is_object()) return {};
    return v.get_object();
  }

  // The instance's error code ("revision_conflict"), empty when there is none.
  std::string errorCode() const {
    json::object b = body();
    const json::value* e = b.if_contains("error");
    return e && e->is_string() ? std::string(e->get_string()) : std::string();
  }
};

inline std::ostream& operator<<(std::ostream& os, const ToolResult& r) {
  return os << (r.isError ? "[error] " : "") << r.text;
}

// One MCP session with the real binary over its stdio.
class McpSession {
 public:
  McpSession(const std::string& url, const std::string& key, std::vector<std::string> args = {})
      : proc_(binaryArgs(std::move(args)), {{"DORIVANE_URL", url}, {"DORIVANE_API_KEY", key}}) {}

  // initialize, then notifications/initialized; empty on success.
  std::string handshake() {
    json::object answer =
        request("initialize", json::object{{"protocolVersion", "2025-11-25"},
                                           {"capabilities", json::object{}},
                                           {"clientInfo", json::object{{"name", "sandbox-test"}, {"version", "1"}}}});
    if (!answer.contains("result")) return "initialize failed: " + json::serialize(answer);
    notify("notifications/initialized");
    return "";
  }

  void notify(const std::string& method) {
    proc_.write(json::serialize(json::object{{"jsonrpc", "2.0"}, {"method", method}}) + "\n");
  }

  // Sends one request and returns the whole answer (with "result" or
  // "error"); an object with "timeout" when none came within 30 s.
  json::object request(const std::string& method, json::value params) {
    int64_t id = nextID_++;
    json::object msg{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) msg["params"] = std::move(params);
    if (!proc_.write(json::serialize(msg) + "\n")) return json::object{{"timeout", "input closed"}};
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = proc_.readLine(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      transcript_ += *line + "\n";
      boost::system::error_code ec;
      json::value v = json::parse(*line, ec);
      if (ec || !v.is_object()) continue;
      const json::value* got = v.get_object().if_contains("id");
      if (got && got->is_int64() && got->get_int64() == id) return v.get_object();
    }
    return json::object{{"timeout", method}};
  }

  // Calls a tool. A protocol-level failure (no result at all) is reported as
  // a test failure and returned as an error result holding the answer.
  ToolResult callTool(const std::string& name, const json::object& args) {
    json::object answer = request("tools/call", json::object{{"name", name}, {"arguments", args}});
    const json::value* res = answer.if_contains("result");
    if (!res || !res->is_object()) {
      ADD_FAILURE() << name << ": no tool result: " << json::serialize(answer)
                    << "\nserver stderr: " << proc_.stderrText();
      return {json::serialize(answer), true};
    }
    const json::object& r = res->get_object();
    const json::value* content = r.if_contains("content");
    if (!content || !content->is_array() || content->get_array().size() != 1 || !content->get_array()[0].is_object() ||
        !content->get_array()[0].get_object().contains("text")) {
      ADD_FAILURE() << name << ": a tool result holds exactly one text item: " << json::serialize(r);
      return {json::serialize(r), true};
    }
    const json::value& text = content->get_array()[0].get_object().at("text");
    const json::value* flag = r.if_contains("isError");
    return {text.is_string() ? std::string(text.get_string()) : json::serialize(text),
            flag && flag->is_bool() && flag->get_bool()};
  }

  // Closes the input (which ends the session) and returns the exit status.
  int close() {
    proc_.closeInput();
    transcript_ += proc_.readRest(10s);
    return proc_.wait(10s);
  }

  // Every line the server wrote so far.
  const std::string& transcript() const { return transcript_; }
  std::string stderrText() { return proc_.stderrText(); }

 private:
  static std::vector<std::string> binaryArgs(std::vector<std::string> args) {
    args.insert(args.begin(), DORIVANE_BINARY);
    return args;
  }

  testing_support::Process proc_;
  std::string transcript_;
  int64_t nextID_ = 1;
};

// Member of an answer object, or null when absent.
inline json::value member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? *v : json::value(nullptr);
}

inline std::string text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

inline int64_t integer(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_int64() ? v->get_int64() : -1;
}

// The strings of a JSON array member (non-strings skipped).
inline std::vector<std::string> texts(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const json::value* v = o.if_contains(key);
  if (v && v->is_array())
    for (const auto& x : v->get_array())
      if (x.is_string()) out.emplace_back(x.get_string());
  return out;
}

// The objects of a JSON array member (non-objects skipped).
inline std::vector<json::object> objects(const json::object& o, std::string_view key) {
  std::vector<json::object> out;
  const json::value* v = o.if_contains(key);
  if (v && v->is_array())
    for (const auto& x : v->get_array())
      if (x.is_object()) out.push_back(x.get_object());
  return out;
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err = sandbox_.start();
    ASSERT_EQ(err, "");
    session_ = std::make_unique<McpSession>(sandbox_.url(), sandbox_.key());
    ASSERT_EQ(session_->handshake(), "") << session_->stderrText();
  }

  void TearDown() override {
    if (session_) {
      EXPECT_EQ(session_->close(), 0) << session_->stderrText();
      EXPECT_EQ(session_->transcript().find(sandbox_.key()), std::string::npos) << "the API key showed on stdout";
      EXPECT_EQ(session_->stderrText().find(sandbox_.key()), std::string::npos) << "the API key showed on stderr";
    }
    int status = sandbox_.stop();
    if (status != -2) {
      EXPECT_EQ(status, 0) << "the sandbox did not stop cleanly on SIGTERM:\n" << sandbox_.log();
    }
  }

  ToolResult callTool(const std::string& name, const json::object& args) { return session_->callTool(name, args); }

  // Calls a tool that must succeed; its answer as a JSON object.
  json::object ok(const std::string& name, const json::object& args) {
    ToolResult r = callTool(name, args);
    EXPECT_FALSE(r.isError) << name << " " << json::serialize(args) << ": " << r;
    json::object b = r.body();
    EXPECT_FALSE(b.empty()) << name << ": the answer is not a JSON object: " << r;
    return b;
  }

  // prompts/get; the text of the one message, or "" (with a failure) when
  // the answer is not a prompt result.
  std::string promptText(const std::string& name, const json::object& args) {
    json::object answer = session_->request("prompts/get", json::object{{"name", name}, {"arguments", args}});
    const json::value* res = answer.if_contains("result");
    if (!res || !res->is_object()) {
      ADD_FAILURE() << "prompts/get " << name << ": " << json::serialize(answer);
      return "";
    }
    auto messages = objects(res->get_object(), "messages");
    if (messages.size() != 1 || text(messages[0], "role") != "user" || !messages[0].contains("content") ||
        !messages[0].at("content").is_object()) {
      ADD_FAILURE() << "prompts/get " << name << ": one user message expected: " << json::serialize(*res);
      return "";
    }
    return text(messages[0].at("content").get_object(), "text");
  }

  SandboxInstance sandbox_;
  std::unique_ptr<McpSession> session_;
};

}  // namespace sandbox_test
