// The errno texts of local messages.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/errno_text.h"

namespace dorivane {
namespace {

TEST(ErrnoText, LowerCaseAtTheStartAndTheMessageUnchanged) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoMessage(ENOENT), "No such file or directory");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(errnoText(123456), "unknown error 123456");
}

}  // namespace
}  // namespace dorivane
