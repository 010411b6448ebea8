// The multipart body: the three forms of the file name parameter, boundaries
// and the framing written around the content in place.
#include <gtest/gtest.h>

#include <regex>

#include "server/multipart.h"
#include "server/upload.h"

namespace dorivane::server {
namespace {

// A name of plain token characters stands bare. Blanks, slashes, tabs, quotes and backslashes
// bring quotation marks, with the last two escaped. A line break, DEL or a byte outside ASCII
// switches to the percent-encoded form, which works byte by byte, so a lone \xff becomes %FF.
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

// The names need framing of different kinds and lengths; in the last one each é grows to the six
// characters %C3%A9.
TEST(Multipart, FramesTheContentInPlace) {
  for (const char* name : {"photo.png", "a very \"quoted\" name.png", "ééééééééééééééééééééééééé.png"}) {
    SCOPED_TRACE(name);
    auto up = uploadContent("", "aGVsbG8=", name);
    ASSERT_TRUE(up.has_value()) << up.error().message;
    ASSERT_EQ(up->content, "hello");
    // As long as a boundary from randomBoundary, so the framing needs as much room as in a real
    // upload.
    std::string boundary(60, 'b');
    // uploadContent must have reserved room for the framing around the content. If it were too
    // little, the string would move to a new buffer and this address would no longer match.
    const char* before = up->content.data();
    writeMultipart(up->content, boundary, name, "image/png");
    EXPECT_EQ(up->content.data(), before) << "the body was reallocated";
    EXPECT_EQ(up->content, "--" + boundary + "\r\nContent-Disposition: " + formDataDisposition(name) +
                               "\r\nContent-Type: image/png\r\n\r\nhello\r\n--" + boundary + "--\r\n");
  }
}

}  // namespace
}  // namespace dorivane::server
