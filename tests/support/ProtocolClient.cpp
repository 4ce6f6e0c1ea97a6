// The protocol client and the message and record helpers.
#include "ProtocolClient.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "apb/Crc.h"

namespace testing_support {

namespace {

// Unread bytes at the loopback socket whose local port is `local` and remote port
// `remote` (/proc/net/tcp and tcp6: "sl local rem st tx_queue:rx_queue ..."), or -1
// when there is none.
long UnreadAt(uint16_t local, uint16_t remote) {
  // A dual-stack listener's IPv4 connections are listed in tcp6, so both tables are searched.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, localAddress, remoteAddress, state, queues;
      if (!(fields >> sl >> localAddress >> remoteAddress >> state >> queues)) continue;
      auto portOf = [](const std::string& address) {
        const auto colon = address.rfind(':');
        // Ports are in hexadecimal after the last colon: 0100007F:04E2 gives 1250. Without a colon
        // the -1 matches no port.
        return colon == std::string::npos ? -1L : std::strtol(address.c_str() + colon + 1, nullptr, 16);
      };
      // Both ends of a loopback connection have a row here. The server's has its own port as
      // local, so the client's row, with the ports swapped, is passed over.
      if (portOf(localAddress) != local || portOf(remoteAddress) != remote) continue;
      const auto colon = queues.find(':');
      if (colon == std::string::npos) continue;
      // The part after the colon is the receive queue, also in hexadecimal: 00000000:0000001A
      // means 26 unread bytes.
      return std::strtol(queues.c_str() + colon + 1, nullptr, 16);
    }
  }
  return -1;
}

}  // namespace

bool WaitServerRead(int clientFd, uint16_t serverPort, int timeoutMs) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  const uint16_t clientPort =
      ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // A missing row gives -1, which is not taken as read, so the wait goes on until the row shows 0
  // or the time is up.
  while (UnreadAt(serverPort, clientPort) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The checksum covers the body lines alone, so it is computed before it and END are appended;
// ChecksumValid() cuts off the same two lines. body is a copy, and the caller's list stays as it
// was.
std::string Frame(apb::LineList body) {
  const std::string crc = apb::CrcText(apb::JoinLines(body));
  body.push_back(crc);
  body.emplace_back("END");
  return apb::JoinLines(body);
}

std::string BatchMessage(uint32_t id, const std::vector<Record>& records) {
  apb::LineList body{"BEGIN", std::to_string(id)};
  for (const auto& r : records) {
    body.push_back(std::to_string(r.key) + "," + std::to_string(r.stamp) + "," + std::to_string(r.mark));
  }
  return Frame(body);
}

bool ReportNewKeys(ProtocolClient& c, int batches, uint32_t& nextId, int64_t& nextKey,
                   std::set<int64_t>& keys, std::string& why) {
  std::string burst;
  for (int i = 0; i < batches; ++i) {
    // Noted before anything is sent, so after a failure keys also holds keys whose batch was never
    // acknowledged.
    keys.insert(nextKey);
    burst += BatchMessage(nextId++, {{nextKey++, 1, 1}});
  }
  if (!c.Send(burst)) {
    why = "the batches could not be sent";
    return false;
  }
  apb::LineList m;
  for (int i = 0; i < batches; ++i) {
    if (!c.Read(m, 10000) || m.empty() || m.front() != "ANSWER") {
      why = "no answer to batch " + std::to_string(i);
      return false;
    }
  }
  return true;
}

std::string AnswerMessage(uint32_t id, int result) {
  return Frame({"ANSWER", std::to_string(id), std::to_string(result)});
}

bool ChecksumValid(const apb::LineList& message) {
  if (message.size() < 3 || message.back() != "END") return false;
  const apb::LineList body(message.begin(), message.end() - 2);
  return apb::CrcText(apb::JoinLines(body)) == message[message.size() - 2];
}

std::vector<Record> RecordsOf(const apb::LineList& batch) {
  std::vector<Record> out;
  // Skips BEGIN and the id in front and the checksum and END behind: of 5 lines only index 2 is a
  // record. Adding to i instead of subtracting from size() avoids wrapping below zero on a short
  // list.
  for (size_t i = 2; i + 2 < batch.size(); ++i) {
    Record r{};
    long long key = 0;
    long stamp = 0;
    unsigned mark = 0;
    if (std::sscanf(batch[i].c_str(), "%lld,%ld,%u", &key, &stamp, &mark) == 3) {
      r.key = key;
      r.stamp = static_cast<int32_t>(stamp);
      r.mark = static_cast<uint8_t>(mark);
      out.push_back(r);
    }
  }
  return out;
}

std::string StateBytes(const std::vector<Record>& records) {
  std::string out;
  for (const auto& r : records) {
    // Unsigned copies make the shifts well defined for negative values. Lowest byte first: key 258
    // begins 02 01, then six zero bytes.
    const auto k = static_cast<uint64_t>(r.key);
    const auto s = static_cast<uint32_t>(r.stamp);
    for (int i = 0; i < 8; ++i) out += static_cast<char>(k >> (8 * i));
    for (int i = 0; i < 4; ++i) out += static_cast<char>(s >> (8 * i));
    out += static_cast<char>(r.mark);
  }
  return out;
}

std::vector<Record> RecordsOfState(const std::string& bytes) {
  std::vector<Record> out;
  // A last piece shorter than 13 bytes is ignored: 30 bytes give 2 records.
  for (size_t off = 0; off + 13 <= bytes.size(); off += 13) {
    uint64_t k = 0;
    uint32_t s = 0;
    // Through uint8_t first, because a signed char of 0xFF would widen to all ones and spoil the
    // higher bytes.
    for (int i = 0; i < 8; ++i) k |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[off + i])) << (8 * i);
    for (int i = 0; i < 4; ++i)
      s |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[off + 8 + i])) << (8 * i);
    out.push_back({static_cast<int64_t>(k), static_cast<int32_t>(s), static_cast<uint8_t>(bytes[off + 12])});
  }
  return out;
}

