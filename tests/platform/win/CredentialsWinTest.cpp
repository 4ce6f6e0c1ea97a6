// Who else may read a credential file, from its access list (Windows only: Linux has
// systemd's copies and always answers "nobody").
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Credentials.h"

namespace platform {
namespace {

TEST(CredentialsWin, OtherReadersComeFromTheAccessList) {
  struct Case {
    const char* what;
    const char* sddl;
    std::vector<std::string> readers;  // each must appear in the reported name, in order
  } cases[] = {
      {"system and administrators only", "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", {}},
      {"the owner may read", "O:BUD:P(A;;FA;;;SY)(A;;FR;;;BU)", {}},
      {"everyone may read", "O:BAD:P(A;;FA;;;SY)(A;;FR;;;WD)", {"Everyone"}},
      {"users may read and execute", "O:BAD:P(A;;FA;;;SY)(A;;0x1200a9;;;BU)", {"Users"}},
      {"users may only write", "O:BAD:P(A;;FA;;;SY)(A;;FW;;;BU)", {}},
      {"generic read and generic all", "O:BAD:P(A;;FA;;;SY)(A;;GR;;;BU)(A;;GA;;;WD)", {"Users", "Everyone"}},
      {"a denial does not grant", "O:BAD:P(A;;FA;;;SY)(D;;FR;;;WD)", {}},
      {"inherit-only entries do not apply to the file", "O:BAD:P(A;;FA;;;SY)(A;OICIIO;FR;;;WD)", {}},
      {"no access list at all", "O:BA", {"Everyone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> got = OtherReadersOfDescriptor(c.sddl);
    ASSERT_EQ(got.size(), c.readers.size()) << (got.empty() ? "" : got[0]);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(c.readers[i]), std::string::npos) << got[i];
  }
  EXPECT_TRUE(OtherReadersOfDescriptor("not a descriptor").empty());
}

// A real file's list is read (Wine derives it from the Unix modes, Windows keeps its
// own); a missing file tells nothing.
TEST(CredentialsWin, FilesAreAskedForTheirAccessList) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("apb-acl-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "apb-admin-password";
  std::ofstream(file, std::ios::binary) << "pw";
  for (const std::string& name : OtherReadersOf(file.string())) EXPECT_FALSE(name.empty());
  EXPECT_TRUE(OtherReadersOf((dir / "missing").string()).empty());
  std::filesystem::remove_all(dir);
}

TEST(CredentialsWin, DefaultFolderIsUnderProgramData) {
  const char* saved = std::getenv("CREDENTIALS_DIRECTORY");
  const std::string keep = saved != nullptr ? saved : "";
  _putenv_s("CREDENTIALS_DIRECTORY", "");
  const std::string dir = CredentialsDirectory();
  EXPECT_EQ(std::filesystem::path(dir).filename(), "RUR_APB_Server");
  const char* programData = std::getenv("ProgramData");
  ASSERT_NE(programData, nullptr);
  EXPECT_EQ(std::filesystem::path(dir).parent_path(), std::filesystem::path(programData));
  _putenv_s("CREDENTIALS_DIRECTORY", "C:\\elsewhere");
  EXPECT_EQ(CredentialsDirectory(), "C:\\elsewhere");
  _putenv_s("CREDENTIALS_DIRECTORY", keep.c_str());
}

}  // namespace
}  // namespace platform
