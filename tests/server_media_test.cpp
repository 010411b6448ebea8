// Media tools through the registry: list and delete requests, and
// upload_media end to end: its local errors in their order, and the exact
// multipart request at the instance.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/json/serialize.hpp>

#include "server_fixture.h"

namespace dorivane::server {
namespace {

using catalogue_test::CatalogueTest;
using catalogue_test::Expect;

// expectRequest compares the whole target, so these rows also fix the query's form. Parameters
// stand in alphabetical order however the arguments were ordered, zero numbers and empty texts are
// left out, and a blank becomes "+", as in q=a+b. An id goes into the path as given, a negative
// one included.
TEST_F(CatalogueTest, ListAndDeleteMediaRequests) {
  const Expect cases[] = {
      {"nothing given", "list_media", R"({"page":0,"size":0,"q":"","filter":"","sort":""})", "GET", "/v1/media/",
       nullptr},
      {"search and page", "list_media", R"({"q":"cat","page":2})", "GET", "/v1/media/?page=2&q=cat", nullptr},
      {"every parameter", "list_media", R"({"q":"a b","filter":"unused","sort":"largest","page":1,"size":25})", "GET",
       "/v1/media/?filter=unused&page=1&q=a+b&size=25&sort=largest", nullptr},
      {"delete", "delete_media", R"({"id":3})", "DELETE", "/v1/media/3", nullptr},
      {"delete: negative id", "delete_media", R"({"id":-3})", "DELETE", "/v1/media/-3", nullptr},
  };
  for (const auto& c : cases) expectRequest(c);
}

// The fake instance's HTTP library parses multipart bodies into parts and
// keeps no raw bytes, so uploads go to this minimal recorder instead: one
// connection at a time, the head and the Content-Length body kept exactly as
// received, every answer 200 "{}" with the connection closed.
class RawInstance {
 public:
  // The head is kept without the blank line that ends it, so its last header line has no trailing
  // CRLF.
  struct Request {
    std::string head;  // request line and header lines
    std::string body;
    // Finds a header whatever the case of its name and returns the value in its original case. An
    // absent header gives "", which a caller can't tell from an empty one.
    std::string header(const std::string& name) const {
      std::string lower = head;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The leading CRLF ties the match to the start of a header line, so a name can't match
      // inside the request line or at the end of a longer header name.
      std::string key = "\r\n" + name + ":";
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto at = lower.find(key);
      if (at == std::string::npos) return "";
      // Lowering changes bytes in place and keeps the length, so an offset found in the lowered
      // copy is valid in head.
      auto start = head.find_first_not_of(' ', at + key.size());
      // For the last header no CRLF follows and find gives npos; the count is then huge and substr
      // cuts it to the end of head.
      return head.substr(start, head.find("\r\n", start) - start);
    }
  };