bool ProtocolClient::TakeMessage(apb::LineList& message) {
  // Whole lines only; a message ends at a line that is exactly "END".
  message.clear();
  size_t pos = 0;
  for (;;) {
    const size_t eol = pending_.find("\r\n", pos);
    // pending_ is left whole until END is found, so the next call parses the partial message again
    // from its start. message may then hold lines although the result is false.
    if (eol == std::string::npos) return false;
    message.push_back(pending_.substr(pos, eol - pos));
    pos = eol + 2;
    if (message.back() == "END") {
      pending_.erase(0, pos);
      return true;
    }
  }
}

bool ProtocolClient::Join(uint16_t port, int timeoutMs) {
  apb::LineList m;
  return Connect(port, timeoutMs) && Read(m, timeoutMs) && !m.empty() && m.front() == "TIMESET";
}

bool ProtocolClient::Read(apb::LineList& message, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // One receive can bring several messages, so those already buffered are handed out before the
    // socket is waited on.
    if (TakeMessage(message)) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return false;
    if (conn_.ReceiveSome(pending_, static_cast<int>(left)) < 0) return TakeMessage(message);
  }
}

bool ProtocolClient::Silent(int ms) {
  if (!pending_.empty()) return false;
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    // Anything but 0 ends the silence, a closed connection (-1) included. The minimum of 1 ms
    // keeps a rest below a millisecond from becoming a busy loop.
    if (conn_.ReceiveSome(got, static_cast<int>(std::max<long>(left, 1))) != 0) {
      // Kept for the next Read().
      pending_ += got;
      return false;
    }
  }
  return true;
}

bool ProtocolClient::ReadBatch(apb::LineList& batch, int timeoutMs, int result) {
  if (!Read(batch, timeoutMs)) return false;
  if (batch.empty() || batch.front() != "BEGIN" || !ChecksumValid(batch)) return false;
  // ChecksumValid() has made sure of at least three lines, so batch[1] exists.
  if (result != kNoAnswer) return Send(AnswerMessage(static_cast<uint32_t>(std::stoul(batch[1])), result));
  return true;
}

}  // namespace testing_support
