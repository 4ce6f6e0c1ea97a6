/*
 * Checks how the dead-link and heartbeat settings are read from two environment variables: the
 * defaults, the accepted ranges, and the exact wording of the summary and error texts. Each test
 * first pins both variables with ScopedEnv, then lets ReadLinkSettings fill a fresh LinkSettings,
 * so a value in the environment of whoever runs the tests cannot decide the result. The texts are
 * compared whole, so rewording a message in the service means changing it here too.
 */
#include "service/LinkSettings.h"

#include <gtest/gtest.h>

#include <string>

#include "ScopedEnv.h"

namespace {

using service::LinkSettings;
using testing_support::ScopedEnv;

TEST(LinkSettingsTest, UnsetVariablesKeepTheDefaults) {
  ScopedEnv deadLink(LinkSettings::kDeadLinkVariable, nullptr);
  ScopedEnv timeEvery(LinkSettings::kTimeEveryVariable, nullptr);
  LinkSettings settings;
  std::string error;
  ASSERT_TRUE(service::ReadLinkSettings(settings, error)) << error;
  EXPECT_EQ(settings.keepAlive.deadLinkSeconds, 60u) << "on by default";
  EXPECT_EQ(settings.keepAlive.idleSeconds, 20u);
  EXPECT_EQ(settings.timeEveryMs, 0u) << "no heartbeat by default";
  // The probe figures add up to the bound: 20 s idle plus 8 probes of 5 s is 60 s, the same 60000
  // ms allowed for unacknowledged data.
  EXPECT_EQ(
      settings.Text(),
      "dead links: keepalive after 20 s idle, 8 probes 5 s apart; unacknowledged data at most 60000 ms; "
      "heartbeat: off");
}

TEST(LinkSettingsTest, GoodValuesAreTaken) {
  struct Case {
    const char* deadLink;
    const char* timeEvery;
    uint32_t seconds;
    uint32_t timeEveryMs;
  };
  // Both ends of each range, 0 for off, and a value with spaces around it, which still reads as 6.
  // The largest heartbeat, 86400 s, becomes 86400000 ms and still fits in 32 bits.
  const Case cases[] = {
      {"0", "0", 0, 0},
      {"5", "1", 5, 1000},
      {" 6 ", "2", 6, 2000},
      {"86400", "86400", 86400, 86400000},
  };
  for (const Case& c : cases) {
    ScopedEnv deadLink(LinkSettings::kDeadLinkVariable, c.deadLink);
    ScopedEnv timeEvery(LinkSettings::kTimeEveryVariable, c.timeEvery);
    LinkSettings settings;
    std::string error;
    ASSERT_TRUE(service::ReadLinkSettings(settings, error))
        << c.deadLink << " " << c.timeEvery << ": " << error;
    EXPECT_EQ(settings.keepAlive.deadLinkSeconds, c.seconds);
    EXPECT_EQ(settings.keepAlive.On(), c.seconds != 0);
    EXPECT_EQ(settings.timeEveryMs, c.timeEveryMs);
  }
  // The summary gives the heartbeat in seconds although the field holds milliseconds: 30, not
  // 30000.
  ScopedEnv deadLink(LinkSettings::kDeadLinkVariable, "0");
  ScopedEnv timeEvery(LinkSettings::kTimeEveryVariable, "30");
  LinkSettings settings;
  std::string error;
  ASSERT_TRUE(service::ReadLinkSettings(settings, error));
  EXPECT_EQ(settings.Text(), "dead links: off; heartbeat: a TIME message after 30 s without output");
}

// A bad value stops the start with a message naming the variable; nothing is taken.
TEST(LinkSettingsTest, BadValuesAreRefusedByName) {
  struct Case {
    const char* variable;
    const char* value;
    const char* error;
  };
  // Each rule starts with a space because it is appended straight after the quoted value.
  const std::string deadLinkRule = " is not 0 (off) or a whole number from 5 to 86400";
  const std::string timeEveryRule = " is not 0 (off) or a whole number from 1 to 86400";
  const Case cases[] = {
      {LinkSettings::kDeadLinkVariable, "", ""},
      {LinkSettings::kDeadLinkVariable, "1", ""},
      {LinkSettings::kDeadLinkVariable, "4", ""},
      {LinkSettings::kDeadLinkVariable, "86401", ""},
      {LinkSettings::kDeadLinkVariable, "-1", ""},
      {LinkSettings::kDeadLinkVariable, "60s", ""},
      {LinkSettings::kDeadLinkVariable, "off", ""},
      {LinkSettings::kDeadLinkVariable, "99999999999999999999", ""},
      {LinkSettings::kTimeEveryVariable, "", ""},
      {LinkSettings::kTimeEveryVariable, "86401", ""},
      {LinkSettings::kTimeEveryVariable, "2.5", ""},
      {LinkSettings::kTimeEveryVariable, "0x10", ""},
      {LinkSettings::kTimeEveryVariable, "yes\x01", "APB_TIME_EVERY=\"yes?\""},
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    if (*c.value == '\0') continue;  // the Windows C runtime removes a variable set to the empty text
#endif
    // Compared as std::string, so the text decides and not the pointers.
    const bool deadLinkCase = std::string(c.variable) == LinkSettings::kDeadLinkVariable;
    // The other variable gets a good value, so the error must come from the one under test.
    ScopedEnv deadLink(LinkSettings::kDeadLinkVariable, deadLinkCase ? c.value : "30");
    ScopedEnv timeEvery(LinkSettings::kTimeEveryVariable, deadLinkCase ? "10" : c.value);
    LinkSettings settings;
    std::string error;
    EXPECT_FALSE(service::ReadLinkSettings(settings, error)) << c.variable << "=" << c.value;
    // A case with its own error text shows the value differently from how it was set: the control
    // character appears as a question mark. Otherwise the value is quoted unchanged, as in
    // APB_TIME_EVERY="2.5".
    const std::string shown =
        *c.error != '\0' ? std::string(c.error) : std::string(c.variable) + "=\"" + c.value + "\"";
    EXPECT_EQ(error, shown + (deadLinkCase ? deadLinkRule : timeEveryRule));
    // The good partner value must be dropped as well: 30 s would show here, and 10 s as 10000 ms
    // below.
    EXPECT_EQ(settings.keepAlive.deadLinkSeconds, 60u) << "nothing is taken from settings that fail";
    EXPECT_EQ(settings.timeEveryMs, 0u);
  }
}

}  // namespace
