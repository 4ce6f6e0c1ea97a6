// A link that can be made to go silent: two network namespaces, the server's and the
// client's, joined by a veth pair. Silence() makes every frame between them go to a
// hardware address neither end has, so both receiving ends drop them as not theirs:
// no reset, no error, no change of the link, as when a controller's cable is pulled
// or a switch between them dies. Linux only (network namespaces, iproute2's `ip`);
// needs the privilege to make a namespace (root, as in CI).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

// Thread rule: the owner calls everything; each side's work runs on a thread of its
// own that sits in that side's namespace. A namespace, its links and its programs
// belong to that thread (and the programs started from it): the rest of the process
// keeps the machine's network, and the kernel removes it all when the threads and
// programs end, also when the test is interrupted or killed.
class SilentLink {
 public:
  static constexpr const char* kServerAddress = "10.214.0.1";
  static constexpr const char* kClientAddress = "10.214.0.2";

  SilentLink();  // builds both namespaces and the link; Error() says why it could not
  ~SilentLink();
  SilentLink(const SilentLink&) = delete;
  SilentLink& operator=(const SilentLink&) = delete;

  // "" when the link is up; else why it could not be made.
  const std::string& Error() const { return error_; }
  // Runs f on the thread in the server's (the client's) namespace and waits for it.
  // Sockets made and programs started there live in that namespace.
  void OnServerSide(const std::function<void()>& f);
  void OnClientSide(const std::function<void()>& f);
  // Frames both ways are lost from now on; Heal() brings them back. False with `why`
  // when `ip` fails.
  bool Silence(std::string& why);
  bool Heal(std::string& why);

 private:
  class Side;
  bool PointAt(const char* serverMac, const char* clientMac, std::string& why);

  std::unique_ptr<Side> server_;
  std::unique_ptr<Side> client_;
  std::string error_;
};

}  // namespace testing_support
