#include "apb/Journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "FaultFileSystem.h"
#include "FirstLayoutJournal.h"
#include "RecordMaker.h"
#include "apb/Crc32c.h"
#include "apb/StateFile.h"
#include "platform/Clock.h"

namespace {

using apb::Journal;
using apb::JournalPolicy;
using apb::JournalReplay;
using apb::TAPBInfoItem;
using testing_support::FaultFileSystem;
using Op = FaultFileSystem::Op;
using Crash = FaultFileSystem::Crash;

constexpr const char* kDir = "/srv";
constexpr const char* kPath = "/srv/Torvane.jnl";

using apb_test::R;

struct Rec {
  int64_t key;
  int32_t stamp;
  int mark;
  bool operator==(const Rec&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << "{" << r.key << "," << r.stamp << "," << r.mark << "}";
}

using Entry = std::vector<Rec>;

std::vector<TAPBInfoItem> Items(const Entry& entry) {
  std::vector<TAPBInfoItem> items;
  for (const Rec& r : entry) items.push_back(R(r.key, r.stamp, static_cast<uint8_t>(r.mark)));
  return items;
}

size_t EntryBytes(const Entry& entry) {
  return apb::kJournalEntryHeaderBytes + entry.size() * apb::kStateRecordBytes;
}

constexpr size_t kStart = apb::kJournalDataStart;

std::string Le(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// A header slot naming `generation` and where its entries start, byte by byte.
std::string Slot(uint64_t generation, uint64_t start = apb::kJournalDataStart) {
  const std::string fields = "APBH" + Le(2, 4) + Le(generation, 8) + Le(start, 8);
  return fields + Le(apb::Crc32c(fields.data(), fields.size()), 4);
}

size_t PlainEntryBytes(const Entry& entry) { return apb_test::FirstLayoutEntryBytes(entry.size()); }
std::string PlainFile(const std::vector<Entry>& entries) {
  std::vector<std::vector<TAPBInfoItem>> items;
  for (const Entry& e : entries) items.push_back(Items(e));
  return apb_test::FirstLayoutJournal(items);
}

// Opens and replays the journal at kPath; the entries handed back.
std::vector<Entry> ReplayAll(FaultFileSystem& fs, JournalReplay& report,
                             JournalPolicy policy = JournalPolicy::Sync) {
  Journal journal(kPath, policy, fs);
  std::string error;
  EXPECT_TRUE(journal.Open(error)) << error;
  std::vector<Entry> entries;
  EXPECT_TRUE(journal.Replay(
      [&entries](const std::vector<TAPBInfoItem>& records) {
        Entry e;
        for (const auto& r : records) e.push_back({r.Key, r.Stamp, r.Mark});
        entries.push_back(e);
      },
      report, error))
      << error;
  return entries;
}

const std::vector<Entry> kEntries = {
    {{5, 1, 1}, {-7, -3, 2}, {INT64_MIN, INT32_MIN, 255}},
    {{5, 2, 9}},
    {{INT64_MAX, INT32_MAX, 0}, {42, 100, 7}, {5, 3, 1}, {6, 4, 4}},
};

// After a crash has left `replayed` in the journal: a server that starts on it, replays
// and appends one more entry, then loses power, leaves `replayed` and that entry.
void ExpectTheNextAppendKept(FaultFileSystem& disk, const std::vector<Entry>& replayed) {
  JournalReplay report;
  {
    Journal journal(kPath, JournalPolicy::Sync, disk);
    std::string error;
    ASSERT_TRUE(journal.Open(error)) << error;
    ASSERT_TRUE(journal.Replay([](const auto&) {}, report, error)) << error;
    ASSERT_TRUE(journal.Append(Items(kEntries[1]), error)) << error;
  }
  disk.CrashNow(Crash::PowerCut);
  std::vector<Entry> expected = replayed;
  expected.push_back(kEntries[1]);
  EXPECT_EQ(ReplayAll(disk, report), expected);
}

class JournalTest : public ::testing::Test {
 protected:
  FaultFileSystem fs;
  void SetUp() override { fs.MakeDirectory(kDir); }

  // Writes the entries through a fresh journal and leaves the file synced.
  void WriteEntries(const std::vector<Entry>& entries) {
    Journal journal(kPath, JournalPolicy::Sync, fs);
    std::string error;
    ASSERT_TRUE(journal.Open(error)) << error;
    JournalReplay report;
    ASSERT_TRUE(journal.Replay([](const auto&) {}, report, error)) << error;
    for (const Entry& e : entries) ASSERT_TRUE(journal.Append(Items(e), error)) << error;
  }
};

TEST(JournalPathTest, BesideTheStateFile) {
  EXPECT_EQ(apb::JournalPathBeside("/opt/apb/Torvane.dat"), "/opt/apb/Torvane.jnl");
  EXPECT_EQ(apb::JournalPathBeside("/Torvane.dat"), "/Torvane.jnl");
  EXPECT_EQ(apb::JournalPathBeside("Torvane.dat"), "Torvane.jnl");
#ifdef _WIN32
  // The state folder beside the executable is a drive path with backslashes.
  EXPECT_EQ(apb::JournalPathBeside("C:\\Program Files\\APB\\Torvane.dat"),
            "C:\\Program Files\\APB\\Torvane.jnl");
#endif
}

TEST_F(JournalTest, EntriesComeBackInOrderWithTheirExactLayout) {
  WriteEntries(kEntries);
  const std::string bytes = fs.Contents(kPath);
  size_t total = 0;
  for (const Entry& e : kEntries) total += EntryBytes(e);
  ASSERT_EQ(bytes.size(), apb::kJournalInitialBytes) << "the length laid out at the start, not the entries'";
  for (const uint64_t at : apb::kJournalSlotOffsets)
    EXPECT_EQ(bytes.substr(at, apb::kJournalSlotBytes), Slot(1)) << at;
  // The second entry byte by byte: magic, length, generation, checksum of length,
  // generation and payload, record.
  const std::string second = bytes.substr(kStart + EntryBytes(kEntries[0]), EntryBytes(kEntries[1]));
  uint8_t record[13];
  apb::EncodeStateRecord(R(5, 2, 9), record);
  const std::string covered = Le(13, 4) + Le(1, 8);
  const std::string payload(reinterpret_cast<const char*>(record), 13);
  const uint32_t crc = apb::Crc32c(payload.data(), 13, apb::Crc32c(covered.data(), covered.size()));
  EXPECT_EQ(second, "APBE" + covered + Le(crc, 4) + payload);
  EXPECT_EQ(bytes.find_first_not_of('\0', kStart + total), std::string::npos) << "zeros after the entries";

  fs.CrashNow(Crash::PowerCut);
  JournalReplay report;
  EXPECT_EQ(ReplayAll(fs, report), kEntries);
  EXPECT_EQ(report.entries, 3u);
  EXPECT_EQ(report.records, 8u);
  EXPECT_EQ(report.bytesDiscarded, 0u);
  EXPECT_FALSE(report.tornTail);
  EXPECT_EQ(report.damagedStretches, 0u);
  EXPECT_EQ(apb::DescribeReplay(report), "journal replayed: 3 entries, 8 records, 0 bytes discarded");
}

// What each policy writes and flushes, and what a crash of the process or a power
// cut then leaves.
TEST_F(JournalTest, PolicyDecidesWhatACrashLeaves) {
  struct Case {
    JournalPolicy policy;
    const char* trace;  // of one append
    size_t entriesAfterProcessCrash;
    size_t entriesAfterPowerCut;
  };
  const std::vector<Case> cases = {
      {JournalPolicy::Sync, "write /srv/Torvane.jnl|fdatasync /srv/Torvane.jnl|", 2, 2},
      {JournalPolicy::Write, "write /srv/Torvane.jnl|", 2, 0},
      {JournalPolicy::Off, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(apb::JournalPolicyName(c.policy));
    for (const Crash crash : {Crash::Process, Crash::PowerCut}) {
      FaultFileSystem disk;
      disk.MakeDirectory(kDir);
      {
        Journal journal(kPath, c.policy, disk);
        std::string error;
        ASSERT_TRUE(journal.Open(error)) << error;
        EXPECT_EQ(disk.Exists(kPath), c.policy != JournalPolicy::Off) << "off creates no journal";
        disk.ClearTrace();
        ASSERT_TRUE(journal.Append(Items(kEntries[0]), error)) << error;
        std::string trace;
        for (const auto& step : disk.Trace()) trace += step + "|";
        EXPECT_EQ(trace, c.trace);
        ASSERT_TRUE(journal.Append(Items(kEntries[1]), error)) << error;
        EXPECT_TRUE(journal.Append({}, error)) << "no records: nothing to do";
      }
      disk.CrashNow(crash);
      JournalReplay report;
      Journal journal(kPath, c.policy, disk);
      std::string error;
      ASSERT_TRUE(journal.Open(error)) << error;
      size_t entries = 0;
      ASSERT_TRUE(journal.Replay([&entries](const auto&) { ++entries; }, report, error)) << error;
      EXPECT_EQ(entries, crash == Crash::Process ? c.entriesAfterProcessCrash : c.entriesAfterPowerCut);
    }
  }
}

// Off writes nothing and creates no file, but a journal left by an earlier run under
// another policy still holds answered records: it is replayed and emptied.
TEST_F(JournalTest, OffStillReplaysAndEmptiesALeftOverJournal) {
  {
    Journal journal(kPath, JournalPolicy::Off, fs);
    std::string error;
    ASSERT_TRUE(journal.Open(error)) << error;
    JournalReplay report;
    size_t entries = 0;
    ASSERT_TRUE(journal.Replay([&entries](const auto&) { ++entries; }, report, error)) << error;
    EXPECT_EQ(entries, 0u);
    EXPECT_TRUE(journal.Append(Items(kEntries[0]), error)) << error;
    EXPECT_TRUE(journal.Empty(error)) << error;
    EXPECT_FALSE(fs.Exists(kPath));
  }
  WriteEntries(kEntries);
  const std::string written = fs.Contents(kPath);
  Journal journal(kPath, JournalPolicy::Off, fs);
  std::string error;
  ASSERT_TRUE(journal.Open(error)) << error;
  JournalReplay report;
  size_t entries = 0;
  ASSERT_TRUE(journal.Replay([&entries](const auto&) { ++entries; }, report, error)) << error;
  EXPECT_EQ(entries, kEntries.size());
  ASSERT_TRUE(journal.Append(Items(kEntries[0]), error)) << error;
  EXPECT_EQ(fs.Contents(kPath), written) << "off appends nothing";
  ASSERT_TRUE(journal.Empty(error)) << error;
  EXPECT_EQ(fs.Contents(kPath), "");
}

// A power cut in the middle of an append leaves any prefix of it: every one ends the
// replay at the last whole entry, is cut off (the first layout) or zeroed (the
// current one, whose length stays), and later appends replay cleanly. In the current
// layout a prefix counts as a torn end once its header names the live generation;
// shorter ones look like the zeros after the entries, and nothing of them replays.
TEST_F(JournalTest, TornTailAtEveryByteEndsTheReplayAtTheLastWholeEntry) {
  const Entry& last = kEntries[2];
  for (const bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "first layout" : "current layout");
    const size_t lastBytes = plain ? PlainEntryBytes(last) : EntryBytes(last);
    const size_t wholeBytes = plain ? PlainEntryBytes(kEntries[0]) + PlainEntryBytes(kEntries[1])
                                    : kStart + EntryBytes(kEntries[0]) + EntryBytes(kEntries[1]);
    for (size_t torn = 0; torn < lastBytes; ++torn) {
      SCOPED_TRACE("torn after " + std::to_string(torn) + " bytes");
      FaultFileSystem disk;
      disk.MakeDirectory(kDir);
      std::string file = PlainFile(kEntries);
      if (!plain) {
        {
          Journal journal(kPath, JournalPolicy::Write, disk);  // no flush: the last write is pending
          std::string error;
          ASSERT_TRUE(journal.Open(error)) << error;
          for (const Entry& e : kEntries) ASSERT_TRUE(journal.Append(Items(e), error)) << error;
        }
        disk.CrashNow(Crash::Process);  // everything written reaches the disk ...
        file = disk.Contents(kPath);
      }
      // ... but the last write only in part (over the zeros the file was laid out with)
      std::string cut = file.substr(0, wholeBytes + torn);
      cut.resize(plain ? cut.size() : file.size(), '\0');
      disk.SetContents(kPath, cut);
      JournalReplay report;
      EXPECT_EQ(ReplayAll(disk, report), (std::vector<Entry>{kEntries[0], kEntries[1]}));
      // (Generation 1 is whole from its first byte on: its other bytes are zeros, as
      // the room after the entries is.)
      const bool tornEnd = plain ? torn > 0 : torn >= 9;
      EXPECT_EQ(report.tornTail, tornEnd);
      EXPECT_EQ(report.bytesDiscarded, plain ? torn : tornEnd ? lastBytes : 0);
      EXPECT_EQ(report.damagedStretches, 0u);
      EXPECT_TRUE(report.corruptCopy.empty());
      if (plain) {
        EXPECT_EQ(disk.Contents(kPath).size(), wholeBytes) << "the torn end is cut off";
      } else if (tornEnd) {
        EXPECT_EQ(disk.Contents(kPath).substr(wholeBytes, apb::kJournalEntryHeaderBytes),
                  std::string(apb::kJournalEntryHeaderBytes, '\0'))
            << "the torn entry's header is zeroed";
        EXPECT_EQ(disk.Contents(kPath).size(), file.size()) << "the length stays";
      }
      // Appends after the cut follow the last whole entry.
      {
        Journal journal(kPath, JournalPolicy::Sync, disk);
        std::string error;
        ASSERT_TRUE(journal.Open(error)) << error;
        JournalReplay again;
        ASSERT_TRUE(journal.Replay([](const auto&) {}, again, error)) << error;
        ASSERT_TRUE(journal.Append(Items(last), error)) << error;
      }
      JournalReplay after;
      EXPECT_EQ(ReplayAll(disk, after), kEntries);
      EXPECT_EQ(after.bytesDiscarded, 0u);
    }
  }
}

// The simulated power cut with a torn last write, as the durability tests use it.
TEST_F(JournalTest, PowerCutTearsOnlyTheUnsyncedWrite) {
  WriteEntries({kEntries[0]});
  {
    Journal journal(kPath, JournalPolicy::Write, fs);
    std::string error;
    ASSERT_TRUE(journal.Open(error)) << error;
    JournalReplay report;
    ASSERT_TRUE(journal.Replay([](const auto&) {}, report, error)) << error;
    ASSERT_TRUE(journal.Append(Items(kEntries[1]), error)) << error;
  }
  fs.CrashNow(Crash::PowerCut, 20);  // the header, none of the payload
  const std::string bytes = fs.Contents(kPath);
  EXPECT_EQ(bytes.size(), apb::kJournalInitialBytes);
  EXPECT_EQ(bytes.compare(kStart + EntryBytes(kEntries[0]), 4, "APBE"), 0);
  EXPECT_EQ(bytes.find_first_not_of('\0', kStart + EntryBytes(kEntries[0]) + 20), std::string::npos);
  JournalReplay report;
  EXPECT_EQ(ReplayAll(fs, report), (std::vector<Entry>{kEntries[0]}));
  EXPECT_EQ(report.bytesDiscarded, EntryBytes(kEntries[1])) << "what the torn header claimed";
  EXPECT_TRUE(report.tornTail);
}

// A damaged entry with a whole entry after it is not a torn append: the file is
// copied aside as found, the damaged bytes are skipped and the entries after them
// are replayed. Damage in the last entry is a torn end: no copy.
TEST_F(JournalTest, DamagedMiddleEntryIsCopiedAsideAndSkipped) {
  platform::ManualClockSource clock({2026, 12, 14, 17, 30, 5});
  platform::ScopedClockSource useClock(clock);
  const size_t first = kStart + EntryBytes(kEntries[0]);
  const size_t second = EntryBytes(kEntries[1]);
  enum Where { Middle, End, Head };
  struct Case {
    const char* name;
    size_t offset;  // of the byte flipped
    Where where;
  };
  const std::vector<Case> cases = {
      {"magic of the second entry", first + 0, Middle},
      {"length of the second entry", first + 4, Middle},
      {"generation of the second entry", first + 9, Middle},
      {"checksum of the second entry", first + 17, Middle},
      {"record of the second entry", first + 20 + 3, Middle},
      {"first byte of the first entry", kStart, Middle},
      {"record of the last entry", first + second + 20 + 20, End},
      {"checksum of the last entry", first + second + 17, End},
      // A damaged slot leaves its twin, which names the same generation.
      {"first slot", 9, Head},
      {"second slot", 512 + 20, Head},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem disk;
    disk.MakeDirectory(kDir);
    {
      Journal journal(kPath, JournalPolicy::Sync, disk);
      std::string error;
      ASSERT_TRUE(journal.Open(error)) << error;
      for (const Entry& e : kEntries) ASSERT_TRUE(journal.Append(Items(e), error)) << error;
    }
    std::string damaged = disk.Contents(kPath);
    damaged[c.offset] = static_cast<char>(damaged[c.offset] ^ 0x40);
    disk.SetContents(kPath, damaged);
    JournalReplay report;
    const std::vector<Entry> entries = ReplayAll(disk, report);
    const std::string copy = std::string(kPath) + ".corrupt-20261214-173005";
    if (c.where == Head) {
      EXPECT_EQ(entries, kEntries);
      EXPECT_EQ(report.bytesDiscarded, 0u);
      EXPECT_FALSE(disk.Exists(copy));
    } else if (c.where == Middle) {
      const bool firstDamaged = c.offset < first;
      const size_t skipped = firstDamaged ? first - kStart : second;
      const std::vector<Entry> expected = {kEntries[firstDamaged ? 1 : 0], kEntries[2]};
      EXPECT_EQ(entries, expected);
      EXPECT_EQ(report.damagedStretches, 1u);
      EXPECT_FALSE(report.tornTail);
      EXPECT_EQ(report.bytesDiscarded, skipped);
      EXPECT_EQ(report.corruptCopy, copy);
      EXPECT_EQ(disk.Contents(copy), damaged) << "the copy holds the file as found";
      EXPECT_EQ(disk.Contents(kPath), damaged) << "the journal itself is not rewritten";
      EXPECT_NE(apb::DescribeReplay(report).find("kept in " + copy), std::string::npos)
          << apb::DescribeReplay(report);
      // A second replay of the same file keeps a second copy beside the first.
      JournalReplay again;
      ReplayAll(disk, again);
      EXPECT_EQ(again.corruptCopy, copy + "-2");
    } else {
      EXPECT_EQ(entries, (std::vector<Entry>{kEntries[0], kEntries[1]}));
      EXPECT_TRUE(report.tornTail);
      EXPECT_EQ(report.damagedStretches, 0u);
      EXPECT_EQ(report.bytesDiscarded, EntryBytes(kEntries[2]));
      EXPECT_FALSE(disk.Exists(copy));
    }
  }
}

// The length field is checked before anything is allocated for the entry: a length
// beyond the bound is damage even when the file is that long and the checksum fits.
TEST_F(JournalTest, LengthBeyondTheBoundIsDamage) {
  const uint64_t over = (apb::kJournalMaxEntryRecords + 1) * apb::kStateRecordBytes;
  std::string payload(over, '\x01');
  std::string header = "APBJ";
  for (int i = 0; i < 4; ++i) header += static_cast<char>((over >> (8 * i)) & 0xFF);
  const uint32_t crc = apb::Crc32c(payload.data(), payload.size(), apb::Crc32c(header.data() + 4, 4));
  for (int i = 0; i < 4; ++i) header += static_cast<char>((crc >> (8 * i)) & 0xFF);
  fs.SetContents(kPath, header + payload);
  JournalReplay report;
  EXPECT_TRUE(ReplayAll(fs, report).empty());
  EXPECT_TRUE(report.tornTail);
  EXPECT_EQ(report.bytesDiscarded, header.size() + payload.size());
  // A length far beyond the file: no allocation, a torn end.
  fs.SetContents(kPath, std::string("APBJ\xF3\xFF\xFF\xFF\0\0\0\0", 12) + std::string(13, '\0'));
  EXPECT_TRUE(ReplayAll(fs, report).empty());
  EXPECT_EQ(report.bytesDiscarded, 25u);
}

// One append call of more records than an entry holds: several entries, in order,
// with one write and one flush.
TEST_F(JournalTest, AppendBeyondOneEntryWritesSeveralInOrder) {
  std::vector<TAPBInfoItem> many;
  for (size_t i = 0; i < apb::kJournalMaxEntryRecords + 3; ++i)
    many.push_back(R(static_cast<int64_t>(i), 1, 2));
  {
    Journal journal(kPath, JournalPolicy::Sync, fs);
    std::string error;
    ASSERT_TRUE(journal.Open(error)) << error;
    fs.ClearTrace();
    ASSERT_TRUE(journal.Append(many, error)) << error;
    // Room first (zeros, in whole MiB), then the entries in one write and one flush.
    const std::vector<std::string>& trace = fs.Trace();
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(trace.end() - 2, trace.end()),
              (std::vector<std::string>{"write /srv/Torvane.jnl", "fdatasync /srv/Torvane.jnl"}));
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "fdatasync /srv/Torvane.jnl"), 1);
    EXPECT_GE(journal.FileBytes(), kStart + journal.Size());
    EXPECT_EQ(journal.FileBytes() % (1u << 20), 0u);
    EXPECT_EQ(fs.Contents(kPath).size(), journal.FileBytes());
  }
  Journal journal(kPath, JournalPolicy::Sync, fs);
  std::string error;
  ASSERT_TRUE(journal.Open(error)) << error;
  JournalReplay report;
  std::vector<size_t> sizes;
  int64_t expectKey = 0;
  bool inOrder = true;
  ASSERT_TRUE(journal.Replay(
      [&](const std::vector<TAPBInfoItem>& records) {
        sizes.push_back(records.size());
        for (const auto& r : records) inOrder = inOrder && r.Key == expectKey++;
      },
      report, error));
  EXPECT_EQ(sizes, (std::vector<size_t>{apb::kJournalMaxEntryRecords, 3}));
  EXPECT_TRUE(inOrder);
}

