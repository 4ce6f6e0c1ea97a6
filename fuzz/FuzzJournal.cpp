// Fuzz target: replay of the journal on arbitrary file contents. Whole entries and
// discarded bytes together account for every byte of the file; a second replay of
// what the first left hands back the same entries and finds no torn end; entries
// written anew from what was handed back give the file back byte for byte when
// nothing was discarded.
//
// Input: the journal file's bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzFiles.h"
#include "apb/Journal.h"
#include "apb/StateFile.h"

namespace {

using fuzz_files::ReadFile;
using fuzz_files::WriteFile;

std::string g_dir;  // the scratch folder

using Entries = std::vector<std::vector<apb::TAPBInfoItem>>;

Entries Replay(const std::string& path, apb::JournalReplay& report) {
  apb::Journal journal(path, apb::JournalPolicy::Write);
  std::string error;
  FUZZ_CHECK(journal.Open(error));
  Entries entries;
  FUZZ_CHECK(journal.Replay([&entries](const std::vector<apb::TAPBInfoItem>& records) { entries.push_back(records); },
                            report, error));
  return entries;
}

bool Same(const Entries& a, const Entries& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j) {
      if (a[i][j].Key != b[i][j].Key || a[i][j].Stamp != b[i][j].Stamp || a[i][j].Mark != b[i][j].Mark) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fuzz_files::MakeScratchDir("journal");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const auto& entry : std::filesystem::directory_iterator(g_dir)) std::filesystem::remove(entry.path());
  const std::string path = g_dir + "/Torvane.jnl";
  WriteFile(path, data, size);

  apb::JournalReplay first;
  const Entries entries = Replay(path, first);
  uint64_t whole = 0;
  for (const auto& records : entries) {
    FUZZ_CHECK(!records.empty() && records.size() <= apb::kJournalMaxEntryRecords);
    whole += apb::kJournalHeaderBytes + records.size() * apb::kStateRecordBytes;
  }
  FUZZ_CHECK(first.entries == entries.size());
  FUZZ_CHECK(whole + first.bytesDiscarded == size);
  FUZZ_CHECK(first.damagedStretches == 0 || !first.corruptCopy.empty());
  if (!first.corruptCopy.empty()) {
    FUZZ_CHECK(ReadFile(first.corruptCopy) == std::string(reinterpret_cast<const char*>(data), size));
  }

  apb::JournalReplay second;
  FUZZ_CHECK(Same(Replay(path, second), entries));
  FUZZ_CHECK(!second.tornTail);
  FUZZ_CHECK(second.damagedStretches == first.damagedStretches);

  if (first.bytesDiscarded == 0) {
    const std::string again = g_dir + "/again.jnl";
    {
      apb::Journal journal(again, apb::JournalPolicy::Write);
      std::string error;
      FUZZ_CHECK(journal.Open(error));
      for (const auto& records : entries) FUZZ_CHECK(journal.Append(records, error));
    }
    FUZZ_CHECK(ReadFile(again) == std::string(reinterpret_cast<const char*>(data), size));
  }
  return 0;
}
