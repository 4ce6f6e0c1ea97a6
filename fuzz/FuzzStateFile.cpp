// Fuzz target: the state file loader and saver of the service module on arbitrary
// file contents. A file of whole 13-byte records must load as the model of the merge
// rule says (per key the greatest stamp, the first among equal stamps), in key-text
// order; any other length loads nothing. A save writes exactly the register, and the
// saved file loads back to the same register; an empty register leaves the file as
// it was.
//
// Input: the file's bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzFiles.h"
#include "apb/InfoList.h"
#include "apb/StateFile.h"
#include "platform/Log.h"
#include "service/ApbServer.h"

namespace {

struct Value {
  int32_t stamp;
  uint8_t mark;
};

class StateServer final : public service::TSKD_APB_Server {
 public:
  apb::TAPBInfoList& Register() { return *InfoList; }
};

using fuzz_files::ReadFile;
using fuzz_files::WriteFile;

std::string g_dir;  // the scratch folder

// The register's records in its order, as state file bytes; checks the order.
std::string RegisterBytes(const apb::TAPBInfoList& reg) {
  std::string bytes;
  std::string previousKey;
  bool first = true;
  reg.ForEach([&](const apb::TAPBInfoItem& r) {
    const std::string key = std::to_string(r.Key);
    FUZZ_CHECK(first || previousKey < key);  // ascending key text, each key once
    first = false;
    previousKey = key;
    uint8_t record[apb::kStateRecordBytes];
    apb::EncodeStateRecord(r, record);
    bytes.append(reinterpret_cast<const char*>(record), sizeof record);
  });
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::SetLogSink([](platform::LogLevel, const std::string&) {});
  // Every save flushes the file and its folder: on a tmpfs that costs nothing.
  g_dir = fuzz_files::MakeScratchDir("state");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static StateServer server;
  static const bool once = [] {
    server.SetStateDirectory(g_dir);
    return true;
  }();
  (void)once;
  const std::string path = server.StateFilePath();
  WriteFile(path, data, size);
  const std::string file(reinterpret_cast<const char*>(data), size);

  server.CreateRegisters();
  server.LoadStateFile();
  std::map<std::string, std::pair<int64_t, Value>> model;  // by key text: register order
  if (size % apb::kStateRecordBytes == 0) {
    for (size_t at = 0; at < size; at += apb::kStateRecordBytes) {
      const apb::TAPBInfoItem r = apb::DecodeStateRecord(data + at);
      auto [it, added] = model.emplace(std::to_string(r.Key), std::make_pair(r.Key, Value{r.Stamp, r.Mark}));
      if (!added && r.Stamp > it->second.second.stamp) it->second.second = Value{r.Stamp, r.Mark};
    }
  }
  std::string expected;
  for (const auto& [text, entry] : model) {
    apb::TAPBInfoItem r;
    r.Key = entry.first;
    r.Stamp = entry.second.stamp;
    r.Mark = entry.second.mark;
    uint8_t record[apb::kStateRecordBytes];
    apb::EncodeStateRecord(r, record);
    expected.append(reinterpret_cast<const char*>(record), sizeof record);
  }
  const std::string loaded = RegisterBytes(server.Register());
  FUZZ_CHECK(loaded == expected);
  FUZZ_CHECK(server.Register().Count() == static_cast<int>(model.size()));

  server.SaveStateFile();
  const std::string saved = ReadFile(path);
  FUZZ_CHECK(saved == (model.empty() ? file : expected));
  FUZZ_CHECK(::access((path + ".tmp").c_str(), F_OK) != 0);

  server.CreateRegisters();
  server.LoadStateFile();
  FUZZ_CHECK(RegisterBytes(server.Register()) == expected);
  return 0;
}
