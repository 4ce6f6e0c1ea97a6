// Scrambled credentials, protocol kinds and connection strings.
#include "common/Scramble.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace common {
namespace {

TEST(DecodeText, StoredForms) {
  struct Case {
    const char* stored;
    std::string plain;
  } cases[] = {
      {"065", "A"},  // one byte is stored as it is
      {"06", ""},    // shorter than a triplet
      {"", ""},
      {"0655", "A"},                                          // the incomplete last triplet is ignored
      {"6x5", "A"},                                           // stray characters inside a triplet are skipped
      {"321", std::string(1, static_cast<char>(321 % 256))},  // modulo 256
      {"xyz", std::string(1, '\0')},                          // no digits: 0
      {"999999", std::string{static_cast<char>(999 % 256),
                             static_cast<char>(((999 % 256 - kScrambleKey) & 0xFF) ^ (999 % 256))}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeText(c.stored), c.plain) << '"' << c.stored << '"';
}

TEST(DecodeText, ScrambleThenDecodeIsTheIdentity) {
  std::vector<std::string> values = {"",          "A",        "SYSDBA",
                                     "masterkey", " padded ", std::string("\0\xFF\x80", 3)};
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  values.push_back(all);
  for (int b = 0; b < 256; ++b) {  // every byte value after every byte value
    std::string pair;
    for (int a = 0; a < 256; ++a) {
      pair += static_cast<char>(a);
      pair += static_cast<char>(b);
    }
    values.push_back(pair);
  }
  std::mt19937 rng(20240229);
  for (int i = 0; i < 500; ++i) {
    std::string v(rng() % 40, '\0');
    for (char& c : v) c = static_cast<char>(rng() & 0xFF);
    values.push_back(v);
  }
  for (const std::string& v : values) {
    const std::string stored = EncodeText(v);
    ASSERT_EQ(stored.size(), 3 * v.size());
    ASSERT_EQ(stored.find_first_not_of("0123456789"), std::string::npos);
    ASSERT_EQ(DecodeText(stored), v);
  }
}

TEST(EncodeText, FollowsTheScramblingRule) {
  // c[0] = p[0]; c[i] = (p[i] XOR c[i-1]) + K modulo 256.
  const std::string plain = "AB";
  // 'A' is 65 and is stored as 065; 'B' XOR 'A' is 66 XOR 65 = 3, so the second byte is (3 + K)
  // modulo 256.
  const unsigned c1 = ((static_cast<unsigned>('B') ^ static_cast<unsigned>('A')) + kScrambleKey) & 0xFF;
  char expected[8];
  std::snprintf(expected, sizeof expected, "065%03u", c1);
  EXPECT_EQ(EncodeText(plain), expected);
}

TEST(ProtocolKind, Names) {
  struct Case {
    const char* text;
    int kind;
  } cases[] = {{"TCP", 0}, {"tcp", 0}, {"NETBEUI", 1}, {"netbeui", 1}, {"NetBeui", 1}, {"IPX", 2},
               {"ipx", 2}, {"SPX", 0}, {"", 0},        {" IPX", 0},    {"NETBEUI ", 0}};
  for (const Case& c : cases) EXPECT_EQ(ProtocolKind(c.text), c.kind) << '"' << c.text << '"';
}

// TCP turns backslashes in the path into slashes; the other two kinds do the reverse. The location
// local, in capitals or not, gives the path alone and unconverted, while localhost and an empty
// location still get the server prefix. NetBEUI with an empty location therefore starts with four
// backslashes: two that open the name, one separator and the path's own.
TEST(ConnectionString, Forms) {
  struct Case {
    const char* location;
    const char* path;
    int kind;
    const char* expected;
  } cases[] = {
      {"SRV", "C:\\Data\\base.gdb", kProtocolTcp, "SRV:C:/Data/base.gdb"},
      {"SRV", "C:/Data/base.gdb", kProtocolNetbeui, "\\\\SRV\\C:\\Data\\base.gdb"},
      {"SRV", "C:/Data/base.gdb", kProtocolIpx, "SRV@C:\\Data\\base.gdb"},
      {"local", "/srv/db/base.fdb", kProtocolTcp, "/srv/db/base.fdb"},
      {"LOCAL", "/srv/db/base.fdb", kProtocolNetbeui, "/srv/db/base.fdb"},
      {"localhost", "/srv/db/base.fdb", kProtocolTcp, "localhost:/srv/db/base.fdb"},
      {"", "/db.fdb", kProtocolTcp, ":/db.fdb"},
      {"", "/db.fdb", kProtocolNetbeui, "\\\\\\\\db.fdb"},
      {"", "db.fdb", kProtocolIpx, "@db.fdb"},
      {"127.0.0.1/3051", "/srv/a.fdb", kProtocolTcp, "127.0.0.1/3051:/srv/a.fdb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionString(c.location, c.path, c.kind), c.expected) << c.location << " " << c.path;
  }
}

}  // namespace
}  // namespace common
