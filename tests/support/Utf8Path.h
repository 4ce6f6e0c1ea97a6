// Test helper: a path of the project's own text (UTF-8, as the programs keep paths)
// as the standard library's path, built without the code under test: on Windows from
// UTF-8 code units (the standard conversion), on Linux the bytes as they are.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

inline std::filesystem::path Utf8Path(const std::string& utf8) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
  return std::filesystem::path(utf8);
#endif
}

// Folder names outside ASCII that an installation may well use, one per script: the
// state folder, the settings folder and the credential folder are tested in each.
inline const char* const kNonAsciiFolderNames[] = {"Zutritt Türen", "Доступ"};

}  // namespace testing_support
