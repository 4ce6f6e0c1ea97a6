// The metrics endpoint's address setting, and its HTTP behaviour over real loopback
// connections.
#include "platform/MetricsHttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "HttpClient.h"
#include "LoopbackClient.h"

namespace {

using platform::HttpListenAddress;
using platform::MetricsHttpServer;
using namespace testing_support;

// A running endpoint on a loopback port the system picked, whose document counts its
// renders; `address` names the port bound.
class MetricsHttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    address.host = "127.0.0.1";
    address.port = 0;
    std::string error;
    ASSERT_TRUE(server.Start(
        address, [this] { return "# TYPE t_total counter\nt_total " + std::to_string(++renders) + "\n"; },
        error))
        << error;
    address.port = server.BoundPort();
    ASSERT_NE(address.port, 0) << "the port bound is not known";
  }
  HttpListenAddress address;
  std::atomic<int> renders{0};
  MetricsHttpServer server;
};

TEST_F(MetricsHttpServerTest, ServesTheDocumentAtItsPathOnly) {
  struct Case {
    const char* request;
    int status;
    bool rendered;  // the document is in the body
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, true},
      {"GET /metrics HTTP/1.0\r\n\r\n", 200, true},
      {"GET /metrics?name[]=x HTTP/1.1\r\nHost: x\r\n\r\n", 200, true},  // a query changes nothing
      {"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404, false},
      {"GET /metrics/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, false},
      {"GET /metricsx HTTP/1.1\r\nHost: x\r\n\r\n", 404, false},
      {"GET /Metrics HTTP/1.1\r\nHost: x\r\n\r\n", 404, false},
      {"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404, false},
      {"GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404, false},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 405, false},
      {"PUT /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, false},
      {"DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 405, false},
  };
  for (const Case& c : cases) {
    HttpReply reply;
    ASSERT_TRUE(HttpExchange(address.port, c.request, reply)) << c.request;
    EXPECT_EQ(reply.status, c.status) << c.request;
    EXPECT_EQ(reply.body.find("t_total ") != std::string::npos, c.rendered) << c.request << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.Header("Content-Type"), MetricsHttpServer::kContentType) << c.request;
      EXPECT_FALSE(reply.Header("Content-Length").empty()) << c.request;
    }
  }
  // Each GET and HEAD rendered anew; nothing else did.
  EXPECT_EQ(renders.load(), 4);
}

// Requests that are malformed or too large get an error or a closed connection; the
// endpoint serves the next request as before.
TEST_F(MetricsHttpServerTest, HostileRequestsLeaveItServing) {
  struct Case {
    std::string request;
    bool mayServe;  // the document may come back
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " +
           std::string(MetricsHttpServer::kMaxRequestBytes * 2, 'a') + "\r\n\r\n",
       false},
      {std::string("\x01\x02\x03 garbage\r\n\r\n"), false},
      {"GET " + std::string(MetricsHttpServer::kMaxRequestBytes * 2, '/') + " HTTP/1.1\r\n\r\n", false},
      {"GET /metrics HTTP/9.9\r\n\r\n", false},
      // A body a GET does not need, announced but never sent.
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    HttpReply reply;
    HttpExchange(address.port, c.request, reply, 10000);
    if (!c.mayServe) {
      EXPECT_NE(reply.status, 200) << c.request.substr(0, 60);
    }
    HttpReply good;
    ASSERT_TRUE(HttpGet(address.port, MetricsHttpServer::kPath, good)) << c.request.substr(0, 60);
    EXPECT_EQ(good.status, 200) << c.request.substr(0, 60);
  }
}

// Clients that connect and send nothing hold the endpoint's threads for at most the
// request timeout: a scrape behind them still gets through.
TEST_F(MetricsHttpServerTest, IdleConnectionsDoNotHoldItForever) {
  std::vector<LoopbackClient> idle(MetricsHttpServer::kThreads + 2);
  for (LoopbackClient& c : idle) ASSERT_TRUE(c.Connect(address.port));
  HttpReply reply;
  ASSERT_TRUE(
      HttpGet(address.port, MetricsHttpServer::kPath, reply, MetricsHttpServer::kRequestTimeoutMs * 6));
  EXPECT_EQ(reply.status, 200);
}

TEST_F(MetricsHttpServerTest, StopEndsServingAndRendering) {
  HttpReply reply;
  ASSERT_TRUE(HttpGet(address.port, MetricsHttpServer::kPath, reply));
  server.Stop();
  EXPECT_FALSE(server.Running());
  EXPECT_EQ(server.BoundPort(), 0);
  const int rendered = renders.load();
  LoopbackClient late;
  EXPECT_FALSE(late.Connect(address.port, 200));
  EXPECT_EQ(renders.load(), rendered);
  server.Stop();  // a second stop does nothing
}

TEST_F(MetricsHttpServerTest, APortInUseIsAFailureNamingTheAddress) {
  MetricsHttpServer second;
  std::string error;
  EXPECT_FALSE(second.Start(
      address, [] { return std::string(); }, error));
  EXPECT_FALSE(second.Running());
  EXPECT_NE(error.find(address.Text()), std::string::npos) << error;
  // The first is untouched.
  HttpReply reply;
  ASSERT_TRUE(HttpGet(address.port, MetricsHttpServer::kPath, reply));
  EXPECT_EQ(reply.status, 200);
}

}  // namespace
