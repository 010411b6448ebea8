// Base names by the Windows path rules: drives, UNC shares, device prefixes.
#include <gtest/gtest.h>

#include "server/windows_path.h"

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

}  // namespace
}  // namespace dorivane::server
