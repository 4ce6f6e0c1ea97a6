// Subscribers: the local one is never swept; the subscriber address.
#include "exchange/Subscribers.h"

#include <gtest/gtest.h>

#include <string>

#include "FrameBytes.h"

namespace exchange {
namespace {

using namespace exchange::frametest;

TEST(Subscriber, LocalSubscriberIsNeverSwept) {
  TVTRAbonent local(kOwn, kOwn, nullptr, nullptr, nullptr);
  const Bytes f = MakeFrame("P", kOwn, "S", "");
  TFrameView v;
  ASSERT_TRUE(ViewFrame(f.data(), f.size(), v));
  local.Deliver(v);
  // Without a stored session the check after the sweep would pass trivially.
  ASSERT_EQ(local.Sessions().Count(), 1u);
  local.Sweep(true);
  EXPECT_EQ(local.Sessions().Count(), 1u);
}

TEST(Address, BuildAddressTrimsThenUpperCases) {
  struct Case {
    int32_t first, second;
    std::string text;
    std::string expected;
  };
  // Trimming takes control characters such as \x01 as well as blanks, but only at the ends: "a b"
  // keeps its inner space. Text that trims to nothing still leaves the second colon. Upper-casing
  // covers non-ASCII bytes, and not by one fixed offset: \xEF drops by 0x20, \xB8 by 0x10.
  const Case cases[] = {
      {80, 0, " host ", "80:0:HOST"},
      {80, 0, "\t\r\nHost-1\x01 ", "80:0:HOST-1"},
      {80, 12, "a b", "80:12:A B"},
      {80, -1, "", "80:-1:"},
      {80, 0, "   ", "80:0:"},
      {80, 0, "\xEF\xF3\xEB\xFC\xF2 \xB8", "80:0:\xCF\xD3\xCB\xDC\xD2 \xA8"},  // Windows-1251 lower -> upper
  };
  for (const Case& c : cases) EXPECT_EQ(BuildAddress(c.first, c.second, c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace exchange
