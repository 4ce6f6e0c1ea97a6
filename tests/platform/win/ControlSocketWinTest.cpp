// The Windows build has no control channel: opening it fails with a reason that says
// so (the server logs it and runs on), and a client's request fails the same way.
#include <gtest/gtest.h>

#include <string>

#include "platform/ControlSocket.h"

namespace {

TEST(ControlSocketWindowsTest, OpenAndRequestFailWithAReasonThatNamesTheWindowsBuild) {
  std::string path, origin, error;
  // The path rule must not stop the service over a Windows folder name.
  ASSERT_TRUE(platform::ControlSocketPath("C:\\ProgramData\\apb\\", path, origin, error)) << error;
  EXPECT_EQ(path, std::string("C:\\ProgramData\\apb\\") + platform::kControlSocketName);

  platform::ControlSocket control;
  EXPECT_FALSE(control.Open(path, error));
  EXPECT_NE(error.find("not available in the Windows build"), std::string::npos) << error;
  EXPECT_FALSE(control.IsOpen());
  EXPECT_EQ(control.EventDescriptor(), -1);
  control.Serve([](const std::string&) { return std::string("never"); });
  EXPECT_EQ(control.ConnectionCount(), 0u);

  std::string reply;
  error.clear();
  EXPECT_FALSE(platform::ControlRequest(path, "status", 1000, reply, error));
  EXPECT_NE(error.find("not available in the Windows build"), std::string::npos) << error;
}

}  // namespace