// A failed append (disk full, I/O error, at the write or the flush) says so and
// leaves nothing of itself in the file: the replay sees the entries before and after
// it, and no damage.
TEST_F(JournalTest, FailedAppendIsReportedAndLeavesNothingHalfWritten) {
  struct Case {
    const char* name;
    Op op;
    int err;
    size_t partial;
    bool cutFails;  // cutting the file back fails too (once)
  };
  const std::vector<Case> cases = {
      {"disk full at the write", Op::Write, ENOSPC, 0, false},
      {"I/O error at the write", Op::Write, EIO, 0, false},
      {"disk full after a short write", Op::Write, ENOSPC, 7, false},
      {"I/O error at the flush", Op::Fdatasync, EIO, 0, false},
      {"disk full at the flush", Op::Fdatasync, ENOSPC, 0, false},
      {"short write, and the cut fails once", Op::Write, ENOSPC, 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem disk;
    disk.MakeDirectory(kDir);
    {
      Journal journal(kPath, JournalPolicy::Sync, disk);
      std::string error;
      ASSERT_TRUE(journal.Open(error)) << error;
      ASSERT_TRUE(journal.Append(Items(kEntries[0]), error)) << error;
      const uint64_t before = journal.Size();
      disk.FailCall(c.op, 1, c.err, c.partial);
      if (c.cutFails) disk.FailCall(Op::Write, 2, EIO);  // the zeroing after the short write
      EXPECT_FALSE(journal.Append(Items(kEntries[1]), error));
      EXPECT_NE(error.find(std::strerror(c.err)), std::string::npos) << error;
      EXPECT_NE(error.find(kPath), std::string::npos) << error;
      EXPECT_EQ(journal.Size(), before);
      if (!c.cutFails) {
        EXPECT_EQ(disk.Contents(kPath).substr(kStart + before, EntryBytes(kEntries[1])),
                  std::string(EntryBytes(kEntries[1]), '\0'))
            << "zeroed at once";
      } else {
        EXPECT_NE(error.find("cut back"), std::string::npos) << error;
      }
      ASSERT_TRUE(journal.Append(Items(kEntries[2]), error)) << error;
    }
    disk.CrashNow(Crash::PowerCut);
    JournalReplay report;
    EXPECT_EQ(ReplayAll(disk, report), (std::vector<Entry>{kEntries[0], kEntries[2]}));
    EXPECT_EQ(report.bytesDiscarded, 0u);
  }
}

// Emptying writes the next generation into the two slots, one after the other, each
// flushed; the length stays. The entries of the earlier generation are still in the
// file beyond the new ones, and never replay.
TEST_F(JournalTest, EmptyWritesTheNextGenerationAndFlushesIt) {
  WriteEntries(kEntries);
  {
    Journal journal(kPath, JournalPolicy::Sync, fs);
    std::string error;
    ASSERT_TRUE(journal.Open(error)) << error;
    JournalReplay report;
    ASSERT_TRUE(journal.Replay([](const auto&) {}, report, error)) << error;
    fs.ClearTrace();
    ASSERT_TRUE(journal.Empty(error)) << error;
    EXPECT_EQ(fs.Trace(), (std::vector<std::string>{"write /srv/Torvane.jnl", "fdatasync /srv/Torvane.jnl",
                                                    "write /srv/Torvane.jnl", "fdatasync /srv/Torvane.jnl"}));
    EXPECT_EQ(journal.Size(), 0u);
    EXPECT_EQ(journal.Generation(), 2u);
    EXPECT_EQ(fs.Contents(kPath).size(), apb::kJournalInitialBytes);
    ASSERT_TRUE(journal.Append(Items(kEntries[1]), error)) << error;
  }
  fs.CrashNow(Crash::PowerCut);
  const std::string bytes = fs.Contents(kPath);
  for (const uint64_t at : apb::kJournalSlotOffsets)
    EXPECT_EQ(bytes.substr(at, apb::kJournalSlotBytes), Slot(2)) << at;
  EXPECT_NE(bytes.find_first_not_of('\0', kStart + EntryBytes(kEntries[1])), std::string::npos)
      << "the earlier entries are still there";
  JournalReplay report;
  EXPECT_EQ(ReplayAll(fs, report), (std::vector<Entry>{kEntries[1]}));
  EXPECT_EQ(report.bytesDiscarded, 0u);
  EXPECT_FALSE(report.tornTail);
}

// The journal is emptied only after a save that is known to be on the disk.
TEST_F(JournalTest, EmptiedOnlyAfterADurableSave) {
  struct Case {
    const char* name;
    bool directorySyncFails;
    bool emptied;
  };
  const std::vector<Case> cases = {
      {"durable save", false, true},
      {"directory not flushed", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem disk;
    disk.MakeDirectory(kDir);
    Journal journal(kPath, JournalPolicy::Sync, disk);
    std::string error;
    ASSERT_TRUE(journal.Open(error)) << error;
    ASSERT_TRUE(journal.Append(Items(kEntries[0]), error)) << error;
    apb::StateFileWriter save("/srv/Torvane.dat", &disk);
    ASSERT_TRUE(save.Open(error)) << error;
    ASSERT_TRUE(save.Append(std::string(13, 'x'), error)) << error;
    if (c.directorySyncFails)
      disk.FailCall(Op::Fsync, 2, EIO);  // the file's flush passes, the directory's fails
    ASSERT_TRUE(save.Commit(error)) << error;
    EXPECT_EQ(save.Durable(), !c.directorySyncFails) << save.Warning();
    error.clear();
    EXPECT_EQ(apb::EmptyAfterSave(journal, save, error), c.emptied) << error;
    JournalReplay report;
    Journal reader(kPath, JournalPolicy::Sync, disk);
    ASSERT_TRUE(reader.OpenForReading(error)) << error;
    size_t entries = 0;
    ASSERT_TRUE(reader.Replay([&entries](const auto&) { ++entries; }, report, error)) << error;
    EXPECT_EQ(entries, c.emptied ? 0u : 1u);
    if (!c.emptied) {
      EXPECT_NE(error.find("kept"), std::string::npos) << error;
    }
  }
  // A writer that never committed is not durable either.
  apb::StateFileWriter uncommitted("/srv/Torvane.dat", &fs);
  EXPECT_FALSE(uncommitted.Durable());
}

// A journal of the first layout (left by the server before an upgrade) is replayed,
// takes appends in its own layout until the next emptying, and is then laid out anew;
// nothing of it comes back after that.
TEST_F(JournalTest, FirstLayoutIsReadOnceThenLaidOutAnew) {
  const std::string old = PlainFile({kEntries[0], kEntries[1]});
  fs.SetContents(kPath, old);
  {
    JournalReplay report;
    EXPECT_EQ(ReplayAll(fs, report), (std::vector<Entry>{kEntries[0], kEntries[1]}));
    EXPECT_EQ(report.bytesDiscarded, 0u);
    EXPECT_EQ(fs.Contents(kPath), old) << "reading changes nothing";
  }
  {
    Journal journal(kPath, JournalPolicy::Sync, fs);
    std::string error;
    ASSERT_TRUE(journal.Open(error)) << error;
    EXPECT_EQ(journal.Generation(), 0u);
    JournalReplay report;
    ASSERT_TRUE(journal.Replay([](const auto&) {}, report, error)) << error;
    EXPECT_EQ(journal.Size(), old.size());
    // The state file's save failed: the old entries stay, and a turn goes after them.
    ASSERT_TRUE(journal.Append(Items(kEntries[2]), error)) << error;
  }
  fs.CrashNow(Crash::PowerCut);
  EXPECT_EQ(fs.Contents(kPath), PlainFile(kEntries));
  Journal journal(kPath, JournalPolicy::Sync, fs);
  std::string error;
  ASSERT_TRUE(journal.Open(error)) << error;
  JournalReplay report;
  size_t entries = 0;
  ASSERT_TRUE(journal.Replay([&entries](const auto&) { ++entries; }, report, error)) << error;
  EXPECT_EQ(entries, 3u);
  ASSERT_TRUE(journal.Empty(error)) << error;  // after a durable save
  EXPECT_EQ(journal.Generation(), 1u);
  const std::string bytes = fs.Contents(kPath);
  ASSERT_EQ(bytes.size(), apb::kJournalInitialBytes);
  for (const uint64_t at : apb::kJournalSlotOffsets)
    EXPECT_EQ(bytes.substr(at, apb::kJournalSlotBytes), Slot(1)) << at;
  EXPECT_EQ(bytes.find_first_not_of('\0', 512 + apb::kJournalSlotBytes), std::string::npos)
      << "no byte of the old file left";
  ASSERT_TRUE(journal.Append(Items(kEntries[1]), error)) << error;
  fs.CrashNow(Crash::PowerCut);
  EXPECT_EQ(ReplayAll(fs, report), (std::vector<Entry>{kEntries[1]}));
}

// After an emptying the earlier generation's entries are still in the file, some
// exactly where the next live entry would begin, some behind damage: none replays,
// whether the replay reads on entry by entry or scans past damage.
TEST_F(JournalTest, StaleEntriesOfAnEarlierGenerationNeverReplay) {
  // A first generation of entries of kEntries[0]'s size, so that each new entry of
  // that size ends exactly where a stale one begins.
  const std::vector<Entry> stale(6, Entry{{77, 7, 7}, {78, 8, 8}, {79, 9, 9}});
  const Entry live = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
  for (const bool damageFirstLive : {false, true}) {
    SCOPED_TRACE(damageFirstLive ? "the first live entry damaged" : "whole live entries");
    FaultFileSystem disk;
    disk.MakeDirectory(kDir);
    {
      Journal journal(kPath, JournalPolicy::Sync, disk);
      std::string error;
      ASSERT_TRUE(journal.Open(error)) << error;
      for (const Entry& e : stale) ASSERT_TRUE(journal.Append(Items(e), error)) << error;
      ASSERT_TRUE(journal.Empty(error)) << error;
      ASSERT_TRUE(journal.Append(Items(live), error)) << error;
      ASSERT_TRUE(journal.Append(Items(live), error)) << error;
    }
    disk.CrashNow(Crash::PowerCut);
    if (damageFirstLive) {
      std::string bytes = disk.Contents(kPath);
      bytes[kStart + 25] = static_cast<char>(bytes[kStart + 25] ^ 1);
      disk.SetContents(kPath, bytes);
    }
    JournalReplay report;
    const std::vector<Entry> entries = ReplayAll(disk, report);
    EXPECT_EQ(entries, (std::vector<Entry>(damageFirstLive ? 1 : 2, live)));
    EXPECT_FALSE(report.tornTail);
    EXPECT_EQ(report.damagedStretches, damageFirstLive ? 1u : 0u);
    EXPECT_EQ(report.bytesDiscarded, damageFirstLive ? EntryBytes(live) : 0u);
  }
}

// A torn or failed emptying: whichever slot write the crash interrupts, the replay
// finds one generation in force, the earlier one (its entries, which the durable
// state file holds) or the new one (nothing), and the next append is replayed.
TEST_F(JournalTest, CrashInTheMiddleOfAnEmptyingLeavesOneGenerationInForce) {
  for (size_t tornBytes = 0; tornBytes <= apb::kJournalSlotBytes; ++tornBytes) {
    for (const int slotWrite : {1, 2}) {
      SCOPED_TRACE("slot write " + std::to_string(slotWrite) + " torn after " + std::to_string(tornBytes));
      FaultFileSystem disk;
      disk.MakeDirectory(kDir);
      {
        Journal journal(kPath, JournalPolicy::Sync, disk);
        std::string error;
        ASSERT_TRUE(journal.Open(error)) << error;
        ASSERT_TRUE(journal.Append(Items(kEntries[0]), error)) << error;
        if (slotWrite == 2) {
          disk.FailCall(Op::Fdatasync, 2, EIO);  // the flush after the second slot
        } else {
          disk.FailCall(Op::Fdatasync, 1, EIO);  // the flush after the first slot
        }
        EXPECT_FALSE(journal.Empty(error));
      }
      disk.CrashNow(Crash::PowerCut, tornBytes);
      JournalReplay report;
      const std::vector<Entry> after = ReplayAll(disk, report);
      EXPECT_TRUE(after.empty() || after == std::vector<Entry>{kEntries[0]}) << after.size();
      EXPECT_EQ(report.bytesDiscarded, 0u);
      ExpectTheNextAppendKept(disk, after);
    }
  }
}

// A failed emptying leaves the journal in the new generation: the next append writes
// the slots again before its entry, so the entry is never behind a header that names
// another generation.
TEST_F(JournalTest, AppendAfterAFailedEmptyingWritesTheHeaderAgain) {
  Journal journal(kPath, JournalPolicy::Sync, fs);
  std::string error;
  ASSERT_TRUE(journal.Open(error)) << error;
  ASSERT_TRUE(journal.Append(Items(kEntries[0]), error)) << error;
  fs.FailCall(Op::Write, 1, EIO);  // the first slot's write
  EXPECT_FALSE(journal.Empty(error));
  EXPECT_NE(error.find(kPath), std::string::npos) << error;
  EXPECT_EQ(journal.Size(), 0u);
  fs.ClearTrace();
  ASSERT_TRUE(journal.Append(Items(kEntries[1]), error)) << error;
  EXPECT_EQ(fs.Trace(), (std::vector<std::string>{"write /srv/Torvane.jnl", "write /srv/Torvane.jnl",
                                                  "write /srv/Torvane.jnl", "fdatasync /srv/Torvane.jnl"}));
  fs.CrashNow(Crash::PowerCut);
  JournalReplay report;
  EXPECT_EQ(ReplayAll(fs, report), (std::vector<Entry>{kEntries[1]}));
}

// Emptying up to a mark (taken when a save's snapshot was taken) keeps the entries
// appended after it: in place under a moved start when they do not fit before the
// mark, else copied to the front under the next generation.
TEST_F(JournalTest, EmptyUpToAMarkKeepsWhatCameAfterIt) {
  const Entry big = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}, {6, 6, 6}};
  const Entry small = {{7, 7, 7}};
  struct Case {
    const char* name;
    std::vector<Entry> before;  // what the save holds
    std::vector<Entry> after;   // appended after the mark
    uint64_t generation;        // after the emptying
  };
  const std::vector<Case> cases = {
      {"what came after fits before the mark", {big, big}, {small, small}, 2},
      {"what came after does not fit before the mark", {small}, {big, big}, 1},
      {"nothing came after", {big, small}, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem disk;
    disk.MakeDirectory(kDir);
    {
      Journal journal(kPath, JournalPolicy::Sync, disk);
      std::string error;
      ASSERT_TRUE(journal.Open(error)) << error;
      for (const Entry& e : c.before) ASSERT_TRUE(journal.Append(Items(e), error)) << error;
      const uint64_t mark = journal.Mark();
      for (const Entry& e : c.after) ASSERT_TRUE(journal.Append(Items(e), error)) << error;
      ASSERT_TRUE(journal.EmptyUpTo(mark, error)) << error;
      EXPECT_EQ(journal.Generation(), c.generation);
      uint64_t kept = 0;
      for (const Entry& e : c.after) kept += EntryBytes(e);
      EXPECT_EQ(journal.Size(), kept);
      ASSERT_TRUE(journal.Append(Items(kEntries[0]), error)) << error;
    }
    disk.CrashNow(Crash::PowerCut);
    std::vector<Entry> expected = c.after;
    expected.push_back(kEntries[0]);
    JournalReplay report;
    EXPECT_EQ(ReplayAll(disk, report), expected);
    EXPECT_EQ(report.bytesDiscarded, 0u);
    // And an emptying after that drops everything.
    {
      Journal journal(kPath, JournalPolicy::Sync, disk);
      std::string error;
      ASSERT_TRUE(journal.Open(error)) << error;
      ASSERT_TRUE(journal.Replay([](const auto&) {}, report, error)) << error;
      ASSERT_TRUE(journal.EmptyUpTo(journal.Mark(), error)) << error;
    }
    EXPECT_TRUE(ReplayAll(disk, report).empty());
  }
}

// A crash (power cut, torn or not, or of the process) before any I/O step of an
// emptying up to a mark: the entries after the mark always replay, in order, after
// either all the entries before it or none; and the next append follows them.
TEST_F(JournalTest, CrashAtAnyStepOfAnEmptyingUpToAMarkKeepsWhatCameAfterIt) {
  const Entry big = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}, {6, 6, 6}};
  const std::vector<Entry> before = {big, big};
  const std::vector<Entry> after = {{{7, 7, 7}}, {{8, 8, 8}, {9, 9, 9}}};
  std::vector<Entry> all = before;
  all.insert(all.end(), after.begin(), after.end());
  struct Kind {
    const char* name;
    Crash crash;
    std::optional<size_t> torn;
  };
  const std::vector<Kind> kinds = {{"power cut", Crash::PowerCut, std::nullopt},
                                   {"power cut tearing 7 bytes", Crash::PowerCut, 7},
                                   {"power cut tearing 27 bytes", Crash::PowerCut, 27},
                                   {"process crash", Crash::Process, std::nullopt}};
  for (const Kind& kind : kinds) {
    uint64_t first = 0;
    uint64_t last = 0;
    for (uint64_t stopAt = 0; stopAt == 0 || stopAt <= last + 1; ++stopAt) {
      SCOPED_TRACE(std::string(kind.name) + ", stopped at call " + std::to_string(stopAt));
      FaultFileSystem disk;
      disk.MakeDirectory(kDir);
      {
        Journal journal(kPath, JournalPolicy::Sync, disk);
        std::string error;
        ASSERT_TRUE(journal.Open(error)) << error;
        for (const Entry& e : before) ASSERT_TRUE(journal.Append(Items(e), error)) << error;
        const uint64_t mark = journal.Mark();
        for (const Entry& e : after) ASSERT_TRUE(journal.Append(Items(e), error)) << error;
        if (stopAt == 0) {
          first = disk.Calls();
          ASSERT_TRUE(journal.EmptyUpTo(mark, error)) << error;
          last = disk.Calls();
          stopAt = first;
          continue;
        }
        disk.StopAtCall(stopAt);
        journal.EmptyUpTo(mark, error);
      }
      disk.CrashNow(kind.crash, kind.torn);
      JournalReplay report;
      const std::vector<Entry> replayed = ReplayAll(disk, report);
      EXPECT_TRUE(replayed == after || replayed == all) << replayed.size() << " entries";
      ExpectTheNextAppendKept(disk, replayed);
      if (HasFailure()) return;
    }
    EXPECT_GE(last - first, 8u) << "two header writes, the copy and two more header writes, each flushed";
  }
}

