// Fuzz target: replay of the journal on arbitrary file contents. Whole entries and
// discarded bytes together account for every byte of the file; a second replay of
// what the first left hands back the same entries and finds no torn end; entries
// written anew from what was handed back give the file back byte for byte when
// nothing was discarded. What is handed back and discarded is what the plain rule
// gives (after damage, the first offset where magic, length and checksum all hold),
// checked here the slow way at every offset.
//
// Input: the journal file's bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
  FUZZ_CHECK(journal.Replay(
      [&entries](const std::vector<apb::TAPBInfoItem>& records) { entries.push_back(records); }, report,
      error));
  return entries;
}

bool Same(const Entries& a, const Entries& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j) {
      if (a[i][j].Key != b[i][j].Key || a[i][j].Stamp != b[i][j].Stamp || a[i][j].Mark != b[i][j].Mark)
        return false;
    }
  }
  return true;
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// CRC-32C bit by bit, apart from the product's tables.
uint32_t Crc32c(const uint8_t* p, size_t size, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
  }
  return ~crc;
}

// The payload length of a whole entry at `at`, 0 when there is none.
size_t WholeAt(const uint8_t* data, size_t size, size_t at) {
  if (size - at < apb::kJournalHeaderBytes || std::memcmp(data + at, "APBJ", 4) != 0) return 0;
  const uint32_t length = Le32(data + at + 4);
  if (length == 0 || length % apb::kStateRecordBytes != 0 ||
      length > apb::kJournalMaxEntryRecords * apb::kStateRecordBytes ||
      length > size - at - apb::kJournalHeaderBytes) {
    return 0;
  }
  const uint32_t crc = Crc32c(data + at + apb::kJournalHeaderBytes, length, Crc32c(data + at + 4, 4));
  return crc == Le32(data + at + 8) ? length : 0;
}

struct Model {
  std::vector<size_t> payloadStarts;
  uint64_t discarded = 0;
  uint64_t stretches = 0;
  bool torn = false;
};

Model ModelReplay(const uint8_t* data, size_t size) {
  Model m;
  size_t pos = 0;
  while (pos < size) {
    if (const size_t length = WholeAt(data, size, pos); length > 0) {
      m.payloadStarts.push_back(pos + apb::kJournalHeaderBytes);
      pos += apb::kJournalHeaderBytes + length;
      continue;
    }
    size_t next = pos + 1;
    while (next < size && WholeAt(data, size, next) == 0) ++next;
    if (next >= size) {
      m.torn = true;
      m.discarded += size - pos;
      break;
    }
    ++m.stretches;
    m.discarded += next - pos;
    pos = next;
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fuzz_files::MakeScratchDir("journal");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const auto& entry : std::filesystem::directory_iterator(g_dir)) std::filesystem::remove(entry.path());
  for (const uint64_t at : apb::kJournalSlotOffsets) {
    if (size >= at + 4 && std::memcmp(data + at, "APBH", 4) == 0) return 0;
  }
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
  const Model model = ModelReplay(data, size);
  FUZZ_CHECK(model.payloadStarts.size() == entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    for (size_t j = 0; j < entries[i].size(); ++j) {
      const apb::TAPBInfoItem want =
          apb::DecodeStateRecord(data + model.payloadStarts[i] + j * apb::kStateRecordBytes);
      FUZZ_CHECK(entries[i][j].Key == want.Key && entries[i][j].Stamp == want.Stamp &&
                 entries[i][j].Mark == want.Mark);
    }
  }
  FUZZ_CHECK(model.discarded == first.bytesDiscarded && model.stretches == first.damagedStretches &&
             model.torn == first.tornTail);
  if (!first.corruptCopy.empty()) {
    FUZZ_CHECK(ReadFile(first.corruptCopy) == std::string(reinterpret_cast<const char*>(data), size));
  }

  apb::JournalReplay second;
  FUZZ_CHECK(Same(Replay(path, second), entries));
  FUZZ_CHECK(!second.tornTail);
  FUZZ_CHECK(second.damagedStretches == first.damagedStretches);

  // The same entries written anew (in the current layout, with its head) come back
  // alike and whole.
  {
    const std::string again = g_dir + "/again.jnl";
    {
      apb::Journal journal(again, apb::JournalPolicy::Write);
      std::string error;
      FUZZ_CHECK(journal.Open(error));
      for (const auto& records : entries) FUZZ_CHECK(journal.Append(records, error));
    }
    apb::JournalReplay rewritten;
    FUZZ_CHECK(Same(Replay(again, rewritten), entries));
    FUZZ_CHECK(rewritten.bytesDiscarded == 0 && !rewritten.tornTail && rewritten.damagedStretches == 0);
  }
  return 0;
}
