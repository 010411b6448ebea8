// upload_media's content and its name: media types by extension, a file
// opened under its base name and read only as its body is sent, the upload
// limit and its setting, the file system's errors passed on unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "server/multipart.h"
#include "server/upload.h"

namespace dorivane::server {
namespace {

TEST(UploadLimit, FromTheEnvironment) {
  EXPECT_EQ(uploadLimit(std::nullopt).value_or(0), kDefaultMaxUploadBytes);
  EXPECT_EQ(kDefaultMaxUploadBytes, 268435456u);
  EXPECT_EQ(uploadLimit("1").value_or(0), 1u);
  EXPECT_EQ(uploadLimit("1048576").value_or(0), 1048576u);
  EXPECT_EQ(uploadLimit("0068719476736").value_or(0), 68719476736u);
  EXPECT_EQ(uploadLimit("9223372036854775807").value_or(0), 9223372036854775807u);
  const std::string want =
      "DORIVANE_MAX_UPLOAD_BYTES must be a whole number of bytes from 1 to 9223372036854775807; not ";
  for (const char* bad : {"", "0", "-1", "+5", " 5", "5 ", "1e6", "10MiB", "0x10", "9223372036854775808",
                          "18446744073709551616", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    auto r = uploadLimit(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, want + "\"" + bad + "\"");
  }
}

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

// The whole body a source gives, read in pieces of `piece` bytes from
// `from` on (a body sent anew starts over anywhere libcurl rewinds to).
std::string readAll(client::BodySource& body, std::size_t piece, std::uint64_t from = 0) {
  std::string out;
  std::string buf(piece, '\0');
  for (std::uint64_t at = from; at < body.size();) {
    auto got = body.read(at, buf.data(), std::min<std::uint64_t>(piece, body.size() - at));
    if (!got) return "error: " + got.error().message;
    if (*got == 0 || *got > piece) return "bad count";
    out.append(buf.data(), *got);
    at += *got;
  }
  return out;
}

// A file is opened, not read: its bytes are read as the body goes out, and
// that body is byte for byte the one framed in place around the same bytes.
TEST_F(LocalFiles, OpenedUnderTheBaseNameAndReadAsSent) {
  std::string bytes(100000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  auto path = write(R"(C:\img\Photo.PNG)", bytes);  // backslashes are plain bytes of a name here
  auto up = uploadContent(path, "", "", kDefaultMaxUploadBytes);
  ASSERT_TRUE(up.has_value()) << up.error().message;
  EXPECT_EQ(up->filename, "Photo.PNG");
  ASSERT_TRUE(up->file.has_value());
  EXPECT_EQ(up->file->size(), bytes.size());
  EXPECT_EQ(up->content.capacity(), std::string().capacity()) << "the file was read into memory";

  const std::string boundary(60, '0');
  std::string framed = bytes;
  writeMultipart(framed, boundary, up->filename, "image/png");
  MultipartFileBody body(multipartHead(boundary, up->filename, "image/png"), std::move(*up->file),
                         multipartTail(boundary));
  EXPECT_EQ(body.size(), framed.size());
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65536}, framed.size()}) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(readAll(body, piece) == framed);
  }
  // Sent anew from inside the head, the file and the tail.
  for (std::uint64_t from : {std::uint64_t{5}, std::uint64_t{200}, body.size() - 3})
    EXPECT_TRUE(readAll(body, 1000, from) == framed.substr(from)) << from;

  auto named = uploadContent(path, "", "other.webp", kDefaultMaxUploadBytes);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->filename, "other.webp");

  auto empty = uploadContent(write("e.png", ""), "", "", kDefaultMaxUploadBytes);
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->file.has_value());
  EXPECT_EQ(empty->file->size(), 0u);
}

// A file far larger than memory (sparse: it takes no room on the disk) is
// refused on its size under the limit, and opened in no time above it: no
// buffer of its size is ever asked for.
TEST_F(LocalFiles, SizeAgainstTheLimit) {
  const std::uint64_t huge = std::uint64_t{64} << 30;
  const std::string path = (dir_ / "huge.png").string();
  std::ofstream(path, std::ios::binary).close();
  std::filesystem::resize_file(path, huge);
  auto refused = uploadContent(path, "", "", kDefaultMaxUploadBytes);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "open " + path +
                                         ": the file is 68719476736 bytes, more than the upload limit of 268435456 "
                                         "bytes (DORIVANE_MAX_UPLOAD_BYTES)");

  auto opened = uploadContent(path, "", "", huge);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  ASSERT_TRUE(opened->file.has_value());
  MultipartFileBody body("head", std::move(*opened->file), "tail");
  EXPECT_EQ(body.size(), huge + 8);
  std::string last(6, '?');
  ASSERT_EQ(body.read(huge + 2, last.data(), last.size()).value_or(0), 2u);  // the file's last 2 bytes
  EXPECT_EQ(last.substr(0, 2), std::string(2, '\0'));

  // Exactly at the limit is sent; one byte over is not. Decoded base64
  // content counts the same.
  auto five = write("five.png", "hello");
  EXPECT_TRUE(uploadContent(five, "", "", 5).has_value());
  auto over = uploadContent(five, "", "", 4);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(
      over.error().message,
      "open " + five + ": the file is 5 bytes, more than the upload limit of 4 bytes (DORIVANE_MAX_UPLOAD_BYTES)");
  EXPECT_TRUE(uploadContent("", "aGVsbG8=", "a.png", 5).has_value());
  auto overText = uploadContent("", "aGVsbG8=", "a.png", 4);
  ASSERT_FALSE(overText.has_value());
  EXPECT_EQ(overText.error().message,
            "base64 content is 5 bytes, more than the upload limit of 4 bytes (DORIVANE_MAX_UPLOAD_BYTES)");
}

// The file is read through the descriptor that was checked: renamed away
// after the check, its own bytes still go out; cut shorter while it is sent,
// the body fails rather than send fewer bytes than it announced.
TEST_F(LocalFiles, ReadThroughTheOpenedDescriptor) {
  auto path = write("a.png", "original");
  auto up = uploadContent(path, "", "", kDefaultMaxUploadBytes);
  ASSERT_TRUE(up.has_value()) << up.error().message;
  std::filesystem::rename(path, dir_ / "moved.png");
  write("a.png", "replaced by another file");
  MultipartFileBody body("", std::move(*up->file), "");
  EXPECT_EQ(readAll(body, 3), "original");

  std::filesystem::resize_file(dir_ / "moved.png", 4);
  EXPECT_EQ(readAll(body, 3), "error: read " + path + ": the file is shorter than when it was opened");
}

TEST_F(LocalFiles, FileSystemErrors) {
  auto missing = (dir_ / "missing.txt").string();
  auto r = uploadContent(missing, "", "", kDefaultMaxUploadBytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + missing + ": no such file or directory");

  auto notDir = write("plain", "x") + "/inside.png";
  r = uploadContent(notDir, "", "", kDefaultMaxUploadBytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + notDir + ": not a directory");

  r = uploadContent(dir_.string(), "", "d.png", kDefaultMaxUploadBytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + dir_.string() + ": not a regular file (a directory)");

  std::string withNul = dir_.string() + std::string("/a\0b.png", 8);
  r = uploadContent(withNul, "", "", kDefaultMaxUploadBytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + withNul + ": invalid argument");
}

TEST_F(LocalFiles, PermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  auto path = write("locked.png", "x");
  std::filesystem::permissions(path, std::filesystem::perms::none);
  auto r = uploadContent(path, "", "", kDefaultMaxUploadBytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + path + ": permission denied");
}

}  // namespace
}  // namespace dorivane::server
