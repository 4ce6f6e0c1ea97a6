#include "apb/Journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "FaultFileSystem.h"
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
  return apb::kJournalHeaderBytes + entry.size() * apb::kStateRecordBytes;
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
  ASSERT_EQ(bytes.size(), total);
  // The second entry byte by byte: magic, length, checksum of length and payload, record.
  const std::string second = bytes.substr(EntryBytes(kEntries[0]), EntryBytes(kEntries[1]));
  uint8_t record[13];
  apb::EncodeStateRecord(R(5, 2, 9), record);
  const std::string length("\x0D\x00\x00\x00", 4);
  const std::string payload(reinterpret_cast<const char*>(record), 13);
  const uint32_t crc = apb::Crc32c(payload.data(), 13, apb::Crc32c(length.data(), 4));
  std::string crcBytes;
  for (int i = 0; i < 4; ++i) crcBytes += static_cast<char>((crc >> (8 * i)) & 0xFF);
  EXPECT_EQ(second, "APBJ" + length + crcBytes + payload);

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
// replay at the last whole entry, is cut off, and later appends replay cleanly.
TEST_F(JournalTest, TornTailAtEveryByteEndsTheReplayAtTheLastWholeEntry) {
  const Entry& last = kEntries[2];
  const size_t lastBytes = EntryBytes(last);
  const size_t wholeBytes = EntryBytes(kEntries[0]) + EntryBytes(kEntries[1]);
  for (size_t torn = 0; torn < lastBytes; ++torn) {
    SCOPED_TRACE("torn after " + std::to_string(torn) + " bytes");
    FaultFileSystem disk;
    disk.MakeDirectory(kDir);
    {
      Journal journal(kPath, JournalPolicy::Write, disk);  // no flush: the last write is pending
      std::string error;
      ASSERT_TRUE(journal.Open(error)) << error;
      for (const Entry& e : kEntries) ASSERT_TRUE(journal.Append(Items(e), error)) << error;
    }
    disk.CrashNow(Crash::Process);  // everything written reaches the disk ...
    std::string cut =
        disk.Contents(kPath).substr(0, wholeBytes + torn);  // ... but the last write only in part
    disk.SetContents(kPath, cut);
    JournalReplay report;
    EXPECT_EQ(ReplayAll(disk, report), (std::vector<Entry>{kEntries[0], kEntries[1]}));
    EXPECT_EQ(report.tornTail, torn > 0);
    EXPECT_EQ(report.bytesDiscarded, torn);
    EXPECT_EQ(report.damagedStretches, 0u);
    EXPECT_TRUE(report.corruptCopy.empty());
    EXPECT_EQ(disk.Contents(kPath).size(), wholeBytes) << "the torn end is cut off";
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
  fs.CrashNow(Crash::PowerCut, 20);
  EXPECT_EQ(fs.Contents(kPath).size(), EntryBytes(kEntries[0]) + 20);
  JournalReplay report;
  EXPECT_EQ(ReplayAll(fs, report), (std::vector<Entry>{kEntries[0]}));
  EXPECT_EQ(report.bytesDiscarded, 20u);
  EXPECT_TRUE(report.tornTail);
}

// A damaged entry with a whole entry after it is not a torn append: the file is
// copied aside as found, the damaged bytes are skipped and the entries after them
// are replayed. Damage in the last entry is a torn end: no copy.
TEST_F(JournalTest, DamagedMiddleEntryIsCopiedAsideAndSkipped) {
  platform::ManualClockSource clock({2026, 12, 14, 17, 30, 5});
  platform::ScopedClockSource useClock(clock);
  const size_t first = EntryBytes(kEntries[0]);
  const size_t second = EntryBytes(kEntries[1]);
  struct Case {
    const char* name;
    size_t offset;  // of the byte flipped
    bool middle;
  };
  const std::vector<Case> cases = {
      {"magic of the second entry", first + 0, true},
      {"length of the second entry", first + 4, true},
      {"checksum of the second entry", first + 9, true},
      {"record of the second entry", first + 12 + 3, true},
      {"first byte of the file", 0, true},
      {"record of the last entry", first + second + 12 + 20, false},
      {"length of the last entry", first + second + 5, false},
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
    if (c.middle) {
      const bool firstDamaged = c.offset < first;
      const size_t skipped = firstDamaged ? first : second;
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
    EXPECT_EQ(fs.Trace(), (std::vector<std::string>{"write /srv/Torvane.jnl", "fdatasync /srv/Torvane.jnl"}));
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
      if (c.cutFails) disk.FailCall(Op::Ftruncate, 1, EIO);
      EXPECT_FALSE(journal.Append(Items(kEntries[1]), error));
      EXPECT_NE(error.find(std::strerror(c.err)), std::string::npos) << error;
      EXPECT_NE(error.find(kPath), std::string::npos) << error;
      EXPECT_EQ(journal.Size(), before);
      if (!c.cutFails) {
        EXPECT_EQ(disk.Contents(kPath).size(), before) << "cut back at once";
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

TEST_F(JournalTest, EmptyCutsTheFileAndFlushesIt) {
  WriteEntries(kEntries);
  {
    Journal journal(kPath, JournalPolicy::Sync, fs);
    std::string error;
    ASSERT_TRUE(journal.Open(error)) << error;
    fs.ClearTrace();
    ASSERT_TRUE(journal.Empty(error)) << error;
    EXPECT_EQ(fs.Trace(),
              (std::vector<std::string>{"ftruncate /srv/Torvane.jnl", "fdatasync /srv/Torvane.jnl"}));
    EXPECT_EQ(journal.Size(), 0u);
    ASSERT_TRUE(journal.Append(Items(kEntries[1]), error)) << error;
  }
  fs.CrashNow(Crash::PowerCut);
  JournalReplay report;
  EXPECT_EQ(ReplayAll(fs, report), (std::vector<Entry>{kEntries[1]}));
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
    EXPECT_EQ(disk.Contents(kPath).empty(), c.emptied);
    if (!c.emptied) {
      EXPECT_NE(error.find("kept"), std::string::npos) << error;
    }
  }
  // A writer that never committed is not durable either.
  apb::StateFileWriter uncommitted("/srv/Torvane.dat", &fs);
  EXPECT_FALSE(uncommitted.Durable());
}

// Opening: a new file's name is made durable; a second journal on the same file is
// refused (its lock); neither replay nor append works on a journal that is not open.
TEST_F(JournalTest, OpenCreatesDurablyAndLocks) {
  Journal journal(kPath, JournalPolicy::Sync, fs);
  std::string error;
  ASSERT_TRUE(journal.Open(error)) << error;
  EXPECT_EQ(fs.Trace(), (std::vector<std::string>{"create /srv/Torvane.jnl", "fsync /srv"}));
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

}  // namespace
