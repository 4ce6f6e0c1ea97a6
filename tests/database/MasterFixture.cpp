// The master-module test setting.
#include "MasterFixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/Scramble.h"
#include "database/IBDB.h"
#include "dbapi/IbxStatement.h"
#include "exchange/VTREvents.h"
#include "platform/Log.h"
#include "platform/ThreadMessages.h"

namespace dbtest {

void MasterFixture::SetUp() {
  target_ = ServerTarget();
  APB_REQUIRE_TARGET(target_);
  std::string pattern = (std::filesystem::temp_directory_path() / "apb-sysdir.XXXXXX").string();
  // mkdtemp writes the real name over the X's in place. settingsDir_ is set afterwards, so on a
  // failure it stays empty and TearDown removes nothing.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  settingsDir_ = pattern;
  setenv("APB_SYSTEM_DIR", settingsDir_.c_str(), 1);
  setenv("APB_COMPUTER_NAME", kComputer, 1);
  unsetenv("CREDENTIALS_DIRECTORY");
  setenv("APB_ADMIN_PASSWORD", kOperatorPassword, 1);
  platform::SetMainThreadId(platform::CurrentThreadId());
  platform::CurrentThreadQueue();
  exchange::EventsEnabled.store(1);  // a logout earlier in this process cleared it
  platform::SetLogSink([this](platform::LogLevel, const std::string& line) {
    std::lock_guard<std::mutex> guard(mutex_);
    log_.push_back(line);
  });
  database::SetDestructionWait([this](uint32_t ms) {
    std::lock_guard<std::mutex> guard(mutex_);
    waits_.push_back(ms);
  });
}

void MasterFixture::TearDown() {
  // The module goes first: its destruction may still log and wait through hooks that capture this
  // fixture, and its connection would stand in the way of the drop.
  dmMaster.reset();
  database::SetDestructionWait(nullptr);
  platform::SetLogSink(nullptr);
  if (created_) DropDatabase(target_, name_);
  if (!settingsDir_.empty()) std::filesystem::remove_all(settingsDir_);
  unsetenv("APB_SYSTEM_DIR");
  unsetenv("APB_ADMIN_PASSWORD");
}

void MasterFixture::MakeDatabase(const std::vector<std::string>& args) {
  file_ = target_.dir + "/" + UniqueFile("master");
  name_ = target_.host + ":" + file_;
  std::string output;
  ASSERT_TRUE(CreateDemoDatabase(target_, name_, args, kOperatorPassword, &output)) << output;
  created_ = true;
  WriteSettings(target_.host, file_, target_.user, target_.password);
}

void MasterFixture::WriteSettings(const std::string& location, const std::string& path,
                                  const std::string& user, const std::string& password, int reqTime) {
  std::ofstream out(settingsDir_ + "/VTR.ini", std::ios::trunc);
  out << "[VTR]\r\nLocation=" << location << "\r\nPath=" << path << "\r\nPROTOCOL=TCP\r\n"
      << "[LN]\r\nL=" << common::EncodeText(user) << "\r\nP=" << common::EncodeText(password) << "\r\n"
      << "[NET]\r\nReqTime=" << reqTime << "\r\n";
}

std::vector<std::string> MasterFixture::Query(const std::string& sql) {
  database::IbxDatabase db;
  dbtest::ConnectTo(db, target_, name_);
  database::IbxTransaction t(db);
  database::IbxStatement s(db, t);
  t.Start();
  s.SetSql(sql);
  s.ExecQuery();
  std::vector<std::string> rows;
  // ExecQuery already stands on the first row, so each row is read before Next; an empty result
  // skips the loop.
  while (!s.Eof()) {
    rows.push_back(s.Field(0).IsNull() ? "<null>" : s.Field(0).AsString());
    s.Next();
  }
  s.Close();
  t.Commit();
  return rows;
}

void MasterFixture::Exec(const std::string& sql) { dbtest::ExecSql(target_, name_, sql); }

std::vector<std::string> MasterFixture::LogLines() {
  std::lock_guard<std::mutex> guard(mutex_);
  return log_;
}

std::vector<uint32_t> MasterFixture::Waits() {
  std::lock_guard<std::mutex> guard(mutex_);
  return waits_;
}

}  // namespace dbtest
