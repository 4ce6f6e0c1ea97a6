// The settings-table reader over the master module's connection.
#include "database/SettingsTable.h"

#include <gtest/gtest.h>

#include <thread>

#include "LockProbe.h"
#include "MasterFixture.h"
#include "database/IBDB.h"
#include "dbapi/DatabaseLock.h"

namespace database {
namespace {

class VtrIniTest : public dbtest::MasterFixture {
 protected:
  void LoggedIn() {
    MakeDatabase({"--setting", "T", "Spaced", " 1250 ",       "--setting", "T", "Hex",     "0x4E2",
                  "--setting", "T", "HEX2",   "0X4e2",        "--setting", "T", "Dollar",  "$4E2",
                  "--setting", "T", "Neg",    "-5",           "--setting", "T", "Bare0x",  "0x",
                  "--setting", "T", "Junk",   "12ab",         "--setting", "T", "Empty",   "",
                  "--setting", "T", "TooBig", "2147483648",   "--setting", "T", "AllOnes", "$FFFFFFFF",
                  "--setting", "T", "Text",   "  some text  "});
    Exec("insert into INIDATA (ID_SECTION, ID_KEY, ID_STRING) values ('T', 'Null', null)");
    dmMaster = std::make_unique<TdmMaster>();
    bool connected = false, fatal = false;
    ASSERT_TRUE(dmMaster->Login("SYSTEM", dbtest::kOperatorPassword, connected, fatal));
  }
};

TEST_F(VtrIniTest, ReadsStringsAndIntegers) {
  LoggedIn();
  TVtrIniFile reader(dmMaster.get());
  struct Case {
    const char* key;
    const char* text;  // ReadString with default "<d>"
    int32_t number;    // ReadInteger with default 77
  } cases[] = {
      {"Spaced", "1250", 1250},     {"Hex", "0x4E2", 1250},    {"HEX2", "0X4e2", 1250},
      {"Dollar", "$4E2", 1250},     {"Neg", "-5", -5},         {"Bare0x", "0x", 77},
      {"Junk", "12ab", 77},         {"Empty", "", 77},         {"TooBig", "2147483648", 77},
      {"AllOnes", "$FFFFFFFF", -1}, {"Text", "some text", 77}, {"Null", "", 77},
      {"Absent", "<d>", 77},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reader.ReadString("T", c.key, "<d>"), c.text) << c.key;
    EXPECT_EQ(reader.ReadInteger("T", c.key, 77), c.number) << c.key;
  }
  // Read tells a row (also a NULL one) from no row.
  std::string value = "<untouched>";
  EXPECT_EQ(reader.Read("T", "Absent", value), TVtrIniFile::ReadOutcome::Absent);
  EXPECT_EQ(value, "<untouched>");
  EXPECT_EQ(reader.Read("T", "Null", value), TVtrIniFile::ReadOutcome::Found);
  EXPECT_EQ(value, "");
  EXPECT_EQ(reader.Read("T", "Spaced", value), TVtrIniFile::ReadOutcome::Found);
  EXPECT_EQ(value, "1250");
  // Section and key go to the database's own equality: exact here.
  EXPECT_EQ(reader.ReadString("t", "Neg", "<d>"), "<d>");
  EXPECT_EQ(reader.ReadString("T", "neg", "<d>"), "<d>");
  EXPECT_EQ(reader.ReadString("T", "Neg' or '1'='1", "<d>"), "<d>");  // a parameter, never SQL
}

TEST_F(VtrIniTest, DatabaseErrorsGiveTheDefault) {
  LoggedIn();
  Exec("drop table INIDATA");
  TVtrIniFile reader(dmMaster.get());
  EXPECT_EQ(reader.ReadString("T", "Neg", "<d>"), "<d>");
  EXPECT_EQ(reader.ReadInteger("T", "Neg", 9), 9);
  // ... and Read says that the statement failed, with the database's text.
  std::string value = "<untouched>", error;
  EXPECT_EQ(reader.Read("T", "Neg", value, &error), TVtrIniFile::ReadOutcome::Failed);
  EXPECT_EQ(value, "<untouched>");
  EXPECT_NE(error.find("INIDATA"), std::string::npos) << error;
  // The lock is released after the failure: another thread can take it.
  EXPECT_TRUE(testing_support::LockFreeForOthers(DatabaseLock()));
}

TEST_F(VtrIniTest, WithoutAModuleEveryReadGivesTheDefault) {
  ASSERT_EQ(dmMaster, nullptr);
  TVtrIniFile* reader = new TVtrIniFile(dmMaster.get());
  EXPECT_EQ(reader->ReadString("ANTIPASSBACK", "TorvaneComp", ""), "");
  EXPECT_EQ(reader->ReadInteger("ANTIPASSBACK", "TorvanePort", 1250), 1250);
  std::string value;
  EXPECT_EQ(reader->Read("ANTIPASSBACK", "TorvaneComp", value), TVtrIniFile::ReadOutcome::Failed);
  TVtrIniFile::FreeLocked(reader);
}

TEST_F(VtrIniTest, ModuleFreedBeforeTheReader) {
  LoggedIn();
  TVtrIniFile* reader = new TVtrIniFile(dmMaster.get());
  EXPECT_EQ(reader->ReadInteger("T", "Neg", 0), -5);
  dmMaster.reset();  // the module freed while the reader still exists
  EXPECT_EQ(reader->ReadString("T", "Neg", "<d>"), "<d>");
  TVtrIniFile::FreeLocked(reader);
}

}  // namespace
}  // namespace database
