// upload_media's content and its name: media types by extension, a file read
// whole under its base name with room left for the framing, the file system's
// errors passed on unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "server/multipart.h"
#include "server/upload.h"

namespace dorivane::server {
namespace {

// Checks how an upload gets its media type, file name and bytes. The type depends on the last
// extension alone, in either case, and a name without a listed one is refused with a fixed
// message. The remaining tests work on real files in a directory made for each test: uploadContent
// takes a path and an optional name, and gives back the content with the name to send, or an error
// that quotes the path.
TEST(MediaType, ByExtension) {
  struct Case {
    const char* name;
    const char* type;  // nullptr: refused
  } cases[] = {
      {"a.png", "image/png"},
      {".png", "image/png"},
      {"Photo.PNG", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"x.JPEG", "image/jpeg"},
      {"b.webp", "image/webp"},
      {"dir/c.svg", "image/svg+xml"},
      {"a.b.Svg", "image/svg+xml"},
      {"photo.", nullptr},
      {"photo.png.", nullptr},
      {"a.png/", nullptr},
      {"a.png\\b", nullptr},
      {"photo.gif", nullptr},
      {"png", nullptr},
      {"a.pngx", nullptr},
      {"a.tif", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = uploadMediaType(c.name);
    // Refused names are settled here, so the null type never reaches the comparison in the other
    // branch.
    if (c.type == nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "filename must end in .png, .jpg, .jpeg, .webp or .svg");
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.type);
    }
  }
}

// Gives each test its own directory, named after the process and the test so that parallel runs
// don't share files, and removes it with its contents afterwards.
class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("server_upload_test." + std::to_string(::getpid()) + "." +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(LocalFiles, ReadWholeUnderTheBaseName) {
  std::string bytes(100000, '\0');
  // Steps of 7 run through all 256 byte values before repeating (0, 7, 14, and at i = 37 the value
  // 3), so zero bytes and line breaks are part of the content.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  auto path = write(R"(C:\img\Photo.PNG)", bytes);  // backslashes are plain bytes of a name here
  auto up = uploadContent(path, "", "");
  ASSERT_TRUE(up.has_value()) << up.error().message;
  EXPECT_EQ(up->filename, "Photo.PNG");
  EXPECT_EQ(up->content, bytes);
  // Taken before the framing is written into the same string: an equal address afterwards shows
  // that the capacity left by the read was enough.
  const char* before = up->content.data();
  writeMultipart(up->content, std::string(60, '0'), up->filename, "image/png");
  EXPECT_EQ(up->content.data(), before) << "the body was reallocated";

  auto named = uploadContent(path, "", "other.webp");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->filename, "other.webp");

  auto empty = uploadContent(write("e.png", ""), "", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->content, "");
}

TEST_F(LocalFiles, FileSystemErrors) {
  // The .txt ending would be refused as a media type, yet the error expected is the one from
  // opening the file.
  auto missing = (dir_ / "missing.txt").string();
  auto r = uploadContent(missing, "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + missing + ": no such file or directory");

  // A regular file stands where the path needs a directory.
  auto notDir = write("plain", "x") + "/inside.png";
  r = uploadContent(notDir, "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + notDir + ": not a directory");

  r = uploadContent(dir_.string(), "", "d.png");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + dir_.string() + ": not a regular file (a directory)");

  // The length of 8 is needed: without it the literal would end at the zero byte, giving "/a". The
  // message must quote the path whole, zero byte included.
  std::string withNul = dir_.string() + std::string("/a\0b.png", 8);
  r = uploadContent(withNul, "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + withNul + ": invalid argument");
}

TEST_F(LocalFiles, PermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  auto path = write("locked.png", "x");
  // TearDown can still remove the file, because deleting needs write access to the directory and
  // not to the file.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  auto r = uploadContent(path, "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + path + ": permission denied");
}

}  // namespace
}  // namespace dorivane::server
