// upload_media's local rules, function by function: Windows base names, media types by extension, the three forms of
// the file name parameter, boundaries and the in-place multipart framing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <unistd.h>

#include "server/upload.h"

namespace dorivane::server {
namespace {

TEST(WindowsBase, Rules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(C:\images\photo.png)", "photo.png"},
      {"C:/images/photo.png", "photo.png"},
      {"C:photo.png", "photo.png"},
      {R"(\\host\share\photo.png)", "photo.png"},
      {"//host/share/photo.png", "photo.png"},
      {R"(C:\img\Photo.PNG)", "Photo.PNG"},
      {"photo.png", "photo.png"},
      {"dir/sub\\photo.png", "photo.png"},
      {"dir/", "dir"},
      {"dir\\\\//", "dir"},
      {"/tmp/x.png", "x.png"},
      {R"(C:\)", "\\"},
      {"C:", "\\"},
      {"/", "\\"},
      {R"(\\host\share)", "\\"},
      {R"(\\host\share\)", "\\"},
      {R"(\\?\C:\x.png)", "x.png"},
      {R"(\\?\C:)", "\\"},
      {R"(\\.\COM1)", "\\"},
      {R"(\??\C:\c.png)", "c.png"},
      {"//?/C:/y.png", "y.png"},
      {R"(\\.\UNC\host\share\a.png)", "a.png"},
      {R"(\\.\unc\host\share)", "\\"},
      {"//./UNC/host/share/b.png", "b.png"},
      {R"(\\.\UNCX\d.png)", "d.png"},  // not the UNC device: only UNCX is the device element
  };
  for (const auto& c : cases) EXPECT_EQ(windowsBase(c.in), c.out) << c.in;
}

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
    if (c.type == nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "filename must end in .png, .jpg, .jpeg, .webp or .svg");
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.type);
    }
  }
}

TEST(Disposition, ThreeFormsOfTheFileName) {
  struct Case {
    std::string name, value;
  } cases[] = {
      {"photo.png", "form-data; filename=photo.png; name=file"},
      {"a-b_c~!#$&+^`{|}.png", "form-data; filename=a-b_c~!#$&+^`{|}.png; name=file"},
      {"my photo.png", R"(form-data; filename="my photo.png"; name=file)"},
      {"dir/a.svg", R"(form-data; filename="dir/a.svg"; name=file)"},
      {"tab\t.png", "form-data; filename=\"tab\t.png\"; name=file"},
      {R"(say "hi".png)", R"(form-data; filename="say \"hi\".png"; name=file)"},
      {R"(a\b.png)", R"(form-data; filename="a\\b.png"; name=file)"},
      {"café.png", "form-data; filename*=utf-8''caf%C3%A9.png; name=file"},
      {"é x*y'z%(1).png", "form-data; filename*=utf-8''%C3%A9%20x%2Ay%27z%25%281%29.png; name=file"},
      {"a\r\nb.png", "form-data; filename*=utf-8''a%0D%0Ab.png; name=file"},
      {"\x7f.png", "form-data; filename*=utf-8''%7F.png; name=file"},
      {"\xff.png", "form-data; filename*=utf-8''%FF.png; name=file"},
  };
  for (const auto& c : cases) EXPECT_EQ(formDataDisposition(c.name), c.value) << c.name;
}

TEST(Boundary, SixtyLowerHexDigitsFreshEachTime) {
  auto a = randomBoundary();
  auto b = randomBoundary();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{60}"))) << *a;
  EXPECT_TRUE(std::regex_match(*b, std::regex("[0-9a-f]{60}"))) << *b;
  EXPECT_NE(*a, *b);
}

TEST(Multipart, FramesTheContentInPlace) {
  for (const char* name : {"photo.png", "a very \"quoted\" name.png", "ééééééééééééééééééééééééé.png"}) {
    SCOPED_TRACE(name);
    auto up = uploadContent("", "aGVsbG8=", name);
    ASSERT_TRUE(up.has_value()) << up.error().message;
    ASSERT_EQ(up->content, "hello");
    std::string boundary(60, 'b');
    const char* before = up->content.data();
    writeMultipart(up->content, boundary, name, "image/png");
    EXPECT_EQ(up->content.data(), before) << "the body was reallocated";
    EXPECT_EQ(up->content, "--" + boundary + "\r\nContent-Disposition: " + formDataDisposition(name) +
                               "\r\nContent-Type: image/png\r\n\r\nhello\r\n--" + boundary + "--\r\n");
  }
}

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
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(LocalFiles, ReadWholeUnderTheBaseName) {
  std::string bytes(100000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  auto path = write(R"(C:\img\Photo.PNG)", bytes);  // backslashes are plain bytes of a name here
  auto up = uploadContent(path, "", "");
  ASSERT_TRUE(up.has_value()) << up.error().message;
  EXPECT_EQ(up->filename, "Photo.PNG");
  EXPECT_EQ(up->content, bytes);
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

TEST_F(LocalFiles, FileSystemErrorsAsGoWordsThem) {
  auto missing = (dir_ / "missing.txt").string();
  auto r = uploadContent(missing, "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + missing + ": no such file or directory");

  auto notDir = write("plain", "x") + "/inside.png";
  r = uploadContent(notDir, "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + notDir + ": not a directory");

  r = uploadContent(dir_.string(), "", "d.png");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "read " + dir_.string() + ": is a directory");

  std::string withNul = dir_.string() + std::string("/a\0b.png", 8);
  r = uploadContent(withNul, "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + withNul + ": invalid argument");
}

TEST_F(LocalFiles, PermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  auto path = write("locked.png", "x");
  std::filesystem::permissions(path, std::filesystem::perms::none);
  auto r = uploadContent(path, "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "open " + path + ": permission denied");
}

}  // namespace
}  // namespace dorivane::server
