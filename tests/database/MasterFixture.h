// A demo installation database on the test server, a VTR.ini pointing at it, a fixed
// computer name, a captured system log and no 1000 ms waits: the setting for the
// master module, the settings reader and the start-up routine.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FbTestEnv.h"
#include "database/IBDB.h"
#include "dbapi/IbxDatabase.h"

namespace dbtest {

constexpr const char* kOperatorPassword = "Secret-1";  // stored mixed case, compared lower-cased
constexpr const char* kComputer = "TESTHOST";

class MasterFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates the demo database (extra arguments for create-db.sh) and writes VTR.ini for it.
  void MakeDatabase(const std::vector<std::string>& args = {});
  // Writes VTR.ini: [VTR] Location/Path/PROTOCOL, [LN] L/P scrambled, [NET] ReqTime.
  void WriteSettings(const std::string& location, const std::string& path, const std::string& user,
                     const std::string& password, int reqTime = 42);
  // Runs one statement on a connection of its own and returns the first column of
  // each row as text.
  std::vector<std::string> Query(const std::string& sql);
  void Exec(const std::string& sql);

  std::vector<std::string> LogLines();
  std::vector<uint32_t> Waits();

  // The master module under test, freed at the end of each test.
  std::unique_ptr<database::TdmMaster> dmMaster;
  FbTarget target_;
  std::string file_;  // path on the server
  std::string name_;  // connection string
  std::string settingsDir_;
  bool created_ = false;

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<uint32_t> waits_;
};

}  // namespace dbtest
