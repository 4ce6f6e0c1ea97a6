// apb-admin state-dump and state-build, run in-process on files in a temporary folder.
#include "tools/StateCommands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "ChildProcess.h"
#include "apb/Journal.h"
#include "apb/StateFile.h"
#include "platform/FileSystem.h"
#include "platform/LockFile.h"
#include "tools/AdminCommands.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

struct Result {
  int status;
  std::string out;
  std::string err;
};

Result Admin(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  AdminIo io{in, out, err, false};
  const int status = RunAdmin(args, io);
  return {status, out.str(), err.str()};
}

using testing_support::ReadWholeFile;
using testing_support::WriteWholeFile;

class StateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.Path().empty()) << "no temporary folder"; }
  std::string File(const std::string& name) const { return dir_.File(name); }
  testing_support::TempDir dir_;
};

TEST_F(StateCommandsTest, BuildWritesTheRecordLayoutAndDumpGivesTheLinesBack) {
  const std::string file = File("Torvane.dat");
  // Extremes of every field, blanks, CR LF and blank lines; order is kept as given.
  const std::string input =
      "1,2,3\r\n"
      "\n"
      "  -9223372036854775808 , -2147483648 , 0  \n"
      "9223372036854775807,2147483647,255\n"
      "-1,-1,128";
  const Result built = Admin({"state-build", file}, input);
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_NE(built.out.find("4 records written"), std::string::npos) << built.out;
  EXPECT_FALSE(fs::exists(file + ".tmp"));
#ifndef _WIN32  // Windows files have access lists, not these bits
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

  const std::string bytes = ReadWholeFile(file);
  ASSERT_EQ(bytes.size(), 4u * 13);
  // Key, stamp little-endian, then the mark: the layout the server reads.
  EXPECT_EQ(bytes.substr(0, 13), std::string("\x01\0\0\0\0\0\0\0\x02\0\0\0\x03", 13));
  EXPECT_EQ(bytes.substr(13, 13), std::string("\0\0\0\0\0\0\0\x80\0\0\0\x80\0", 13));
  EXPECT_EQ(bytes.substr(39, 13), std::string(13, '\xFF').replace(12, 1, "\x80"));

  const Result dumped = Admin({"state-dump", file});
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  EXPECT_EQ(dumped.out,
            "1,2,3\n-9223372036854775808,-2147483648,0\n9223372036854775807,2147483647,255\n-1,-1,128\n");

  // What state-dump prints, state-build takes back unchanged.
  const std::string copy = File("copy.dat");
  ASSERT_EQ(Admin({"state-build", copy}, dumped.out).status, 0);
  EXPECT_EQ(ReadWholeFile(copy), bytes);

  // No records at all: an empty file, which the server loads as an empty register.
  ASSERT_EQ(Admin({"state-build", file}, "\n\n").status, 0);
  EXPECT_EQ(fs::file_size(file), 0u);
  const Result empty = Admin({"state-dump", file});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
}