  // The port in addr stays 0, so the system picks a free one and getsockname reads it back. The
  // socket is listening before the constructor returns, so a client may connect at once, even if
  // the thread has not reached accept yet.
  RawInstance() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes the thread from a blocked accept, which then fails and ends serve. The
  // descriptor is closed only after the join, so its number can't be reused while the thread still
  // works with it.
  ~RawInstance() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so the caller can inspect it while the serving thread goes
  // on recording.
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  // Runs on thread_ until accept fails, which is how the destructor stops it. A connection is
  // read, recorded, answered and closed before the next one is accepted.
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[65536];
      // want is the length of the whole request, counted from its first byte; it means something
      // only once headEnd is set.
      std::size_t headEnd = std::string::npos, want = 0;
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        // The search covers everything received so far, so a blank line split between two reads is
        // still found. Once headEnd is set the search is not repeated.
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
          // A request without a body, made only to use the header lookup on the head.
          Request probe{data.substr(0, headEnd), ""};
          auto cl = probe.header("Content-Length");
          // With a head of 100 bytes and Content-Length 20, want is 100 + 4 + 20 = 124. Without
          // the header the request ends at its blank line.
          want = headEnd + 4 + (cl.empty() ? 0 : std::stoul(cl));
        }
        if (headEnd != std::string::npos && data.size() >= want) break;
      }
      // A connection that closes early is recorded with the bytes that came, provided its head was
      // complete. Recording comes before the answer, so a client that has its reply will find its
      // request in requests().
      if (headEnd != std::string::npos) {
        std::lock_guard lock(mu_);
        requests_.push_back({data.substr(0, headEnd), data.substr(headEnd + 4)});
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards requests_, which the serving thread fills and the test thread reads and clears.
  std::mutex mu_;
  std::vector<Request> requests_;
};

// Adds a scratch directory and a second server that talks to the raw recorder. Only upload() uses
// that server; run and expectLocalError still go through the inherited one to instance_.
class Upload : public CatalogueTest {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time in separate directories.
    dir_ = std::filesystem::temp_directory_path() / ("server_media_test." + std::to_string(::getpid()) + "." +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file is closed before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  // Arguments as JSON text, with the texts escaped.
  static std::string args(std::initializer_list<std::pair<const char*, std::string>> members) {
    boost::json::object o;
    for (const auto& [k, v] : members) o[k] = v;
    return boost::json::serialize(o);
  }

  // Uploads through the raw recorder and returns the one request, checking
  // its framing; sets boundary.
  RawInstance::Request upload(const std::string& argsJSON, std::string& boundary) {
    // Drops earlier requests, so that the count of one below holds for a test that uploads several
    // times.
    raw_.clear();
    auto r = catalogue_test::runTool(*rawServer_, {}, "upload_media", argsJSON.c_str());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    EXPECT_EQ(r ? r->text : "", "{}");
    auto reqs = raw_.requests();
    EXPECT_EQ(reqs.size(), 1u);
    // A failed EXPECT does not leave the function, so an empty list has to be caught before the
    // first element is used.
    if (reqs.empty()) return {};
    const auto& q = reqs[0];
    EXPECT_EQ(q.head.substr(0, q.head.find("\r\n")), "POST /v1/media/ HTTP/1.1");
    EXPECT_EQ(q.header("Authorization"), "Bearer secret-key");
    // The header must equal the number of body bytes that really arrived.
    EXPECT_EQ(q.header("Content-Length"), std::to_string(q.body.size()));
    std::smatch m;
    // The match results point into this string, so it needs a name and must outlive the use of m.
    auto type = q.header("Content-Type");
    EXPECT_TRUE(std::regex_match(type, m, std::regex("multipart/form-data; boundary=([0-9a-f]{60})"))) << type;
    // Without a match m is empty and the boundary becomes "", so the caller's comparison of the
    // body fails too.
    boundary = m.size() > 1 ? m[1].str() : "";
    return q;
  }

  // The expected body with its single part. Callers pass the boundary taken from the Content-Type
  // header, so a match also proves that header and body use the same one.
  static std::string body(const std::string& boundary, const std::string& disposition, const std::string& type,
                          const std::string& content) {
    return "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\nContent-Type: " + type + "\r\n\r\n" +
           content + "\r\n--" + boundary + "--\r\n";
  }

  std::filesystem::path dir_;
  RawInstance raw_;
  // Must stay declared after raw_, whose port its initialiser needs; it is also destroyed first,
  // while the recorder still runs. The false turns destructive tools off, so upload() works only
  // if upload_media is in the registry in that mode as well.
  std::unique_ptr<mcp::Server> rawServer_ = New(client::NewClient(raw_.url(), "secret-key"), "v3.10.4-beta", false);
};

// Several rows break two rules at once to show which is checked first. "aGk*" without a filename
// reports the missing name, not the bad base64; "aGk" with a.gif reports the base64, not the
// ending; missing.txt reports the failed open, not its ending.
TEST_F(Upload, LocalErrorsInTheirOrder) {
  auto missingTxt = (dir_ / "missing.txt").string();
  auto notes = file("notes.txt", "plain text");
  struct Case {
    std::string args, message;
  } cases[] = {
      {"{}", "give a path or base64 content"},
      {args({{"filename", "a.png"}}), "give a path or base64 content"},
      {args({{"path", ""}, {"base64", ""}, {"filename", "a.png"}}), "give a path or base64 content"},
      // The file is not touched: a missing file would give its own error.
      {args({{"path", missingTxt}, {"base64", "aGk="}}), "give either path or base64, not both"},
      {args({{"base64", "aGk*"}}), "filename is required with base64"},
      {args({{"base64", "aGk*"}, {"filename", "a.png"}}),
       "base64 content is not valid: illegal base64 data at input byte 3"},
      {args({{"base64", "aGk"}, {"filename", "a.gif"}}),
       "base64 content is not valid: illegal base64 data at input byte 0"},
      {args({{"base64", "aGk="}, {"filename", "a.gif"}}), "filename must end in .png, .jpg, .jpeg, .webp or .svg"},
      {args({{"path", missingTxt}}), "open " + missingTxt + ": no such file or directory"},
      {args({{"path", notes}}), "filename must end in .png, .jpg, .jpeg, .webp or .svg"},
      {args({{"path", dir_.string()}, {"filename", "d.png"}}),
       "open " + dir_.string() + ": not a regular file (a directory)"},
      // The server's own environment holds the API key: never sent.
      {args({{"path", "/proc/self/environ"}, {"filename", "e.png"}}),
       "open /proc/self/environ: a file of the system (/proc/" + std::to_string(::getpid()) +
           "/environ) is not uploaded"},
  };
  for (const auto& c : cases) expectLocalError("upload_media", c.args.c_str(), c.message);
}

// Line breaks inside base64 are skipped: "aGVs" gives "hel" and "bG8=" gives "lo".
TEST_F(Upload, Base64BodyByteForByte) {
  std::string boundary;
  auto q = upload(args({{"base64", "aGVs\r\nbG8=\n"}, {"filename", "photo.png"}}), boundary);
  EXPECT_EQ(q.body, body(boundary, "form-data; filename=photo.png; name=file", "image/png", "hello"));
}

// The media type follows the ending whatever its case, so .JPG gives image/jpeg. The content is
// "hi" in each row, leaving the name as the only cause of a difference.
TEST_F(Upload, FileNameForms) {
  struct Case {
    std::string filename, disposition, type;
  } cases[] = {
      {"photo.png", "form-data; filename=photo.png; name=file", "image/png"},
      {"my photo.png", R"(form-data; filename="my photo.png"; name=file)", "image/png"},
      {"café.JPG", "form-data; filename*=utf-8''caf%C3%A9.JPG; name=file", "image/jpeg"},
      {"dir/a.svg", R"(form-data; filename="dir/a.svg"; name=file)", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    std::string boundary;
    auto q = upload(args({{"base64", "aGk="}, {"filename", c.filename}}), boundary);
    EXPECT_EQ(q.body, body(boundary, c.disposition, c.type, "hi"));
  }
}

TEST_F(Upload, FromAFile) {
  // The length is given because the text holds zero bytes, at which a plain literal would end: 8 +
  // 2 + 6 = 16.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0binary", 16);
  // Backslashes are plain bytes of a name on this system; the base name
  // follows the Windows rules all the same.
  auto path = file(R"(C:\img\Photo.PNG)", bytes);
  std::string boundary;
  auto q = upload(args({{"path", path}}), boundary);
  EXPECT_EQ(q.body, body(boundary, "form-data; filename=Photo.PNG; name=file", "image/png", bytes));

  // A given file name alone decides the name and the type.
  auto tif = file("scan.tif", "TIFF");
  // The path's own .tif ending would be refused, so this passes only if the given name replaces
  // it. The bytes are not matched against the type.
  q = upload(args({{"path", tif}, {"filename", "scan.png"}}), boundary);
  EXPECT_EQ(q.body, body(boundary, "form-data; filename=scan.png; name=file", "image/png", "TIFF"));
}

// A lone line break counts as given base64, unlike "", which is refused as missing, and decodes to
// zero bytes. The part is still sent, with nothing between its blank line and the closing
// boundary.
TEST_F(Upload, EmptyContent) {
  std::string boundary;
  auto q = upload(args({{"base64", "\r\n"}, {"filename", "e.webp"}}), boundary);
  EXPECT_EQ(q.body, body(boundary, "form-data; filename=e.webp; name=file", "image/webp", ""));
}

// The same file is sent twice, so the boundary is the only thing that may differ between the two
// bodies.
TEST_F(Upload, EachUploadDrawsItsOwnBoundary) {
  auto path = file("same.png", "same");
  std::string first, second;
  auto a = upload(args({{"path", path}}), first);
  auto b = upload(args({{"path", path}}), second);
  EXPECT_NE(first, second);
  EXPECT_EQ(a.body, body(first, "form-data; filename=same.png; name=file", "image/png", "same"));
  EXPECT_EQ(b.body, body(second, "form-data; filename=same.png; name=file", "image/png", "same"));
}

TEST_F(Upload, RefusalIsAnErrorResult) {
  // This goes through instance_ because the raw recorder answers 200 to everything.
  instance_.respond(
      [](const testing_support::Recorded&) { return catalogue_test::answer(413, "{\"error\":\"too_large\"}"); });
  auto r = run("upload_media", args({{"base64", "aGk="}, {"filename", "a.png"}}).c_str());
  // An HTTP refusal is still a completed call: the result has a value, with isError set and the
  // status put before the body in its text.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->isError);
  EXPECT_EQ(r->text, "HTTP 413: {\"error\":\"too_large\"}");
}

}  // namespace
}  // namespace dorivane::server
