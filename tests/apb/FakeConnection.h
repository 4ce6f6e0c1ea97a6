// An in-process stand-in for a client connection: records every text sent to it and
// runs a write callback when a write opportunity is raised.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ClientConnection.h"

namespace apbtest {

class FakeConnection final : public platform::ClientConnection {
 public:
  explicit FakeConnection(int handle) : handle_(handle) {}
  int SocketHandle() const override { return handle_; }
  int SendText(std::string_view text) override {
    sent.emplace_back(text);
    return static_cast<int>(text.size());
  }
  void Write() override {
    if (onWrite) onWrite(*this);
  }
  bool OutputCongested() const override { return congested; }

  // Everything sent since the last call.
  std::vector<std::string> TakeSent() {
    std::vector<std::string> out;
    out.swap(sent);
    return out;
  }

  std::vector<std::string> sent;
  std::function<void(FakeConnection&)> onWrite;
  bool congested = false;  // what OutputCongested says

 private:
  int handle_;
};

}  // namespace apbtest
