// Tests of the two percent-encodings: form encoding of query components and
// the escaping of one path segment.
#include <gtest/gtest.h>

#include <string>

#include "text/percent.h"

namespace dt = dorivane::text;

namespace {

// One input with the output expected from each encoder. The two differ only for a space (+ against
// %20) and for $&+:=@, which a path segment keeps and a form component escapes.
struct Case {
  std::string in;
  std::string form;
  std::string path;
};

TEST(Percent, FormAndPathEscaping) {
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b&c/\xC3\xA9", "a+b%26c%2F%C3%A9", "a%20b&c%2F%C3%A9"},
      {"a b&c", "a+b%26c", "a%20b&c"},
      {"en/fr", "en%2Ffr", "en%2Ffr"},
      {"caf\xC3\xA9", "caf%C3%A9", "caf%C3%A9"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {"?#;,%/", "%3F%23%3B%2C%25%2F", "%3F%23%3B%2C%25%2F"},
      {"!'()*[]", "%21%27%28%29%2A%5B%5D", "%21%27%28%29%2A%5B%5D"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("\x00\x1f\x7f\xff", 4), "%00%1F%7F%FF", "%00%1F%7F%FF"},
      {"  ", "++", "%20%20"},
      {"\n\t", "%0A%09", "%0A%09"},
      {"caf\xC3\xA9 au lait", "caf%C3%A9+au+lait", "caf%C3%A9%20au%20lait"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dt::formEscape(c.in), c.form) << c.in;
    EXPECT_EQ(dt::pathEscape(c.in), c.path) << c.in;
  }
}

// Every byte value: what is kept, and every other byte as %XX upper-case.
TEST(Percent, EveryByte) {
  const std::string keepBoth = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
  const std::string keepPath = keepBoth + "$&+:=@";
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const std::string one(1, c);
    // Room for the percent sign, two digits and the terminating NUL. Formatting b rather than c
    // keeps bytes above 127 at two digits even where char is signed: 255 gives %FF.
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", b);
    // Byte 0 is not found in keepBoth, since find does not count the terminator, so %00 is
    // expected. Byte 32 gives + here but %20 for the path.
    const std::string form = keepBoth.find(c) != std::string::npos ? one : c == ' ' ? "+" : hex;
    const std::string path = keepPath.find(c) != std::string::npos ? one : hex;
    EXPECT_EQ(dt::formEscape(one), form) << b;
    EXPECT_EQ(dt::pathEscape(one), path) << b;
  }
}

}  // namespace
