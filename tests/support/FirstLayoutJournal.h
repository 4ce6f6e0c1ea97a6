// Journals in the first layout, as the server wrote them before the journal had a
// head: entries from the first byte ("APBJ", length, CRC-32C of the length and the
// payload, 13-byte records), nothing preallocated. The files an upgrade finds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apb/Crc32c.h"
#include "apb/InfoItem.h"
#include "apb/Journal.h"
#include "apb/StateFile.h"

namespace apb_test {

inline std::string FirstLayoutLe32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

inline size_t FirstLayoutEntryBytes(size_t records) {
  return apb::kJournalHeaderBytes + records * apb::kStateRecordBytes;
}

inline std::string FirstLayoutJournal(const std::vector<std::vector<apb::TAPBInfoItem>>& entries) {
  std::string file;
  for (const auto& entry : entries) {
    std::string payload;
    for (const apb::TAPBInfoItem& item : entry) {
      uint8_t record[apb::kStateRecordBytes];
      apb::EncodeStateRecord(item, record);
      payload.append(reinterpret_cast<const char*>(record), sizeof record);
    }
    const std::string length = FirstLayoutLe32(static_cast<uint32_t>(payload.size()));
    file += "APBJ" + length +
            FirstLayoutLe32(apb::Crc32c(payload.data(), payload.size(), apb::Crc32c(length.data(), 4))) +
            payload;
  }
  return file;
}

}  // namespace apb_test
