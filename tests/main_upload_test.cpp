// The upload limit as the real binary reads it: a bad DORIVANE_MAX_UPLOAD_BYTES
// stops the start in either mode; a good one refuses the files above it with
// an error result, a file far larger than memory among them, and the session
// goes on serving.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "main_support.h"
#include "support/fake_instance.h"

namespace {

namespace json = boost::json;
using testing_support::FakeInstance;
using testing_support::Process;

// Drives the built program as a child process and judges it by its output, exit status and the
// requests that reach a fake instance. The settings test runs it to its exit once per value and
// mode. The fixture gives each test a directory for files of chosen sizes, and its helpers
// exchange one JSON-RPC line at a time with a running process. The session must be initialized
// before the first tool call.
constexpr const char* kKey = "key-that-never-shows-7f3a";

TEST(UploadLimitSetting, BadValueIsFatalInEitherMode) {
  // 9223372036854775808 is 2^63, one past the top of the range, as 0 is one below its bottom.
  for (const char* value : {"", "0", "12MB", "-1", "9223372036854775808"}) {
    // The first element names its type because the list's element type is deduced from it; the
    // nested braces have none.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-http", "127.0.0.1:0"}}) {
      SCOPED_TRACE(testing::Message() << '"' << value << "\" " << args.size());
      auto r = main_test::runBinary(
          args,
          {{"DORIVANE_URL", "http://127.0.0.1:1"}, {"DORIVANE_API_KEY", kKey}, {"DORIVANE_MAX_UPLOAD_BYTES", value}});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(main_test::isFatalLine(r.err, std::string("DORIVANE_MAX_UPLOAD_BYTES must be a whole number of bytes "
                                                            "from 1 to 9223372036854775807; not \"") +
                                                    value + "\""))
          << r.err;
    }
  }
}

class UploadLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running side by side out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("main_upload_test." + std::to_string(::getpid()) + "." +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name, std::uint64_t size) {
    const std::string p = (dir_ / name).string();
    // resize_file needs an existing file, so an empty one is made first; growing it then writes no
    // data.
    std::ofstream(p, std::ios::binary).close();
    std::filesystem::resize_file(p, size);
    return p;
  }

  // Runs one tool call and returns its result object.
  static json::object call(Process& p, int id, const std::string& name, const json::object& args) {
    // Takes the next message as the answer without comparing ids, so calls must go one after
    // another.
    json::object params{{"name", name}, {"arguments", args}};
    json::object msg{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}};
    EXPECT_TRUE(p.write(json::serialize(msg) + "\n"));
    auto answer = p.readJSON();
    if (!answer || !answer->is_object() || !answer->as_object().contains("result")) {
      // The failure is recorded here because the empty object returned would pass a check that
      // isError is absent.
      ADD_FAILURE() << (answer ? json::serialize(*answer) : "no answer");
      return {};
    }
    return answer->as_object().at("result").as_object();
  }
  static std::string text(const json::object& result) {
    return result.contains("content") ? std::string(result.at("content").at(0).at("text").as_string()) : "";
  }

  std::filesystem::path dir_;
};

TEST_F(UploadLimit, FilesAboveItAreRefusedAndTheSessionGoesOn) {
  FakeInstance inst;
  Process p({DORIVANE_BINARY},
            {{"DORIVANE_URL", inst.url()}, {"DORIVANE_API_KEY", kKey}, {"DORIVANE_MAX_UPLOAD_BYTES", "1000"}});
  ASSERT_TRUE(p.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                      "\n"));
  ASSERT_TRUE(p.readJSON().has_value());

  // The limit itself is allowed: 1000 bytes pass, 1001 are the first refused.
  const std::string at = file("at.png", 1000), over = file("over.png", 1001);
  // 64 * 2^30 is 68719476736, the size the message below must show; a 32-bit int would overflow in
  // the shift.
  const std::string huge = file("huge.png", std::uint64_t{64} << 30);  // sparse: no room on the disk
  auto sent = call(p, 1, "upload_media", {{"path", at}});
  // A successful result leaves isError out, so its presence is tested, not its value.
  EXPECT_FALSE(sent.contains("isError")) << json::serialize(sent);
  auto refused = call(p, 2, "upload_media", {{"path", over}});
  EXPECT_TRUE(refused.contains("isError"));
  EXPECT_EQ(text(refused), "open " + over +
                               ": the file is 1001 bytes, more than the upload limit of 1000 bytes "
                               "(DORIVANE_MAX_UPLOAD_BYTES)");
  auto big = call(p, 3, "upload_media", {{"path", huge}});
  EXPECT_EQ(text(big), "open " + huge +
                           ": the file is 68719476736 bytes, more than the upload limit of 1000 bytes "
                           "(DORIVANE_MAX_UPLOAD_BYTES)");
  auto after = call(p, 4, "get_article", {{"id", 7}});
  EXPECT_EQ(text(after), "{}");
  // A refused file that was sent anyway would raise this count.
  EXPECT_EQ(inst.requests().size(), 2u);  // the first upload and the read

  // The end of input ends the session, so it must come before reading the rest and waiting for the
  // exit.
  p.closeInput();
  EXPECT_EQ(p.readRest(), "");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.stderrText(), "");
}

}  // namespace