// Opening: a new file's name is made durable; a second journal on the same file is
// refused (its lock); neither replay nor append works on a journal that is not open.
TEST_F(JournalTest, OpenCreatesDurablyAndLocks) {
  Journal journal(kPath, JournalPolicy::Sync, fs);
  std::string error;
  ASSERT_TRUE(journal.Open(error)) << error;
  // The name made durable, then the head and the room for entries written and flushed.
  const std::vector<std::string>& trace = fs.Trace();
  ASSERT_GE(trace.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(trace.begin(), trace.begin() + 3),
            (std::vector<std::string>{"create /srv/Torvane.jnl", "fsync /srv", "write /srv/Torvane.jnl"}));
  EXPECT_EQ(trace.back(), "fsync /srv/Torvane.jnl");
  EXPECT_EQ(fs.Contents(kPath).size(), apb::kJournalInitialBytes);
  Journal second(kPath, JournalPolicy::Sync, fs);
  EXPECT_FALSE(second.Open(error));
  EXPECT_NE(error.find("lock"), std::string::npos) << error;
  fs.CrashNow(Crash::PowerCut);
  EXPECT_TRUE(fs.Exists(kPath)) << "the new name survived the power cut";

  Journal closed(kPath, JournalPolicy::Sync, fs);
  JournalReplay report;
  EXPECT_FALSE(closed.Replay([](const auto&) {}, report, error));
  EXPECT_FALSE(closed.Append(Items(kEntries[0]), error));
  EXPECT_FALSE(closed.Empty(error));
  Journal missingDirectory("/nowhere/Torvane.jnl", JournalPolicy::Sync, fs);
  EXPECT_FALSE(missingDirectory.Open(error));
  EXPECT_NE(error.find("/nowhere/Torvane.jnl"), std::string::npos) << error;
}

