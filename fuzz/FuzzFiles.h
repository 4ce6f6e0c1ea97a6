// Shared by the fuzz targets that work on files: one scratch folder per run (on a
// tmpfs where there is one, so flushes cost nothing), removed at exit, and whole-file
// reads and writes.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "FuzzCheck.h"

namespace fuzz_files {

inline std::string& ScratchDir() {
  static std::string dir;
  return dir;
}

// Makes the scratch folder "apb-fuzz-<name>.XXXXXX"; call once, from LLVMFuzzerInitialize.
inline const std::string& MakeScratchDir(const std::string& name) {
  const std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/";
  std::string tmpl = base + "apb-fuzz-" + name + ".XXXXXX";
  FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
  ScratchDir() = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(ScratchDir(), ec);
  });
  return ScratchDir();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace fuzz_files
