// A Windows build made without civetweb has no metrics endpoint: asking for one fails
// with a reason that says so, and leaves nothing running.
#include <gtest/gtest.h>

#include <string>

#include "platform/MetricsHttp.h"

namespace {

TEST(MetricsHttpWindowsTest, StartFailsWithAReasonThatNamesTheWindowsBuild) {
  platform::HttpListenAddress address;
  std::string error;
  ASSERT_TRUE(platform::ParseHttpListenAddress("127.0.0.1:9100", address, error)) << error;
  platform::MetricsHttpServer server;
  EXPECT_FALSE(server.Start(
      address, [] { return std::string("x 1\n"); }, error));
  EXPECT_NE(error.find("not available in the Windows build"), std::string::npos) << error;
  EXPECT_NE(error.find("127.0.0.1:9100"), std::string::npos) << error;
  EXPECT_FALSE(server.Running());
  server.Stop();  // harmless when nothing runs
}

}  // namespace
