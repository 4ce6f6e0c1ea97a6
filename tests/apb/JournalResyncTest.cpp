// The journal's replay after damage: what it finds (the first entry after the damage
// whose checksum matches, as a check of every candidate offset finds it) and what it
// costs (a constant number of passes over the file, whatever its bytes).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "FaultFileSystem.h"
#include "RecordMaker.h"
#include "apb/Crc32c.h"
#include "apb/Journal.h"
#include "apb/StateFile.h"

namespace {

using apb::Journal;
using apb::JournalPolicy;
using apb::JournalReplay;
using apb::TAPBInfoItem;
using apb_test::R;
using testing_support::FaultFileSystem;

constexpr const char* kDir = "/srv";
constexpr const char* kPath = "/srv/Torvane.jnl";

// Counts the bytes read through the seam.
class CountingFileSystem : public FaultFileSystem {
 public:
  ssize_t PRead(int fd, void* data, size_t size, off_t offset) override {
    const ssize_t n = FaultFileSystem::PRead(fd, data, size, offset);
    if (n > 0) bytesRead += static_cast<uint64_t>(n);
    return n;
  }
  uint64_t bytesRead = 0;
};

void PutLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t GetLe32(const std::string& in, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return v;
}

std::string Payload(const std::vector<TAPBInfoItem>& records) {
  std::string bytes(records.size() * apb::kStateRecordBytes, '\0');
  for (size_t i = 0; i < records.size(); ++i) {
    apb::EncodeStateRecord(records[i], reinterpret_cast<uint8_t*>(&bytes[i * apb::kStateRecordBytes]));
  }
  return bytes;
}

// One entry as Append writes it: magic, length, CRC-32C of length and payload, payload.
std::string EntryOf(const std::string& payload) {
  std::string length;
  PutLe32(length, static_cast<uint32_t>(payload.size()));
  std::string entry = "APBJ" + length;
  PutLe32(entry, apb::Crc32c(payload.data(), payload.size(), apb::Crc32c(length.data(), 4)));
  return entry + payload;
}

// Valid keys whose bytes on the disk read as "APBJ" and a length of 13·k: every
// record of such an entry looks like the start of another entry.
std::vector<TAPBInfoItem> ForgingRecords(size_t count) {
  std::vector<TAPBInfoItem> records;
  for (uint64_t k = 1; k <= count; ++k) {
    records.push_back(R(static_cast<int64_t>((13 * k) << 32 | 0x4A425041u), static_cast<int32_t>(k), 1));
  }
  return records;
}

std::vector<TAPBInfoItem> PlainRecords(size_t count, int64_t firstKey = 1) {
  std::vector<TAPBInfoItem> records;
  for (size_t i = 0; i < count; ++i) records.push_back(R(firstKey + static_cast<int64_t>(i), 7, 0));
  return records;
}

struct Outcome {
  std::vector<std::string> payloads;  // of the entries handed back, in order
  JournalReplay report;
  uint64_t bytesRead = 0;
  double seconds = 0;
  uint64_t progressCalls = 0;
};

// Replays `bytes` as the journal, read-only (a damaged file is neither copied nor cut).
Outcome Replay(const std::string& bytes) {
  CountingFileSystem fs;
  fs.MakeDirectory(kDir);
  fs.SetContents(kPath, bytes);
  Outcome out;
  Journal journal(kPath, JournalPolicy::Sync, fs);
  std::string error;
  EXPECT_TRUE(journal.OpenForReading(error)) << error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(journal.Replay(
      [&out](const std::vector<TAPBInfoItem>& records) { out.payloads.push_back(Payload(records)); },
      out.report, error, [&out] { ++out.progressCalls; }))
      << error;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.bytesRead = fs.bytesRead;
  return out;
}

// What a replay must find, by the plain rule: an entry is whole where its magic,
// a length within the bounds and the file, and its checksum all hold; after a
// damaged one, replay goes on at the first offset where a whole entry starts.
struct Model {
  std::vector<std::string> payloads;
  uint64_t bytesDiscarded = 0;
  uint64_t damagedStretches = 0;
  bool tornTail = false;
};

bool WholeAt(const std::string& f, size_t p, uint32_t& length) {
  if (f.size() - p < apb::kJournalHeaderBytes || f.compare(p, 4, "APBJ") != 0) return false;
  length = GetLe32(f, p + 4);
  if (length == 0 || length % apb::kStateRecordBytes != 0 ||
      length > apb::kJournalMaxEntryRecords * apb::kStateRecordBytes ||
      length > f.size() - p - apb::kJournalHeaderBytes) {
    return false;
  }
  return apb::Crc32c(f.data() + p + 12, length, apb::Crc32c(f.data() + p + 4, 4)) == GetLe32(f, p + 8);
}

Model ModelReplay(const std::string& f) {
  Model m;
  size_t pos = 0;
  while (pos < f.size()) {
    uint32_t length = 0;
    if (WholeAt(f, pos, length)) {
      m.payloads.push_back(f.substr(pos + 12, length));
      pos += 12 + length;
      continue;
    }
    size_t next = pos + 1;
    while (next < f.size() && !WholeAt(f, next, length)) ++next;
    if (next >= f.size()) {
      m.tornTail = true;
      m.bytesDiscarded += f.size() - pos;
      break;
    }
    ++m.damagedStretches;
    m.bytesDiscarded += next - pos;
    pos = next;
  }
  return m;
}

void ExpectAsModel(const std::string& bytes, const Outcome& got) {
  const Model want = ModelReplay(bytes);
  EXPECT_EQ(got.payloads, want.payloads);
  EXPECT_EQ(got.report.entries, want.payloads.size());
  EXPECT_EQ(got.report.bytesDiscarded, want.bytesDiscarded);
  EXPECT_EQ(got.report.damagedStretches, want.damagedStretches);
  EXPECT_EQ(got.report.tornTail, want.tornTail);
}

// The bare register carried over zero bytes by the shift tables, against the bytes
// themselves, and the CRC of a stretch from the register at its two ends.
TEST(JournalResyncTest, RegisterShiftMatchesTheBytes) {
  std::mt19937 rng(7);
  for (uint64_t zeros : {0ull, 1ull, 2ull, 3ull, 13ull, 255ull, 256ull, 4097ull, 65536ull, 1000003ull}) {
    const uint32_t reg = rng();
    const std::string z(zeros, '\0');
    EXPECT_EQ(apb::Crc32cRegisterAfterZeros(reg, zeros), apb::Crc32cRegister(z.data(), z.size(), reg))
        << zeros;
  }
  std::string bytes(5000, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  const size_t a = 1234;
  const size_t b = 4321;
  const uint32_t atA = apb::Crc32cRegister(bytes.data(), a, 0);
  const uint32_t atB = apb::Crc32cRegister(bytes.data(), b, 0);
  const uint32_t seed = rng();
  EXPECT_EQ(apb::Crc32cRegisterAfterZeros(seed ^ atA, b - a) ^ atB,
            apb::Crc32cRegister(bytes.data() + a, b - a, seed));
}

// Damage whose bytes claim long entries all over the file: each shape replays with a
// few passes over the file, as a plain journal of the same size does, and finds what
// the plain rule finds. (Checking each candidate up to its claimed length read the
// torn half of 20,000 forging records about 600 times over.)
TEST(JournalResyncTest, DamagedFilesCostAFewPassesWhateverTheirBytes) {
  constexpr size_t kRecords = 20000;
  const std::string forging = EntryOf(Payload(ForgingRecords(kRecords)));
  const std::string small = EntryOf(Payload(PlainRecords(3, -100)));

  // Headers that each claim the rest of the file, each with a whole entry after it.
  std::string claims;
  {
    constexpr size_t kUnits = 2000;
    const size_t unit = 12 + small.size();
    const size_t total = kUnits * unit;
    for (size_t i = 0; i < kUnits; ++i) {
      const size_t rest = total - claims.size() - 12;
      claims += "APBJ";
      PutLe32(claims, static_cast<uint32_t>(rest / 13 * 13));
      PutLe32(claims, 0);  // a checksum that does not match
      claims += small;
    }
  }
  std::string flipped = forging;
  flipped[12 + 9] = static_cast<char>(flipped[12 + 9] ^ 0x01);  // the first record's stamp

  struct Case {
    const char* name;
    std::string bytes;
    size_t entries;
    uint64_t stretches;  // damaged, with whole entries after them
    uint64_t discarded;
    bool torn;
  };
  const std::vector<Case> cases = {
      {"an entry of forging records cut in half (a torn write)", forging.substr(0, forging.size() / 2), 0, 0,
       forging.size() / 2, true},
      {"an entry of forging records, damaged, before a whole entry", flipped + small, 1, 1, forging.size(),
       false},
      {"damaged headers claiming the rest of the file", claims, 2000, 2000, 2000 * 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome damaged = Replay(c.bytes);
    EXPECT_EQ(damaged.payloads.size(), c.entries);
    if (c.entries > 0) {
      EXPECT_EQ(damaged.payloads.back(), small.substr(12));
    }
    EXPECT_EQ(damaged.report.damagedStretches, c.stretches);
    EXPECT_EQ(damaged.report.bytesDiscarded, c.discarded);
    EXPECT_EQ(damaged.report.tornTail, c.torn);
    // Progress is reported for every block scanned and every entry, so that a long
    // replay can keep the watchdog fed.
    EXPECT_GE(damaged.progressCalls, c.bytes.size() / (64 * 1024) + c.entries);

    const std::string plainBytes = EntryOf(Payload(PlainRecords((c.bytes.size() - 12) / 13)));
    const Outcome plain = Replay(plainBytes);
    ASSERT_EQ(plain.payloads.size(), 1u);
    EXPECT_LE(damaged.bytesRead, 4 * plain.bytesRead)
        << damaged.bytesRead << " bytes read for a damaged file of " << c.bytes.size() << ", "
        << plain.bytesRead << " for a plain one";
    // Time only as a generous bound: a small factor of the plain replay, with room
    // for a loaded machine.
    EXPECT_LT(damaged.seconds, 20 * plain.seconds + 2.0)
        << damaged.seconds << " s against " << plain.seconds << " s";
  }
}

// Random files made of whole entries, entries nested in others' payloads, garbage
// holding magics and plausible lengths, flipped bytes and cut ends: the replay hands
// back exactly what the plain rule finds.
TEST(JournalResyncTest, FindsWhatACheckOfEveryOffsetFinds) {
  std::mt19937 rng(20261214);
  auto below = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto records = [&](size_t count) {
    std::vector<TAPBInfoItem> r;
    for (size_t i = 0; i < count; ++i) {
      // Half of them forge a header claiming a few records.
      const uint64_t low = below(2) == 0 ? 0x4A425041u : rng();
      r.push_back(R(static_cast<int64_t>(uint64_t{13} * (1 + below(6)) << 32 | low),
                    static_cast<int32_t>(rng()), static_cast<uint8_t>(rng())));
    }
    return r;
  };
  int skipped = 0;  // rounds with whole entries found after damage
  int torn = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string f;
    const uint32_t pieces = 1 + below(8);
    for (uint32_t p = 0; p < pieces; ++p) {
      switch (below(4)) {
        case 0:
        case 1:
          f += EntryOf(Payload(records(1 + below(5))));
          break;
        case 2: {  // an entry whose payload holds a whole entry (and one byte to fill 13s)
          const std::string inner = EntryOf(Payload(records(1 + below(3))));
          f += EntryOf(inner + static_cast<char>(rng()));
          break;
        }
        default: {  // garbage, sometimes a header claiming a few records
          const uint32_t n = below(30);
          for (uint32_t i = 0; i < n; ++i) f += static_cast<char>(rng());
          if (below(2) == 0) {
            f += "APBJ";
            PutLe32(f, 13 * (1 + below(6)));
            PutLe32(f, rng());
          }
          break;
        }
      }
    }
    for (uint32_t flips = below(4); flips > 0 && !f.empty(); --flips) {
      const size_t at = below(static_cast<uint32_t>(f.size()));
      f[at] = static_cast<char>(f[at] ^ (1 << below(8)));
    }
    if (below(3) == 0 && !f.empty()) f.resize(below(static_cast<uint32_t>(f.size())));
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(f.size()) + " bytes");
    const Outcome got = Replay(f);
    ExpectAsModel(f, got);
    if (::testing::Test::HasFailure()) break;
    if (got.report.damagedStretches > 0) ++skipped;
    if (got.report.tornTail) ++torn;
  }
  // The rounds reach both ways out of damage, often.
  EXPECT_GT(skipped, 300);
  EXPECT_GT(torn, 300);
}

}  // namespace
