// The audit log's file: made with mode 0600 whatever the umask, appended to,
// refused when others may read it or when it is not a regular file; reopened
// under its name after a rename while threads write, with every line whole in
// one of the two files; lines that cannot be written are counted, and
// reported on standard error in the HTTP mode only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "ops/audit.h"

namespace {

namespace fs = std::filesystem;
using dorivane::mcp::CallTrace;
using dorivane::ops::AuditLog;
using dorivane::ops::AuditMode;

class AuditFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("audit-file-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const std::string& name = "audit.log") const { return dir_ / name; }

  static std::vector<std::string> lines(const fs::path& p) {
    std::ifstream f(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  static std::string contents(const fs::path& p) {
    std::ifstream f(p);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

CallTrace call(const std::string& tool, const std::string& id = "1") {
  CallTrace t;
  t.method = "tools/call";
  t.id = id;
  t.toolName = tool;
  return t;
}

TEST_F(AuditFile, MadeOwnerOnlyAndAppendedTo) {
  // A permissive umask does not widen the mode.
  const mode_t before = ::umask(0);
  auto log = AuditLog::open(path().string(), AuditMode::Stdio, "user:alice");
  ::umask(before);
  ASSERT_TRUE(log.has_value()) << log.error().message;
  EXPECT_EQ(mode(path()), 0600u);
  (*log)->finished(call("get_article"));
  // Other methods make no line.
  CallTrace list = call("");
  list.method = "tools/list";
  (*log)->finished(list);
  log->reset();

  // An existing owner-only file is kept and appended to.
  auto again = AuditLog::open(path().string(), AuditMode::Stdio, "user:alice");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  (*again)->finished(call("list_articles", "2"));
  EXPECT_EQ((*again)->lost(), 0u);
  again->reset();
  const auto got = lines(path());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(boost::json::parse(got[0]).at("tool"), "get_article");
  EXPECT_EQ(boost::json::parse(got[1]).at("tool"), "list_articles");
  EXPECT_EQ(boost::json::parse(got[1]).at("principal"), "user:alice");
}

TEST_F(AuditFile, RefusedTargets) {
  fs::create_directory(path("a-directory"));
  ASSERT_EQ(::mkfifo(path("a-fifo").c_str(), 0600), 0);
  struct Case {
    std::string target;
    unsigned mode;  // of an existing file made first; 0: none made
    AuditMode as;
    std::string message;
  };
  const std::string q = "\"" + dir_.string() + "/";
  const Case cases[] = {
      {path("g").string(), 0640, AuditMode::Http,
       "DORIVANE_AUDIT_LOG: " + q +
           "g\" has mode 0640: an audit log others can read tells them who did what; make it its owner's only "
           "(chmod 600)"},
      {path("o").string(), 0602, AuditMode::Stdio,
       "DORIVANE_AUDIT_LOG: " + q +
           "o\" has mode 0602: an audit log others can read tells them who did what; make it its owner's only "
           "(chmod 600)"},
      {path("a-directory").string(), 0, AuditMode::Http,
       "DORIVANE_AUDIT_LOG: " + q + "a-directory\" is not a regular file"},
      // Refused at once: opening it would wait for a reader.
      {path("a-fifo").string(), 0, AuditMode::Stdio, "DORIVANE_AUDIT_LOG: " + q + "a-fifo\" is not a regular file"},
      {path("missing/audit.log").string(), 0, AuditMode::Http,
       "DORIVANE_AUDIT_LOG: open " + q + "missing/audit.log\": no such file or directory"},
      {"-", 0, AuditMode::Stdio,
       "DORIVANE_AUDIT_LOG=- (standard error) is for the HTTP mode: over standard input and output, standard error "
       "carries nothing but the fatal log line; name a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    if (c.mode != 0) {
      std::ofstream(c.target) << "kept\n";
      ASSERT_EQ(::chmod(c.target.c_str(), c.mode), 0);
    }
    auto log = AuditLog::open(c.target, c.as);
    ASSERT_FALSE(log.has_value());
    EXPECT_EQ(log.error().message, c.message);
    if (c.mode != 0) {
      EXPECT_EQ(contents(c.target), "kept\n");
      EXPECT_EQ(mode(c.target), c.mode);
    }
  }
  // Standard error is the HTTP mode's to give.
  EXPECT_TRUE(AuditLog::open("-", AuditMode::Http).has_value());
}

// Rotation: renamed, then reopened; the old file keeps what came before, the
// new one gets what comes after. A reopen that cannot open the new file (one
// others may read) leaves the lines going to the file open until then.
TEST_F(AuditFile, ReopenAfterRename) {
  auto log = AuditLog::open(path().string(), AuditMode::Stdio, "user:alice");
  ASSERT_TRUE(log.has_value()) << log.error().message;
  AuditLog& a = **log;
  a.finished(call("before"));
  fs::rename(path(), path("audit.log.1"));
  a.finished(call("renamed"));
  ASSERT_TRUE(a.reopen().has_value());
  EXPECT_EQ(mode(path()), 0600u);
  a.finished(call("after"));

  fs::rename(path(), path("audit.log.2"));
  std::ofstream(path()) << "";
  ::chmod(path().c_str(), 0644);
  const auto refused = a.reopen();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("audit log: reopen: "), std::string::npos) << refused.error().message;
  a.finished(call("refused"));
  // Reopening with nothing renamed is harmless.
  fs::remove(path());
  ASSERT_TRUE(a.reopen().has_value());
  ASSERT_TRUE(a.reopen().has_value());
  a.finished(call("last"));
  log->reset();

  auto tools = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const auto& l : lines(path(name))) out.emplace_back(boost::json::parse(l).at("tool").as_string());
    return out;
  };
  EXPECT_EQ(tools("audit.log.1"), (std::vector<std::string>{"before", "renamed"}));
  EXPECT_EQ(tools("audit.log.2"), (std::vector<std::string>{"after", "refused"}));
  EXPECT_EQ(tools("audit.log"), (std::vector<std::string>{"last"}));
}

// Writers on several threads while the file is renamed and reopened again
// and again: every line is whole, in one of the files, and none is lost.
TEST_F(AuditFile, ConcurrentWritersAcrossReopens) {
  auto log = AuditLog::open(path().string(), AuditMode::Http);
  ASSERT_TRUE(log.has_value()) << log.error().message;
  AuditLog& a = **log;
  constexpr int kThreads = 4, kEach = 2000, kRotations = 20;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w)
    writers.emplace_back([&, w] {
      CallTrace t = call("writer_" + std::to_string(w) + "_" + std::string(200, 'x'));
      t.principal = "addr:127.0.0.1";
      for (int i = 0; i < kEach; ++i) {
        t.id = std::to_string(w * kEach + i);
        a.finished(t);
      }
      --running;
    });
  int rotations = 0;
  while (running.load() > 0 && rotations < kRotations) {
    fs::rename(path(), path("audit.log." + std::to_string(rotations)));
    ASSERT_TRUE(a.reopen().has_value());
    ++rotations;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(a.lost(), 0u);
  log->reset();

  std::set<long long> ids;
  std::size_t count = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    for (const auto& l : lines(e.path())) {
      boost::system::error_code ec;
      const auto v = boost::json::parse(l, ec);
      ASSERT_FALSE(ec) << "a split line in " << e.path() << ": " << l;
      ids.insert(v.at("id").as_int64());
      ++count;
    }
  EXPECT_GT(rotations, 0);
  EXPECT_EQ(count, std::size_t{kThreads} * kEach);
  EXPECT_EQ(ids.size(), std::size_t{kThreads} * kEach);
}

// Standard error of this process, caught in a file for the scope's length.
class CaughtStandardError {
 public:
  explicit CaughtStandardError(const fs::path& p) : path_(p), saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CaughtStandardError() { release(); }
  CaughtStandardError(const CaughtStandardError&) = delete;
  CaughtStandardError& operator=(const CaughtStandardError&) = delete;
  std::string release() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    std::ifstream f(path_);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

 private:
  fs::path path_;
  int saved_;
};

// A file that cannot grow (the file-size limit stands for a full disk):
// every line not written whole is counted; the HTTP mode tells standard error
// at once, then once a minute at most and at the end, with the count and the
// reason; over standard input nothing is said.
TEST_F(AuditFile, LostLinesAreCountedAndReportedInTheHttpModeOnly) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto oldXfsz = std::signal(SIGXFSZ, SIG_IGN);
  // The HTTP mode's reports as they are, and in the log's own format.
  const auto framed = [](std::string_view text) { return "<" + std::string(text.substr(0, text.size() - 1)) + ">\n"; };
  for (const auto& [m, format] :
       {std::pair{AuditMode::Http, false}, std::pair{AuditMode::Http, true}, std::pair{AuditMode::Stdio, false}}) {
    SCOPED_TRACE(m == AuditMode::Http ? (format ? "http, formatted" : "http") : "stdio");
    fs::remove(path());
    auto log = AuditLog::open(path().string(), m, "user:alice");
    ASSERT_TRUE(log.has_value()) << log.error().message;
    AuditLog& a = **log;
    if (format) a.formatReports(framed);
    a.finished(call("fits"));
    const auto size = fs::file_size(path());
    CaughtStandardError err(path("stderr"));
    // Room for part of the next line, then none.
    const rlimit tight{size + 20, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    for (int i = 0; i < 3; ++i) a.finished(call("too_much"));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(a.lost(), 3u);
    a.finished(call("fits_again"));
    EXPECT_EQ(a.lost(), 3u);
    // What the last minute lost is told at the end.
    log->reset();
    const std::string said = err.release();
    const std::string name = "\"" + path().string() + "\"";
    if (m == AuditMode::Http && format)
      EXPECT_EQ(said, "<audit log: 1 line not written to " + name +
                          ": written in part>\n<audit log: 2 lines not written to " + name + ": file too large>\n");
    else if (m == AuditMode::Http)
      EXPECT_EQ(said, "audit log: 1 line not written to " + name +
                          ": written in part\naudit log: 2 lines not written to " + name + ": file too large\n");
    else
      EXPECT_EQ(said, "");
    // The line written in part stands alone: the next one begins on a line
    // of its own.
    const auto got = lines(path());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(boost::json::parse(got[0]).at("tool"), "fits");
    EXPECT_EQ(got[1].size(), 20u);
    EXPECT_EQ(boost::json::parse(got[2]).at("tool"), "fits_again");
  }
  std::signal(SIGXFSZ, oldXfsz);
}

}  // namespace
