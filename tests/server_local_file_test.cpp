// Opening and reading an upload's local file: only regular files, none
// under /proc, /sys or /dev (symbolic links followed), and never a read that
// blocks or does not end. Each case runs in a child process with a time limit, so a read that
// would hang fails its case instead of holding up the suite.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/local_file.h"

namespace dorivane::server {
namespace {

using namespace std::chrono_literals;

// Opening the file and reading it through, in a child process: "read N
// bytes" or the error text; "did not finish" when the child was still at it
// after the limit.
std::string readInChild(const std::string& path, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string msg;
    if (auto file = LocalFile::open(path, std::uint64_t{1} << 40)) {
      std::uint64_t at = 0;
      char buf[4096];
      while (at < file->size()) {
        auto got =
            file->read(at, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, file->size() - at)));
        if (!got) break;
        at += *got;
      }
      msg = "read " + std::to_string(at) + " bytes";
    } else {
      msg = file.error().message;
    }
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string msg;
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      finished = true;  // the child wrote its answer and ended
      break;
    }
    msg.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (!finished) ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return finished ? msg : "did not finish";
}

class LocalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("server_local_file_test." + std::to_string(::getpid()) + "." +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(LocalFile, OnlyRegularFilesOutsideTheSystemTrees) {
  std::ofstream(path("photo.png"), std::ios::binary) << "hello";
  std::filesystem::create_symlink(path("photo.png"), path("link.png"));
  ASSERT_EQ(::mkfifo(path("fifo.png").c_str(), 0600), 0);
  std::filesystem::create_symlink(path("fifo.png"), path("fifo-link.png"));
  std::filesystem::create_symlink("/proc/self/environ", path("env.png"));
  std::filesystem::create_symlink("/dev/zero", path("zero.png"));
  // A socket bound in the directory.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = path("sock.png");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::string system = ": a file of the system (";
  struct Case {
    std::string path;
    std::string want;  // the whole outcome, or its start when wantEnd is set
    std::string wantEnd = "";
  };
  std::vector<Case> cases = {
      {path("photo.png"), "read 5 bytes"},
      {path("link.png"), "read 5 bytes"},  // a link to a regular file is followed
      {dir_.string(), "open " + dir_.string() + ": not a regular file (a directory)"},
      {path("fifo.png"), "open " + path("fifo.png") + ": not a regular file (a FIFO)"},
      {path("fifo-link.png"), "open " + path("fifo-link.png") + ": not a regular file (a FIFO)"},
      {sockPath, "open " + sockPath + ": not a regular file (a socket)"},
      {"/proc/self/environ", "open /proc/self/environ" + system + "/proc/", "/environ) is not uploaded"},
      {path("env.png"), "open " + path("env.png") + system + "/proc/", "/environ) is not uploaded"},
      {"/proc/self/status", "open /proc/self/status" + system + "/proc/", "/status) is not uploaded"},
      {"/dev/null", "open /dev/null" + system + "/dev/null) is not uploaded"},
      {"/dev/zero", "open /dev/zero" + system + "/dev/zero) is not uploaded"},
      {path("zero.png"), "open " + path("zero.png") + system + "/dev/zero) is not uploaded"},
      {"/sys", "open /sys" + system + "/sys) is not uploaded"},
      {"/proc/../proc/self/cmdline", "open /proc/../proc/self/cmdline" + system + "/proc/",
       "/cmdline) is not uploaded"},
  };
  // A device outside /dev, where the system lets this process make one.
  if (::mknod(path("null.png").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0)
    cases.push_back({path("null.png"), "open " + path("null.png") + ": not a regular file (a character device)"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string got = readInChild(c.path, 3s);
    if (c.wantEnd.empty()) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_TRUE(got.starts_with(c.want) && got.ends_with(c.wantEnd) && got.size() > c.want.size() + c.wantEnd.size())
          << got;
    }
  }
  ::close(sock);
}

// A path that names a file through a directory link is resolved before the
// tree rule applies; a regular file with a system-like name elsewhere is read.
TEST_F(LocalFile, TheTreeRuleLooksAtWhereThePathLeads) {
  std::filesystem::create_directories(dir_ / "proc" / "self");
  std::ofstream(path("proc/self/environ"), std::ios::binary) << "not the server's";
  std::filesystem::create_directory_symlink("/proc/self", path("self"));
  EXPECT_EQ(readInChild(path("proc/self/environ"), 3s), "read 16 bytes");
  const std::string got = readInChild(path("self/environ"), 3s);
  EXPECT_TRUE(got.starts_with("open " + path("self/environ") + ": a file of the system (/proc/")) << got;
}

}  // namespace
}  // namespace dorivane::server
