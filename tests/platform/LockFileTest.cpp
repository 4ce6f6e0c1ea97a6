/*
 * Takes a lock file in a fresh temporary folder, with two LockFile objects in one process as
 * rivals. Acquire either takes the lock, names the holder's pid, or fails with a reason.
 */
#include "platform/LockFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using Result = platform::LockFile::Result;

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("apb-lock-" + std::to_string(random()));
    ASSERT_TRUE(fs::create_directory(dir_));
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

// One holder at a time, a second one told who holds it; the lock goes with Release
// (and with the object), the file stays.
TEST_F(LockFileTest, OneHolderAtATimeAndTheOtherIsToldWho) {
  const std::string path = (dir_ / "apb.lock").string();
  pid_t holder = -1;
  std::string error;
  platform::LockFile first;
  ASSERT_EQ(first.Acquire(path, holder, error), Result::Acquired) << error;
  EXPECT_TRUE(first.Held());
  {
    platform::LockFile second;
    EXPECT_EQ(second.Acquire(path, holder, error), Result::HeldByOther);
    // Both objects share this pid, so the lock must exclude within a process too, which classic
    // fcntl record locks do not.
    EXPECT_EQ(holder, ::getpid());
    EXPECT_FALSE(second.Held());
    first.Release();
    EXPECT_EQ(second.Acquire(path, holder, error), Result::Acquired) << error;
  }
  EXPECT_TRUE(fs::exists(path));
  // Nobody released second: its destructor must have let go.
  EXPECT_EQ(first.Acquire(path, holder, error), Result::Acquired) << error;
}

TEST_F(LockFileTest, UnopenablePathFailsWithTheReason) {
  // The folder "absent" is never made, so the file cannot be created.
  const std::string path = (dir_ / "absent" / "apb.lock").string();
  pid_t holder = -1;
  std::string error;
  platform::LockFile lock;
  EXPECT_EQ(lock.Acquire(path, holder, error), Result::Failed);
  EXPECT_NE(error.find("cannot open the lock file " + path), std::string::npos) << error;
  EXPECT_FALSE(lock.Held());
}

}  // namespace