// The real file system: a FIFO in the journal's place is refused at once and left
// alone; a second journal on the same file is refused by the lock.
TEST(JournalPosixTest, NonRegularFileRefusedAndSecondWriterLockedOut) {
  char pattern[] = "/tmp/apb-journal-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string path = dir + "/Torvane.jnl";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto open = std::async(std::launch::async, [&path] {
    Journal journal(path, JournalPolicy::Sync);
    std::string error;
    const bool ok = journal.Open(error);
    return std::make_pair(ok, error);
  });
  ASSERT_EQ(open.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the open blocks on the FIFO";
  const auto [ok, error] = open.get();
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  struct stat st = {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::unlink(path.c_str()), 0);

  {
    Journal first(path, JournalPolicy::Sync);
    std::string why;
    ASSERT_TRUE(first.Open(why)) << why;
    ASSERT_TRUE(first.Append(Items(kEntries[0]), why)) << why;
    Journal second(path, JournalPolicy::Sync);
    EXPECT_FALSE(second.Open(why));
  }
  Journal reopened(path, JournalPolicy::Sync);
  std::string why;
  ASSERT_TRUE(reopened.Open(why)) << why;
  JournalReplay report;
  size_t entries = 0;
  ASSERT_TRUE(reopened.Replay([&entries](const auto&) { ++entries; }, report, why)) << why;
  EXPECT_EQ(entries, 1u);
  std::filesystem::remove_all(dir);
}

