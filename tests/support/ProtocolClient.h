// Test helpers that speak the server's line protocol on loopback: a client that reads
// whole messages, the messages a client sends, the records of a batch and of the
// state file, and waiting until the server has read what was sent.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "LoopbackClient.h"
#include "apb/Lines.h"

namespace testing_support {

// Waits until the server's end of the loopback connection `clientFd` has to
// `serverPort` holds no unread byte, i.e. the server has read all that was sent;
// false on timeout. Thread rule: any.
bool WaitServerRead(int clientFd, uint16_t serverPort, int timeoutMs);

struct Record {
  int64_t key;
  int32_t stamp;
  uint8_t mark;
  bool operator==(const Record&) const = default;
};

// The message with its checksum line and "END" appended, every line ended by CR LF.
std::string Frame(apb::LineList body);
std::string BatchMessage(uint32_t id, const std::vector<Record>& records);
std::string AnswerMessage(uint32_t id, int result);
// True when the message ends in "END" and its checksum line matches its text.
bool ChecksumValid(const apb::LineList& message);
// The record lines of a batch message ("BEGIN", id, records..., checksum, "END").
std::vector<Record> RecordsOf(const apb::LineList& batch);

class ProtocolClient;
// Sends `batches` batches of one new key each in one write (ids and keys taken from
// `nextId` and `nextKey`, which move on) and reads an "ANSWER" for each; the keys go
// to `keys`. False, with `why`, when an acknowledgement does not come or is no answer.
bool ReportNewKeys(ProtocolClient& c, int batches, uint32_t& nextId, int64_t& nextKey,
                   std::set<int64_t>& keys, std::string& why);

// The state file's bytes for records, 13 each.
std::string StateBytes(const std::vector<Record>& records);
std::vector<Record> RecordsOfState(const std::string& bytes);

// A client of the server's line protocol on loopback.
class ProtocolClient {
 public:
  bool Connect(uint16_t port, int timeoutMs = 5000) { return conn_.Connect(port, timeoutMs); }
  LoopbackClient& Connection() { return conn_; }
  bool Send(const std::string& bytes) { return conn_.Send(bytes); }
  // Connects and takes the first message, which must be the client's "TIMESET".
  bool Join(uint16_t port, int timeoutMs = 5000);

  // The next whole message (lines up to and including "END"); false on timeout or
  // when the server closed the connection.
  bool Read(apb::LineList& message, int timeoutMs);
  // True when no byte at all arrives within ms.
  bool Silent(int ms);
  // Reads the next message and checks it is a valid batch; acknowledges it with
  // `result` unless result is kNoAnswer.
  static constexpr int kNoAnswer = 1000;
  bool ReadBatch(apb::LineList& batch, int timeoutMs, int result = 0);

 private:
  bool TakeMessage(apb::LineList& message);
  LoopbackClient conn_;
  std::string pending_;
};

}  // namespace testing_support
