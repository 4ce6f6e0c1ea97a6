// A service for the tests of the service framework: it records its events, and its
// execute event pumps requests the way the real supervision loop does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Service.h"

namespace platform::test {

class RecordingService : public platform::Service {
 public:
  RecordingService() : platform::Service("TestService", "Test Service") {}
  std::mutex mutex;
  std::vector<std::string> events;
  std::atomic<bool> running{false};
  bool failInExecute = false;

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(mutex);
    return events;
  }

 protected:
  void Note(const std::string& e) {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back(e);
  }
  void OnStart(bool& started) override {
    Note("start");
    started = true;
  }
  void OnExecute() override {
    Note("execute");
    running = true;
    if (failInExecute) throw std::runtime_error("tick failed");
    while (!Terminated()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ProcessRequests();
    }
  }
  void OnStop(bool& stopped) override {
    Note("stop");
    stopped = true;
  }
  void OnShutdown() override { Note("shutdown"); }
};

inline void WaitRunning(RecordingService& s) {
  for (int i = 0; i < 1000 && !s.running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(s.running);
}

}  // namespace platform::test
