// Test helper: one HTTP/1.1 exchange over loopback, written and read by hand so tests
// see exactly what the server sends, and the value of a sample in a Prometheus text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

struct HttpReply {
  int status = 0;       // of the status line; 0 when none came
  std::string headers;  // the header lines, CR LF kept
  std::string body;
  // The value of the header `name` (ASCII case ignored), or "" when absent.
  std::string Header(std::string_view name) const;
};

// Connects to 127.0.0.1:port, sends `request` as it stands and reads the reply: its
// headers (all of it for HEAD), then the body up to its Content-Length, or until the
// server closes the connection when it gives none. False when no connection could
// be made or nothing arrived within timeoutMs.
bool HttpExchange(uint16_t port, std::string_view request, HttpReply& reply, int timeoutMs = 10000);
// GET `path` with a Host header and "Connection: close".
bool HttpGet(uint16_t port, std::string_view path, HttpReply& reply, int timeoutMs = 10000);

// The value of the sample `sample` (a metric name with its labels exactly as written,
// e.g. apb_answers_total{status="0"}) in a text exposition; nullopt when absent.
std::optional<double> SampleValue(std::string_view exposition, std::string_view sample);

}  // namespace testing_support
