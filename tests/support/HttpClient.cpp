// One HTTP exchange by hand over the loopback client.
#include "HttpClient.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "LoopbackClient.h"
#include "common/Text.h"

namespace testing_support {

// Walks the header text line by line and returns the value of the first line whose name matches,
// with leading spaces removed. A line without a colon, such as a status line like "HTTP/1.1 200
// OK", is passed over. A header with an empty value can't be told from an absent one.
std::string HttpReply::Header(std::string_view name) const {
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find("\r\n", start);
    if (end == std::string::npos) end = headers.size();
    const std::string_view line(headers.data() + start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && common::EqualsIgnoreCaseAscii(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    start = end + 2;
  }
  return "";
}

bool HttpExchange(uint16_t port, std::string_view request, HttpReply& reply, int timeoutMs) {
  reply = HttpReply{};
  LoopbackClient client;
  if (!client.Connect(port, timeoutMs) || !client.Send(request)) return false;
  std::string raw;
  const bool head = request.rfind("HEAD ", 0) == 0;
  // The deadline starts after connecting and sending, so reading has timeoutMs of its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (client.ReceiveSome(raw, static_cast<int>(left.count())) < 0) break;  // closed by the server
    // A whole reply with its length given ends the exchange, as a scraper would end it.
    const size_t headEnd = raw.find("\r\n\r\n");
    // The end of the headers may not be here yet, or may be split across two reads, so all of raw
    // is searched again each time.
    if (headEnd == std::string::npos) continue;
    HttpReply partial;
    partial.headers = raw.substr(0, headEnd + 2);
    const std::string length = partial.Header("Content-Length");
    // A HEAD reply may state a Content-Length without sending a body, so it ends at the headers.
    // Otherwise, with headEnd at 40 and a length of 5, the body starts at 44 and raw must hold 49
    // bytes. Without a length, reading goes on until the close or the deadline.
    if (head || (!length.empty() && raw.size() - (headEnd + 4) >= std::strtoull(length.c_str(), nullptr, 10)))
      break;
  }
  if (raw.empty()) return false;
  const size_t headEnd = raw.find("\r\n\r\n");
  const size_t lineEnd = raw.find("\r\n");
  const std::string statusLine = raw.substr(0, lineEnd);
  // "HTTP/1.1 200" has 12 characters and its code starts at index 9.
  if (statusLine.rfind("HTTP/1.", 0) == 0 && statusLine.size() >= 12)
    reply.status = std::atoi(statusLine.c_str() + 9);
  // The reply broke off within its headers: what came is still handed over, with an empty body.
  if (headEnd == std::string::npos) {
    reply.headers = lineEnd == std::string::npos ? "" : raw.substr(lineEnd + 2);
    return true;
  }
  // The length keeps the CR LF of the last header. With no headers at all, lineEnd equals headEnd
  // and the text is empty.
  reply.headers = lineEnd + 2 <= headEnd ? raw.substr(lineEnd + 2, headEnd - lineEnd) : "";
  reply.body = raw.substr(headEnd + 4);
  return true;
}

bool HttpGet(uint16_t port, std::string_view path, HttpReply& reply, int timeoutMs) {
  const std::string request =
      "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  return HttpExchange(port, request, reply, timeoutMs);
}

std::optional<double> SampleValue(std::string_view exposition, std::string_view sample) {
  size_t start = 0;
  while (start < exposition.size()) {
    size_t end = exposition.find('\n', start);
    if (end == std::string_view::npos) end = exposition.size();
    const std::string_view line = exposition.substr(start, end - start);
    // The space after the name must match too, so asking for "a_total" doesn't pick up
    // "a_total_sum 3".
    if (line.size() > sample.size() + 1 && line.substr(0, sample.size()) == sample &&
        line[sample.size()] == ' ') {
      return std::strtod(std::string(line.substr(sample.size() + 1)).c_str(), nullptr);
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace testing_support
