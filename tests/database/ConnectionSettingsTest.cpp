// Reading VTR.ini: the system directory, the defaults and the stored (scrambled) values.
#include "database/ConnectionSettings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/Scramble.h"

namespace database {
namespace {

TEST(ConnectionSettings, ReadFromTheSystemDirectoryWithDefaults) {
  const auto dir = std::filesystem::temp_directory_path() / ("apb-vtr-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const char* saved = std::getenv("APB_SYSTEM_DIR");
  const std::string keep = saved != nullptr ? saved : "";
  setenv("APB_SYSTEM_DIR", dir.string().c_str(), 1);
  // Compared as paths: Windows takes either slash as a separator.
  EXPECT_EQ(std::filesystem::path(ConnectionSettingsPath()), dir / "VTR.ini");

  ConnectionSettings none = ReadConnectionSettings();  // no file: every default
  EXPECT_EQ(none.ReqTime, 15);
  EXPECT_EQ(none.Protocol, "TCP");
  EXPECT_EQ(none.Location, "");
  EXPECT_EQ(none.Path, "");
  EXPECT_EQ(none.Login, "");
  EXPECT_EQ(none.Password, "");

  std::ofstream(dir / "VTR.ini") << "[vtr]\r\nlocation = Local \r\npath=/srv/apb.fdb\r\nprotocol=netbeui\r\n"
                                    "[LN]\r\nL="
                                 << common::EncodeText("SYSDBA") << "\r\nP=" << common::EncodeText("pw")
                                 << "\r\n[NET]\r\nReqTime=$1E\r\n";
  ConnectionSettings s = ReadConnectionSettings();
  EXPECT_EQ(s.ReqTime, 30);
  EXPECT_EQ(s.Location, "Local");
  EXPECT_EQ(s.Path, "/srv/apb.fdb");
  EXPECT_EQ(common::ProtocolKind(s.Protocol), common::kProtocolNetbeui);
  EXPECT_EQ(common::DecodeText(s.Login), "SYSDBA");
  EXPECT_EQ(common::DecodeText(s.Password), "pw");

  if (saved != nullptr) {
    setenv("APB_SYSTEM_DIR", keep.c_str(), 1);
  } else {
    unsetenv("APB_SYSTEM_DIR");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace database

namespace database {
namespace {

// What keeps VTR.ini from naming a database, as the log says it when the database is
// unreachable: a missing, unreadable or empty file (systemd hands the service an
// empty credential when /etc/VTR.ini is missing), an empty Location or Path.
TEST(ConnectionSettings, ProblemNamesWhatKeepsTheFileFromNamingADatabase) {
  const auto dir = std::filesystem::temp_directory_path() / ("apb-vtr-problem-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "a-folder");
  const std::string file = (dir / "VTR.ini").string();
  struct Case {
    const char* text;      // nullptr: no file
    const char* expected;  // "" when nothing is wrong; else a part of the text
  } cases[] = {
      {nullptr, " does not exist"},
      {"", " is empty"},
      {"\n", " is empty"},
      {"[LN]\nL=1\n", " names no database ([VTR] Location and Path are empty)"},
      {"[VTR]\nLocation=\nPath=/srv/x.fdb\n", "[VTR] Location is empty in "},
      {"[VTR]\nLocation=db-host\n", "[VTR] Path is empty in "},
      {"[VTR]\nLocation=db-host\nPath=/srv/x.fdb\n", ""},
      {"[VTR]\nLocation=LOCAL\nPath=/srv/x.fdb\n", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(file);
    if (c.text != nullptr) std::ofstream(file, std::ios::binary) << c.text;
    const std::string problem =
        ConnectionSettingsProblem(file, ReadConnectionSettings(platform::ProfileFile::Load(file)));
    if (*c.expected == '\0') {
      EXPECT_EQ(problem, "") << (c.text ? c.text : "<no file>");
    } else {
      EXPECT_NE(problem.find(c.expected), std::string::npos) << problem;
      EXPECT_NE(problem.find(file), std::string::npos) << problem;
    }
  }
  const std::string folder = (dir / "a-folder").string();
  EXPECT_EQ(ConnectionSettingsProblem(folder, ConnectionSettings{}), folder + " is not a file");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace database