TEST_F(StateCommandsTest, BadInputNamesTheLineAndWritesNothing) {
  struct Case {
    std::string input;
    std::string errFragment;
  };
  const std::vector<Case> cases = {
      {"1,2\n", "line 1: \"1,2\" is not KEY,STAMP,MARK"},
      {"1,2,3\n4,5,6,7\n", "line 2: \"4,5,6,7\" is not KEY,STAMP,MARK"},
      {"x,2,3", "line 1: key \"x\" is not a 64-bit integer"},
      {"9223372036854775808,1,1", "key \"9223372036854775808\" is not a 64-bit integer"},
      {"1,2147483648,1", "stamp \"2147483648\" is not a 32-bit integer"},
      {"1,+2,3", "stamp \"+2\" is not a 32-bit integer"},
      {"1,0x10,3", "stamp \"0x10\" is not a 32-bit integer"},
      {"1,2,256", "mark \"256\" is not an integer from 0 to 255"},
      {"1,2,-1", "mark \"-1\" is not an integer from 0 to 255"},
      {"1,2,", "mark \"\" is not an integer from 0 to 255"},
      {"1 2,3,4", "key \"1 2\" is not a 64-bit integer"},
      {"\n\n5,1,1\n6,1,1\n5,2,2\n", "line 5: key 5 already given on line 3"},
      {"1,2,3\n" + std::string(2000, '7') + "\n", "line 2: longer than 1024 bytes"},
      {"1,\x1b[2J,3", "stamp \"\\x1B[2J\" is not a 32-bit integer"},  // echoed harmlessly
  };
  const std::string file = File("Torvane.dat");
  const std::string before = std::string("\x07\0\0\0\0\0\0\0\x01\0\0\0\x02", 13);
  for (const Case& c : cases) {
    WriteWholeFile(file, before);
    const Result r = Admin({"state-build", file}, c.input);
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_NE(r.err.find(c.errFragment), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not written"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadWholeFile(file), before) << c.input;
    EXPECT_FALSE(fs::exists(file + ".tmp"));
  }

  // Many bad lines: every one counted, the first ten shown.
  std::string manyBad;
  for (int i = 0; i < 25; ++i) manyBad += "bad\n";
  const Result r = Admin({"state-build", file}, manyBad);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("line 10:"), std::string::npos);
  EXPECT_EQ(r.err.find("line 11:"), std::string::npos);
  EXPECT_NE(r.err.find("15 more errors not shown"), std::string::npos) << r.err;
}

