#include "platform/SystemError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// The system's words for an errno, with the number: never empty, never the fallback
// for a number the system knows.
TEST(SystemErrorTest, TextNamesTheErrorAndItsNumber) {
  for (int err : {ENOENT, EACCES, ENOSPC, EEXIST}) {
    const std::string text = platform::SystemErrorText(err);
    EXPECT_NE(text.find("(errno " + std::to_string(err) + ")"), std::string::npos) << text;
    EXPECT_EQ(text.find("unknown error"), std::string::npos) << text;
    EXPECT_GT(text.find(" (errno"), 3u) << text;  // words before the number
  }
}

}  // namespace
