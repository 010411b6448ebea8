// Secrets from files and systemd credentials: DORIVANE_API_KEY_FILE,
// DORIVANE_HTTP_TOKEN_FILE and $CREDENTIALS_DIRECTORY, read at start, with a
// fatal start for a file others may read and for a variable set twice.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "http_harness.h"
#include "main_support.h"
#include "support/fake_instance.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeInstance;
using testing_support::Process;

// A folder of its own for one test's files, removed afterwards.
class Folder {
 public:
  Folder() {
    // mkdtemp replaces the six X's in the buffer it is given, so the template has to be a writable
    // string and not a temporary path's constant text.
    std::string tmpl = (fs::temp_directory_path() / "dorivane-secrets-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // Deleting a file needs write access to its folder, not to the file, so even a file of mode 0400
  // goes.
  ~Folder() { fs::remove_all(path_); }
  std::string file(const std::string& name, const std::string& text, mode_t mode) const {
    const auto p = path_ / name;
    // The unnamed stream is closed at the end of this statement, so the text is on file before the
    // mode changes, and a 0400 file can still be written. Setting the mode afterwards makes it
    // exact whatever the umask: under 022 a new file would otherwise start as 0644, which others
    // may read.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

// The key the instance saw on one tools/call over standard input.
std::string keySent(const main_test::Env& env, FakeInstance& inst) {
  Process p({DORIVANE_BINARY}, env);
  p.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
          R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
          "\n");
  // The answer to initialize is awaited before the session goes on.
  p.readJSON();
  p.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
          "\n"
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_article","arguments":{"id":1}}})"
          "\n");
  // Waiting for the call's answer before closing the input lets the exchange with the instance
  // finish before its requests are looked at.
  p.readJSON();
  p.closeInput();
  p.wait();
  const auto reqs = inst.requests();
  // The cases share one instance, so the newest request is the one that counts. No request, or one
  // without the header, gives an empty string, which matches none of the expected values.
  return reqs.empty() ? std::string() : reqs.back().header("Authorization").value_or("");
}

TEST(Secrets, TheKeyComesFromItsFileOrACredential) {
  FakeInstance inst;
  Folder dir;
  struct Case {
    const char* label;
    main_test::Env env;
    std::string sent;
  };
  // The list is built in order before the first process starts, so the last case finds the
  // credential file that the third one wrote. That makes it a test of precedence: both sources
  // hold a key and the variable's must be sent. Expected values are whole headers, so
  // "file-key-2\r\n" has to arrive as "Bearer file-key-2", without its line ending.
  const std::vector<Case> cases = {
      {"file with a line feed",
       {{"DORIVANE_API_KEY", std::nullopt}, {"DORIVANE_API_KEY_FILE", dir.file("key", "file-key-1\n", 0600)}},
       "Bearer file-key-1"},
      {"file with CR LF, group-readable",
       {{"DORIVANE_API_KEY", std::nullopt}, {"DORIVANE_API_KEY_FILE", dir.file("key2", "file-key-2\r\n", 0640)}},
       "Bearer file-key-2"},
      {"systemd credential",
       {{"DORIVANE_API_KEY", std::nullopt},
        {"CREDENTIALS_DIRECTORY",
         [&] {
           dir.file("dorivane-api-key", "credential-key", 0400);
           return dir.path();
         }()}},
       "Bearer credential-key"},
      {"the variable before a credential",
       {{"DORIVANE_API_KEY", "variable-key"}, {"CREDENTIALS_DIRECTORY", dir.path()}},
       "Bearer variable-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    main_test::Env env = c.env;
    env["DORIVANE_URL"] = inst.url();
    EXPECT_EQ(keySent(env, inst), c.sent);
  }
}

TEST(Secrets, UnsafeOrContradictorySettingsStopTheStart) {
  Folder dir;
  // The last digit decides: 0644 lets others read, while the 0640 file in the test above is
  // accepted.
  const std::string open = dir.file("open", "k", 0644);
  const std::string good = dir.file("good", "k", 0600);
  struct Case {
    const char* label;
    main_test::Env env;
    std::vector<std::string> args;
    std::string message;
  };
  // Messages are compared whole after the time stamp, so those that name a path are put together
  // from this run's folder.
  const std::vector<Case> cases = {
      {"a file others may read",
       {{"DORIVANE_API_KEY", std::nullopt}, {"DORIVANE_API_KEY_FILE", open}},
       {},
       "DORIVANE_API_KEY_FILE: \"" + open + "\" is readable by others: make it readable by its owner only (chmod 600)"},
      {"variable and file",
       {{"DORIVANE_API_KEY", "k"}, {"DORIVANE_API_KEY_FILE", good}},
       {},
       "DORIVANE_API_KEY and DORIVANE_API_KEY_FILE are both set: set one of them"},
      {"a missing file",
       {{"DORIVANE_API_KEY", std::nullopt}, {"DORIVANE_API_KEY_FILE", dir.path() + "/none"}},
       {},
       "DORIVANE_API_KEY_FILE: open \"" + dir.path() + "/none\": no such file or directory"},
      {"a folder",
       {{"DORIVANE_API_KEY", std::nullopt}, {"DORIVANE_API_KEY_FILE", dir.path()}},
       {},
       "DORIVANE_API_KEY_FILE: \"" + dir.path() + "\" is not a regular file"},
      {"the HTTP token's variable and file",
       {{"DORIVANE_API_KEY", "k"}, {"DORIVANE_HTTP_TOKEN", "t"}, {"DORIVANE_HTTP_TOKEN_FILE", good}},
       {"-http", "127.0.0.1:0"},
       "DORIVANE_HTTP_TOKEN and DORIVANE_HTTP_TOKEN_FILE are both set: set one of them"},
      {"the OAuth client secret's variable and file",
       {{"DORIVANE_API_KEY", "k"}, {"DORIVANE_OAUTH_CLIENT_SECRET", "s"}, {"DORIVANE_OAUTH_CLIENT_SECRET_FILE", good}},
       {"-http", "127.0.0.1:0"},
       "DORIVANE_OAUTH_CLIENT_SECRET and DORIVANE_OAUTH_CLIENT_SECRET_FILE are both set: set one of them"},
      {"an OAuth client secret file others may read",
       {{"DORIVANE_API_KEY", "k"}, {"DORIVANE_OAUTH_CLIENT_SECRET_FILE", open}},
       {"-http", "127.0.0.1:0"},
       "DORIVANE_OAUTH_CLIENT_SECRET_FILE: \"" + open +
           "\" is readable by others: make it readable by its owner only (chmod 600)"},
      // Read from its file, the secret is as good as set: it still needs
      // the rest of the OAuth settings.
      {"the OAuth client secret from its file",
       {{"DORIVANE_API_KEY", "k"}, {"DORIVANE_OAUTH_CLIENT_SECRET_FILE", good}},
       {"-http", "127.0.0.1:0"},
       "DORIVANE_OAUTH_ISSUER must be set for the OAuth mode that the other DORIVANE_OAUTH_ variables ask for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    main_test::Env env = c.env;
    // No instance is started here, as each run must end before it makes a call.
    env["DORIVANE_URL"] = "http://127.0.0.1:1";
    auto r = main_test::runBinary(c.args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(main_test::isFatalLine(r.err, c.message)) << r.err;
    // The secret must not be quoted in the message. The quotes are part of the search because a
    // bare k also occurs in ordinary words, such as "make".
    EXPECT_EQ(r.err.find("\"k\""), std::string::npos) << r.err;
  }
}

// The HTTP mode's client token from its file: the right one is served, any
// other refused.
TEST(Secrets, TheHttpTokenComesFromItsFile) {
  FakeInstance inst;
  Folder dir;
  // The token variable is unset explicitly, since one inherited from the environment would clash
  // with the file and stop the start. Declared last, the process is also destroyed before the
  // folder and the instance it uses, even when an assertion returns early.
  Process p({DORIVANE_BINARY, "-http", "127.0.0.1:0"},
            {{"DORIVANE_URL", inst.url()},
             {"DORIVANE_API_KEY", "fixed-key"},
             {"DORIVANE_HTTP_TOKEN", std::nullopt},
             {"DORIVANE_HTTP_TOKEN_FILE", dir.file("token", "token-from-file\n", 0600)}});
  const int port = main_test::startHttp(p);
  ASSERT_NE(port, 0) << p.stderrText();
  // Each request gets a connection of its own, so the refused token is not tried on one that was
  // already accepted.
  auto ask = [&](const std::string& token) {
    http_test::Conn c(port);
    c.send(
        http_test::post(http_test::dated("tools/list"), http_test::datedHeaders({"Authorization: Bearer " + token})));
    return c.read().status;
  };
  EXPECT_EQ(ask("token-from-file"), 200);
  EXPECT_EQ(ask("other"), 401);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