TEST_F(StateCommandsTest, DumpRefusesWhatIsNoStateFile) {
  WriteWholeFile(File("short.dat"), std::string(14, '\0'));
  fs::create_directory(File("folder"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errFragment;
  };
  const std::vector<Case> cases = {
      {{"state-dump", File("missing.dat")}, 1, File("missing.dat") + ": no such file"},
      {{"state-dump", File("short.dat")}, 1, "14 bytes long, not a multiple of 13"},
#ifdef _WIN32  // a folder cannot even be opened as a file there
      {{"state-dump", File("folder")}, 1, "cannot open " + File("folder")},
#else
      {{"state-dump", File("folder")}, 1, "not a regular file"},
#endif
      {{"state-dump"}, 2, "exactly one argument"},
      {{"state-dump", "a", "b"}, 2, "exactly one argument"},
      {{"state-build"}, 2, "exactly one argument"},
      {{"state-build", File("no-such-folder/Torvane.dat")}, 1, "cannot open the lock file"},
  };
  for (const Case& c : cases) {
    const Result r = Admin(c.args, "1,2,3\n");
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_NE(r.err.find(c.errFragment), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

apb::TAPBInfoItem Item(int64_t key, int32_t stamp, uint8_t mark) {
  apb::TAPBInfoItem item;
  item.Key = key;
  item.Stamp = stamp;
  item.Mark = mark;
  return item;
}

// Appends each batch as one journal entry, as the server does for one loop turn.
void WriteJournal(const std::string& path, const std::vector<std::vector<apb::TAPBInfoItem>>& entries) {
  apb::Journal journal(path, apb::JournalPolicy::Write);
  std::string error;
  ASSERT_TRUE(journal.Open(error)) << error;
  for (const auto& entry : entries) ASSERT_TRUE(journal.Append(entry, error)) << error;
}

// The dump shows what a starting server would hold: the state file with the journal
// replayed over it through the server's merge (later stamps win, older ones are
// ignored, new keys join), and it only reads: a server may hold the journal's lock and
// be writing it, a torn end stays as it is and no copy is made.
TEST_F(StateCommandsTest, DumpMergesTheJournalAsAStartingServerWould) {
  const std::string file = File("Torvane.dat");
  const std::string journalPath = File("Torvane.jnl");
  ASSERT_EQ(Admin({"state-build", file}, "5,100,1\n12,100,1\n7,100,1\n").status, 0);
  ASSERT_NO_FATAL_FAILURE(
      WriteJournal(journalPath, {{Item(5, 200, 2), Item(12, 50, 9)}, {Item(1, 10, 3)}, {Item(5, 150, 4)}}));
  // A torn end: the start of an entry that a crash cut short (its header, where the
  // next entry goes, after the three whole ones).
  std::string whole = ReadWholeFile(journalPath);
  const size_t end = apb::kJournalDataStart + 3 * apb::kJournalEntryHeaderBytes + 4 * apb::kStateRecordBytes;
  ASSERT_GT(whole.size(), end + 16);
  whole.replace(end, 16, std::string("APBE\x1a\0\0\0\x01\0\0\0\0\0\0\0", 16));
  WriteWholeFile(journalPath, whole);

  apb::Journal held(journalPath, apb::JournalPolicy::Sync);  // a running server's lock
  std::string error;
  ASSERT_TRUE(held.Open(error)) << error;

  const Result merged = Admin({"state-dump", file});
  ASSERT_EQ(merged.status, 0) << merged.err;
  // Key-text order: "1" < "12" < "5" < "7".
  EXPECT_EQ(merged.out, "1,10,3\n12,100,1\n5,200,2\n7,100,1\n");
  EXPECT_NE(merged.err.find("3 entries, 4 records merged"), std::string::npos) << merged.err;
  EXPECT_NE(merged.err.find("46 damaged or incomplete bytes passed over"), std::string::npos) << merged.err;
  EXPECT_EQ(ReadWholeFile(journalPath), whole) << "the dump changed the journal";

  const Result stateOnly = Admin({"state-dump", "--state-only", file});
  ASSERT_EQ(stateOnly.status, 0) << stateOnly.err;
  EXPECT_EQ(stateOnly.out, "5,100,1\n12,100,1\n7,100,1\n");

  // Only a journal (the server never saved): its records alone.
  fs::remove(file);
  const Result journalOnly = Admin({"state-dump", file});
  ASSERT_EQ(journalOnly.status, 0) << journalOnly.err;
  EXPECT_EQ(journalOnly.out, "1,10,3\n12,50,9\n5,200,2\n");

  for (const auto& entry : fs::directory_iterator(dir_.Path())) {
    EXPECT_EQ(entry.path().filename().string().find(".corrupt"), std::string::npos) << entry.path();
  }
}

// state-build replaces the register: a journal left beside it would be replayed over
// the new file at the next start, so a journal with entries is set aside (kept under
// another name, never deleted) and an empty one removed; while a server holds the
// state folder nothing is written.
TEST_F(StateCommandsTest, BuildLeavesNoJournalToOverrideItAndWaitsForTheServer) {
  const std::string file = File("Torvane.dat");
  const std::string journalPath = File("Torvane.jnl");
  ASSERT_EQ(Admin({"state-build", file}, "5,100,1\n").status, 0);
  ASSERT_NO_FATAL_FAILURE(WriteJournal(journalPath, {{Item(5, 900, 2), Item(6, 900, 2)}}));
  const std::string journalBytes = ReadWholeFile(journalPath);

  {
    platform::LockFile server;
    pid_t holder = 0;
    std::string error;
    ASSERT_EQ(server.Acquire(File("apb-server.lock"), holder, error), platform::LockFile::Result::Acquired)
        << error;
    const Result refused = Admin({"state-build", file}, "5,300,3\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("(pid " + std::to_string(getpid()) + ")"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("not written"), std::string::npos) << refused.err;
    EXPECT_EQ(Admin({"state-dump", "--state-only", file}).out, "5,100,1\n");
    EXPECT_EQ(ReadWholeFile(journalPath), journalBytes);
  }

  const Result built = Admin({"state-build", file}, "5,300,3\n");
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_FALSE(fs::exists(journalPath));
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(dir_.Path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("Torvane.jnl.before-state-build-", 0) == 0)
      aside.push_back(File(name));  // the tool's own spelling
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadWholeFile(aside[0]), journalBytes) << "the journal set aside must be kept as it was";
  EXPECT_NE(built.out.find(aside[0]), std::string::npos) << built.out;
  EXPECT_EQ(Admin({"state-dump", file}).out, "5,300,3\n") << "what a server would load is what was built";

  // An empty journal overrides nothing: removed, nothing set aside.
  WriteWholeFile(journalPath, "");
  ASSERT_EQ(Admin({"state-build", file}, "5,400,3\n").status, 0);
  EXPECT_FALSE(fs::exists(journalPath));
  // Nor does one laid out and emptied, which keeps its length.
  {
    apb::Journal emptied(journalPath, apb::JournalPolicy::Sync);
    std::string error;
    ASSERT_TRUE(emptied.Open(error)) << error;
    ASSERT_TRUE(emptied.Append(std::vector<apb::TAPBInfoItem>{Item(5, 999, 1)}, error)) << error;
    ASSERT_TRUE(emptied.Empty(error)) << error;
  }
  ASSERT_GT(fs::file_size(journalPath), 0u);
  ASSERT_EQ(Admin({"state-build", file}, "5,500,3\n").status, 0);
  EXPECT_FALSE(fs::exists(journalPath));
  size_t asideCount = 0;
  for (const auto& entry : fs::directory_iterator(dir_.Path())) {
    asideCount += entry.path().filename().string().rfind("Torvane.jnl.before", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(asideCount, 1u);
}

// The server's lock is looked for in the state file's own folder whichever separator
// of this system the path uses (on Windows a path of backslashes, as "C:\\...").
TEST_F(StateCommandsTest, BuildWaitsForTheServerWhicheverSeparatorThePathUses) {
  const std::string before = std::string("\x07\0\0\0\0\0\0\0\x01\0\0\0\x02", 13);
  platform::LockFile server;
  pid_t holder = 0;
  std::string error;
  const std::string folder = dir_.Path() + platform::PreferredPathSeparator();
  ASSERT_EQ(server.Acquire(folder + "apb-server.lock", holder, error), platform::LockFile::Result::Acquired)
      << error;
  for (const char separator : platform::PathSeparators()) {
    const std::string file = dir_.Path() + separator + "Torvane.dat";
    SCOPED_TRACE(file);
    WriteWholeFile(file, before);
    const Result refused = Admin({"state-build", file}, "5,300,3\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("stop it first"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadWholeFile(file), before);
  }
}

#ifndef _WIN32
// Run as root for a server of another user, state-build leaves a file that server can
// read: the owner and mode of the file it replaces, or the folder's owner and 0600.
TEST_F(StateCommandsTest, BuildGivesTheFileTheOwnerAndModeOfTheOneItReplaces) {
  struct Case {
    const char* name;
    bool existing;  // a file to replace, else only the folder
    uid_t uid;
    gid_t gid;
    mode_t mode;      // of the file replaced
    mode_t expected;  // of the file written
  };
  const uid_t self = ::geteuid();
  const gid_t group = ::getegid();
  const std::vector<Case> cases = {
      {"this user's file of mode 0644", true, self, group, 0644, 0644},
      {"another user's file of mode 0640", true, 65534, 12345, 0640, 0640},
      {"no file, another user's folder", false, 65534, 65534, 0, 0600},
  };
  int skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.uid != self || c.gid != group) && self != 0) {
      ++skipped;
      continue;
    }
    const std::string folder = File(c.name);
    ASSERT_TRUE(fs::create_directory(folder));
    const std::string file = folder + "/Torvane.dat";
    if (c.existing) {
      WriteWholeFile(file, std::string(13, '\x01'));
      ASSERT_EQ(::chown(file.c_str(), c.uid, c.gid), 0);
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    } else {
      ASSERT_EQ(::chown(folder.c_str(), c.uid, c.gid), 0);
    }
    const Result built = Admin({"state-build", file}, "5,300,3\n");
    ASSERT_EQ(built.status, 0) << built.err;
    struct stat st = {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    EXPECT_EQ(Admin({"state-dump", file}).out, "5,300,3\n");
  }
  if (skipped > 0) GTEST_SKIP() << skipped << " cases need root to give files to another user";
}
#endif

}  // namespace
}  // namespace tools
