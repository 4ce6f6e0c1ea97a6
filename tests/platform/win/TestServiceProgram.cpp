// apb_test_service: a service program for the tests of the Windows service
// framework, built like apb-server from the framework's own pieces, around a service
// that appends each of its events to "ApbTestService.events" beside the executable.
// "ApbTestService.mode" beside it chooses a behaviour: "fail" (the execute event
// throws) or "slow" (the start event takes 1.5 s). Switches as apb-server's.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessInfo.h"
#include "platform/ServiceApplication.h"
#include "platform/ServiceInstaller.h"

namespace {

constexpr const char* kName = "ApbTestService";

std::string Beside(const std::string& suffix) { return platform::ExecutableDirectory() + kName + suffix; }

class FileService : public platform::Service {
 public:
  FileService() : platform::Service(kName, "APB Test Service") {
    std::ifstream in(Beside(".mode"));
    std::getline(in, mode_);
  }

 protected:
  void OnStart(bool& started) override {
    if (mode_ == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Note("start");
    started = true;
  }
  void OnExecute() override {
    Note("execute");
    if (mode_ == "fail") throw std::runtime_error("the test service fails on purpose");
    while (!Terminated()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ProcessRequests();
    }
  }
  void OnStop(bool& stopped) override {
    Note("stop");
    stopped = true;
  }
  void OnShutdown() override { Note("shutdown"); }

 private:
  static void Note(const std::string& event) {
    std::ofstream out(Beside(".events"), std::ios::app);
    out << event << "\n";
  }
  std::string mode_;
};

}  // namespace

int main(int argc, char** argv) {
  platform::PrepareProcessSignals();
  platform::SetMainThreadId(platform::CurrentThreadId());
  const platform::CommandLine cl =
      platform::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (cl.action == platform::CommandLine::Action::Install ||
      cl.action == platform::CommandLine::Action::Uninstall) {
    platform::UnitDescription unit{kName, "APB Test Service", platform::ExecutablePath()};
    unit.summary = "Test service of the service framework's tests.";
    const platform::InstallPlace place = platform::DefaultInstallPlace();
    const platform::InstallResult r = cl.action == platform::CommandLine::Action::Install
                                          ? platform::InstallService(unit, place)
                                          : platform::UninstallService(unit, place);
    return platform::ShowInstallResult(r, cl.silent, "apb_test_service");
  }
  if (cl.action != platform::CommandLine::Action::Run) {
    std::fprintf(stderr, "apb_test_service: %s\n", cl.error.c_str());
    return 2;
  }
  FileService service;
  platform::ServiceApplication application(service);
  return application.Run();
}
