// Helpers for the entry-point suites, which run the real binary.
#pragma once

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace main_test {

inline const std::string kUsage = std::string("Usage of ") + DORIVANE_BINARY +
                                  ":\n"
                                  "  -allow-destructive\n"
                                  "    \talso expose delete_article and delete_media\n"
                                  "  -http ADDR\n"
                                  "    \tserve MCP over Streamable HTTP at ADDR (host:port, port 0 picks a free one) "
                                  "instead of standard input and output\n"
                                  "  -version\n"
                                  "    \tprint the version and exit\n";

inline const std::string kMissingEnv = "DORIVANE_URL and DORIVANE_API_KEY must be set";

// What one run of the binary left behind.
struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

using Env = std::map<std::string, std::optional<std::string>>;

// Runs the binary with the given arguments and environment changes, closes
// its input at once and collects everything.
inline Run runBinary(const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> argv{DORIVANE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  testing_support::Process p(argv, env);
  p.closeInput();
  Run r;
  r.out = p.readRest();
  r.status = p.wait();
  r.err = p.stderrText();
  return r;
}

// The environment with neither configuration variable.
inline Env noConfig() { return {{"DORIVANE_URL", std::nullopt}, {"DORIVANE_API_KEY", std::nullopt}}; }

// Starts the binary in the HTTP mode (fixed key, loopback, no token); the
// port from its start line, 0 when it did not start.
inline int startHttp(testing_support::Process& p) {
  static const std::regex start(R"(^serving MCP on http://127\.0\.0\.1:(\d+)/mcp\n)");
  std::smatch m;
  std::string err;
  for (int i = 0; i < 500; ++i) {
    err = p.stderrText();
    if (std::regex_search(err, m, start)) return std::stoi(m[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// True when text is exactly one fatal log line with this message.
inline bool isFatalLine(const std::string& text, const std::string& message) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch m;
  if (!std::regex_search(text, m, stamp)) return false;
  return text.substr(m.length()) == message + "\n";
}

// The fatal-log stamp of t in a zone east of UTC by offsetSeconds.
inline std::string stampAt(std::time_t t, long offsetSeconds) {
  t += offsetSeconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace main_test
