// The HTTP side of the sandbox: the bearer key check, path decoding, the
// multipart reader for uploads in the exact form the MCP server writes them,
// and the dorivane-sandbox binary's start-up and shutdown contract.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "routes.h"
#include "store.h"

// Exercises the sandbox through real connections on the loopback address, and its multipart reader
// directly. HTTPTest installs the routes over a seeded Store on a server that listens on its own
// thread, and the tests talk to it through httplib clients. MultipartTest needs no server and
// calls ParseMultipart itself. BinaryTest spawns the built program, learns its port from standard
// output, sends one request and then checks how it shuts down.
extern char** environ;

namespace sandbox {
namespace {

// Each test has its own store, server and port, so nothing written in one test is visible in
// another.
class HTTPTest : public ::testing::Test {
 protected:
  // The clock returns a constant, so no time passes for the store during a test.
  HTTPTest() : store_([] { return int64_t{1800000000}; }) {
    Install(srv_, store_, "secret-key");
    // The system picks a free port, which lets test runs go on side by side. Binding comes before
    // the thread starts, so port_ is set before anything reads it.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // Listening blocks until stop() is called, hence the thread. The constructor then waits for
    // the server to run, so that neither the first request nor a quick stop() comes too early.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes the listening call return, so join() can finish. Destroying a thread that is
  // still joinable would end the process.
  ~HTTPTest() override {
    srv_.stop();
    thread_.join();
  }
  httplib::Client Client() { return httplib::Client("127.0.0.1", port_); }

  // Declared before srv_ and therefore destroyed after it, so the store outlives the server whose
  // routes were installed over it.
  Store store_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// The refused headers cover a wrong key of the same length, a longer one that begins with the
// right key, and the right key without its scheme. The accepted ones show that the case of
// "Bearer" doesn't matter.
TEST_F(HTTPTest, EveryPathButThePublicAPINeedsTheKey) {
  struct Case {
    const char* path;
    const char* auth;  // nullptr: no header
    int status;
  } cases[] = {
      {"/v1/site/", nullptr, 401},
      {"/v1/site/", "Bearer wrong-key!", 401},
      {"/v1/site/", "Bearer secret-key-and-more", 401},
      {"/v1/site/", "secret-key", 401},
      {"/llms-full.txt", nullptr, 401},
      {"/v1/site/", "Bearer secret-key", 200},
      {"/v1/site/", "bearer secret-key", 200},
      {"/llms-full.txt", "Bearer secret-key", 200},
      {"/v1/public/site/blog/lang/en/article/welcome-to-the-sandbox", nullptr, 200},
      {"/v1/public/site/blog/story/1", nullptr, 200},
  };
  auto cli = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.auth ? c.auth : "(none)"));
    httplib::Headers h;
    if (c.auth) h.emplace("Authorization", c.auth);
    auto res = cli.Get(c.path, h);
    // The result is false when no answer arrived at all, and must not be dereferenced then.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 401) {
      // Position 1 is right after the opening brace, so "error" has to be the first member.
      EXPECT_EQ(res->body.find("\"error\":\"unauthorized\""), 1u) << res->body;
      EXPECT_EQ(res->body.find("secret-key"), std::string::npos);
    }
  }
}

