// Frames in memory: the layout, the checked view and the owned copy.
#include "exchange/Frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "FrameBytes.h"

namespace exchange {
namespace {

using namespace exchange::frametest;

TEST(FrameLayout, MadeFrameViewsBackWithItsFields) {
  const Bytes f = MakeFrame("orig", "receiver", "KEY1", "data!", {1, 2, 3, 4, 5});
  // 40 + r4(5) + r4(9) + r4(5) + r4(5)
  ASSERT_EQ(f.size(), 40u + 8 + 12 + 8 + 8);
  TFrameView v;
  ASSERT_TRUE(ViewFrame(f.data(), f.size(), v));
  EXPECT_EQ(v.TotalLength, f.size());
  EXPECT_EQ(v.OriginatorText(), "orig");
  EXPECT_EQ(v.ReceiverText(), "receiver");
  EXPECT_EQ(v.KeyText(), "KEY1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.Data), v.DataLength), "data!");
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(v.HeaderWord(i), static_cast<uint32_t>(i));
  EXPECT_EQ(MakeFrame("", "", "", "").size(), kMinFrameSize);
  EXPECT_EQ(RoundUp4(0xFFFFFFFFull + 1), 0x100000000ull);
}

// Every way a frame's words can lie about its layout; each must be refused without
// reading outside the bytes given.
TEST(FrameLayout, ViewFrameRefusesInconsistentWords) {
  const Bytes good = MakeFrame("a", "b", "k", "1234");
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    size_t available;  // 0: the whole (mutated) frame
  };
  const Case cases[] = {
      {"fewer than 40 bytes", [](Bytes&) {}, 39},
      {"total 4 bytes short", [](Bytes& b) { PutWord(b, 0, static_cast<uint32_t>(b.size() - 4)); }, 0},
      {"total 4 bytes long", [](Bytes& b) { PutWord(b, 0, static_cast<uint32_t>(b.size() + 4)); }, 0},
      {"total past the buffer", [](Bytes&) {}, good.size() - 1},
      {"total zero", [](Bytes& b) { PutWord(b, 0, 0); }, 0},
      {"data length one more", [](Bytes& b) { PutWord(b, 36, 5); }, 0},
      {"key length grows a field", [](Bytes& b) { PutWord(b, 24, 4); }, 0},
      // 32-bit sums would wrap to the real total: r4(0xFFFFFFFF + 1) == 0 mod 2^32.
      {"originator length wraps",
       [](Bytes& b) {
         PutWord(b, 28, 0xFFFFFFFF);
         PutWord(b, 0, 52);
       },
       0},
      {"data length wraps",
       [](Bytes& b) {
         PutWord(b, 36, 0xFFFFFFFD);
         PutWord(b, 0, 52);
       },
       0},
      {"every length huge",
       [](Bytes& b) {
         for (size_t at = 24; at <= 36; at += 4) PutWord(b, at, 0xFFFFFFFF);
       },
       0},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.mutate(b);
    // Exactly as many bytes as the case allows, so ASan sees any read past them.
    const size_t n = c.available != 0 ? c.available : b.size();
    auto exact = std::make_unique<uint8_t[]>(n);
    std::memcpy(exact.get(), b.data(), std::min(n, b.size()));
    TFrameView v;
    EXPECT_FALSE(ViewFrame(exact.get(), n, v)) << c.name;
  }
}

TEST(FrameLayout, TextStopsAtItsNulAndNeverPassesItsLengthWord) {
  struct Case {
    const char* name;
    std::string field;  // bytes of the originator field (8 bytes: length word 5 -> r4(6))
    const char* text;
  };
  const Case cases[] = {
      {"terminated", std::string("abcde\0\0\0", 8), "abcde"},
      {"early NUL", std::string("ab\0de\0\0\0", 8), "ab"},
      {"no NUL where the terminator belongs", std::string("abcdefgh", 8), "abcde"},
  };
  for (const Case& c : cases) {
    Bytes f = MakeFrame("12345", "r", "k", "");
    std::memcpy(f.data() + 40, c.field.data(), 8);
    TFrameView v;
    ASSERT_TRUE(ViewFrame(f.data(), f.size(), v)) << c.name;
    EXPECT_EQ(v.OriginatorText(), c.text) << c.name;
    // The copy is a valid frame again, with the text terminated inside its field.
    TFrameHolder copy(v);
    EXPECT_EQ(copy.View().OriginatorText(), c.text) << c.name;
    EXPECT_EQ(copy.Block()[40 + std::strlen(c.text)], 0) << c.name;
    EXPECT_EQ(copy.View().ReceiverText(), "r") << c.name;
  }
}

}  // namespace
}  // namespace exchange
