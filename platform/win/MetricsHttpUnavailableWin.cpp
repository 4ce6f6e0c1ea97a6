// The metrics endpoint of a Windows build made without civetweb (its Debian source
// could not be fetched when the build was configured: cmake/CivetwebWindows.cmake).
// A set APB_METRICS_LISTEN is parsed as everywhere; starting the endpoint fails with
// a reason that says so, and the server runs on without it.
#include "platform/MetricsHttp.h"

namespace platform {

MetricsHttpServer::~MetricsHttpServer() { Stop(); }

bool MetricsHttpServer::SupportsIpv6() { return true; }

bool MetricsHttpServer::Start(const HttpListenAddress& address, Render, std::string& error) {
  error = "cannot serve metrics at " + address.Text() + ": metrics are not available in the Windows build";
  return false;
}

void MetricsHttpServer::Stop() {
  context_ = nullptr;
  render_ = nullptr;
}

int MetricsHttpServer::HandleRequest(mg_connection*, void*) { return 0; }

}  // namespace platform