// The real file system: appends that fit in the room laid out change neither the
// file's length nor its blocks, so that their flushes carry data alone; nor does an
// emptying.
TEST(JournalPosixTest, AppendsThatFitChangeNeitherLengthNorBlocks) {
  char pattern[] = "/tmp/apb-journal-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string path = dir + "/Torvane.jnl";
  {
    Journal journal(path, JournalPolicy::Sync);
    std::string why;
    ASSERT_TRUE(journal.Open(why)) << why;
    JournalReplay report;
    ASSERT_TRUE(journal.Replay([](const auto&) {}, report, why)) << why;
    struct stat before = {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    EXPECT_EQ(static_cast<uint64_t>(before.st_size), apb::kJournalInitialBytes);
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(journal.Append(Items(kEntries[2]), why)) << why;
      ASSERT_TRUE(journal.Empty(why)) << why;
    }
    ASSERT_TRUE(journal.Append(Items(kEntries[0]), why)) << why;
    struct stat after = {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
#ifndef _WIN32
    EXPECT_EQ(after.st_blocks, before.st_blocks);
#endif
  }
  {
    Journal reopened(path, JournalPolicy::Sync);
    std::string why;
    ASSERT_TRUE(reopened.Open(why)) << why;
    JournalReplay report;
    size_t entries = 0;
    ASSERT_TRUE(reopened.Replay([&entries](const auto&) { ++entries; }, report, why)) << why;
    EXPECT_EQ(entries, 1u);
  }  // closed before its folder goes (Windows removes no open file)
  std::filesystem::remove_all(dir);
}

}  // namespace