// The path must be split before it is decoded. "a%2Fb%20c" then stays one segment, "a/b c", which
// the message repeats; decoding first would have split it at the slash.
TEST_F(HTTPTest, EscapedSlashStaysInsideItsSegment) {
  auto cli = Client();
  auto res = cli.Get("/v1/site/a%2Fb%20c/languages", httplib::Headers{{"Authorization", "Bearer secret-key"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, R"({"error":"site_not_found","message":"no site a/b c"})");
}

// The three rows give the filename as a bare token, as a quoted string with escaped quotes, and in
// the percent-encoded filename* form. In each, name comes after the filename.
TEST_F(HTTPTest, UploadsInTheServersMultipartForm) {
  const std::string boundary(60, 'a');
  // 8 signature bytes and 3 letters make the 11 expected as the size below, so the line break
  // before the closing delimiter must not be counted.
  const std::string png("\x89PNG\r\n\x1a\nxyz", 11);
  struct Case {
    const char* disposition;
    const char* want_name;
  } cases[] = {
      {"form-data; filename=photo.png; name=file", "photo.png"},
      {"form-data; filename=\"my \\\"best\\\" photo.png\"; name=file", "my \"best\" photo.png"},
      {"form-data; filename*=utf-8''caf%C3%A9.png; name=file", "caf\xC3\xA9.png"},
  };
  auto cli = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    // The body is written by hand so that the order and quoting of the parameters reach the server
    // exactly as listed.
    std::string body = "--" + boundary + "\r\nContent-Disposition: " + c.disposition +
                       "\r\nContent-Type: image/png\r\n\r\n" + png + "\r\n--" + boundary + "--\r\n";
    auto res = cli.Post("/v1/media/", httplib::Headers{{"Authorization", "Bearer secret-key"}}, body,
                        ("multipart/form-data; boundary=" + boundary).c_str());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201) << res->body;
    auto v = json::parse(res->body);
    EXPECT_EQ(v.at("filename").as_string(), c.want_name);
    EXPECT_EQ(v.at("size").as_int64(), 11);
  }
  // The body never reaches a closing delimiter, so it must be refused instead of stored in part.
  auto bad = cli.Post("/v1/media/", httplib::Headers{{"Authorization", "Bearer secret-key"}}, "--x\r\nno end",
                      "multipart/form-data; boundary=x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// Requests are served by httplib's thread pool; the store's one mutex keeps
// concurrent writes whole: every create gets its own id and its own slug.
TEST_F(HTTPTest, ConcurrentCreatesGetDistinctIdsAndSlugs) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized after. Each thread appends only to its own
  // seen[t], so no lock is needed.
  std::vector<std::vector<std::string>> seen(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto cli = Client();
      for (int i = 0; i < kEach; ++i) {
        auto res = cli.Post("/v1/article/", httplib::Headers{{"Authorization", "Bearer secret-key"}},
                            R"({"title":"Same title","body":"<p>x</p>"})", "application/json");
        // A failed request adds nothing, so it shows up later as fewer than 80 ids.
        if (res && res->status == 201) {
          auto v = json::parse(res->body);
          seen[t].push_back(std::to_string(v.at("id").as_int64()) + " " + std::string(v.at("slug").as_string()));
        }
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::string> ids, slugs;
  for (const auto& list : seen)
    for (const auto& s : list) {
      // An id has no space in it, so the first space separates it from the slug.
      ids.insert(s.substr(0, s.find(' ')));
      slugs.insert(s.substr(s.find(' ') + 1));
    }
  // A set drops repeats, so 8 threads with 10 creates each give 80 only if no id was handed out
  // twice.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(slugs.size(), static_cast<size_t>(kThreads * kEach));
}

// Answers on a kept-alive connection go out at once: a response written in
// pieces must not wait for the client's delayed acknowledgement (about 40 ms
// each). The client sends without delay itself, as libcurl does, so only the
// sandbox's side is measured; the bound is loose, the fault is 4 s or more.
TEST_F(HTTPTest, KeptAliveAnswersDoNotWait) {
  auto cli = Client();
  // Keeps one connection for all the requests; a new one each time would not show the delay.
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    auto res = cli.Get("/v1/site/", httplib::Headers{{"Authorization", "Bearer secret-key"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms for 100 requests";
}

// The good body has text before the first delimiter, a quoted boundary, header names in lower case
// and no line break after the closing delimiter.
TEST(MultipartTest, ReadsPartsAndRefusesBrokenBodies) {
  auto parts = ParseMultipart("multipart/form-data; boundary=\"b1\"",
                              "preamble\r\n--b1\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n"
                              "--b1\r\ncontent-disposition: form-data; name=file; filename=a.svg\r\n"
                              "content-type: Image/SVG+XML\r\n\r\n<svg/>\r\n\r\n--b1--");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].field, "title");
  EXPECT_EQ((*parts)[0].content, "hello");
  EXPECT_EQ((*parts)[1].filename, "a.svg");
  EXPECT_EQ((*parts)[1].content_type, "image/svg+xml");
  EXPECT_EQ((*parts)[1].content, "<svg/>\r\n");  // the CRLF before the delimiter belongs to it, not the content
  EXPECT_FALSE(ParseMultipart("multipart/form-data", "--b1\r\n\r\nx\r\n--b1--"));           // no boundary
  EXPECT_FALSE(ParseMultipart("multipart/form-data; boundary=b1", "--b1\r\n\r\nx"));        // no closing delimiter
  EXPECT_FALSE(ParseMultipart("multipart/form-data; boundary=b1", "nothing of the kind"));  // no delimiter at all
}

// Starts the real binary with a port file and stops it with SIGTERM.
TEST(BinaryTest, WritesThePortAndStopsCleanlyOnSigterm) {
  // mkdtemp replaces the X's in place, so it needs a writable string, and dir points into tmpl,
  // which has to stay alive.
  std::string tmpl = (std::filesystem::temp_directory_path() / "sandbox-test-XXXXXX").string();
  char* dir = mkdtemp(tmpl.data());
  ASSERT_NE(dir, nullptr);
  std::string port_file = std::string(dir) + "/port";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the write end of the pipe; it has no use for the read end.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  // The key is the child's whole environment, so settings of the machine running the test can't
  // affect it.
  std::vector<std::string> env_s = {"DORIVANE_API_KEY=binary-key"};
  std::vector<char*> env = {env_s[0].data(), nullptr};
  std::string bin = SANDBOX_BINARY;
  std::vector<std::string> args_s = {bin, "--port-file", port_file};
  // Argument and environment lists end with a null pointer and point into the strings above, which
  // must outlive the spawn call.
  std::vector<char*> args = {args_s[0].data(), args_s[1].data(), args_s[2].data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, args.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held this end open, the last read loop would never see the end of the output.
  close(out[1]);

  // Reading byte by byte stops exactly at the newline, so any later output is left for the check
  // at the end. A child that exits early ends the loop too, and the prefix check then fails.
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
  int port = std::stoi(line.substr(5));
  // Read as soon as the port line has arrived, so the program must have written the file before it
  // prints that line.
  std::ifstream pf(port_file);
  int from_file = 0;
  pf >> from_file;
  EXPECT_EQ(from_file, port);

  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/v1/author/", httplib::Headers{{"Authorization", "Bearer binary-key"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // True only for a normal exit. A process ended by the default action of SIGTERM would fail here.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child has exited, so this reads what was left in the pipe and then stops.
  std::string rest;
  while (read(out[0], &c, 1) == 1) rest += c;
  close(out[0]);
  EXPECT_EQ(rest, "");  // nothing but the port line, and never the key
  EXPECT_FALSE(std::ifstream(port_file).good()) << "the port file is removed on shutdown";
  rmdir(dir);
}

}  // namespace
}  // namespace sandbox
