// The control channel on Windows: not provided. Its one guarantee, that only the
// server's own account may connect, rests on Linux on the peer's uid; on Windows it
// would rest on the access list of the socket file or pipe, which Wine (where this
// build is tested) does not enforce, so it could not be shown to hold. The server
// logs that it runs without the channel and serves its clients as usual; apb-admin's
// status and save say the same.
#include "platform/ControlSocket.h"

namespace platform {
namespace {

constexpr const char* kNotAvailable = "the control channel is not available in the Windows build";

}  // namespace

bool ValidControlSocketPath(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "the control socket path is empty";
    return false;
  }
  return true;
}

bool ControlSocketPath(const std::string& stateFolder, std::string& path, std::string& origin,
                       std::string& error) {
  (void)error;
  std::string folder = stateFolder;
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '\\';
  path = folder + kControlSocketName;
  origin = "the state folder";
  return true;
}

ControlSocket::~ControlSocket() { Close(); }

bool ControlSocket::Open(const std::string& path, std::string& error) {
  path_ = path;
  error = kNotAvailable;
  return false;
}

void ControlSocket::Close() {}

void ControlSocket::Serve(const Handler&) {}

bool ControlRequest(const std::string&, std::string_view, int, std::string&, std::string& error) {
  error = kNotAvailable;
  return false;
}

}  // namespace platform
