#include "platform/Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// Priority prefixes go only to the journal stream systemd named, not to whatever a
// process that inherited the variable has as its standard error.
namespace {

TEST(JournalStreamTest, OnlyTheNamedDeviceAndInodeMatch) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fds[1], &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  struct Case {
    std::string value;
    bool matches;
  };
  const Case cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(st.st_ino + 1), false},  // another stream
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {"", false},
      {dev + ":", false},
      {":" + ino, false},
      {dev + ":" + ino + " ", false},
      {" " + dev + ":" + ino, false},
      {dev + ":-" + ino, false},
      {dev + ":" + ino + ":1", false},
      {"99999999999999999999999:" + ino, false},  // overflows
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::IsJournalStream(c.value.c_str(), fds[1]), c.matches) << c.value;
  EXPECT_FALSE(platform::IsJournalStream(nullptr, fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(platform::IsJournalStream((dev + ":" + ino).c_str(), fds[1])) << "a closed descriptor";
}

}  // namespace
