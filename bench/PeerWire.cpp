// MQTT 3.1.1 and RESP packets for the peer load driver.
#include "bench/PeerWire.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace bench::peer {

namespace {

// Equal to the SIZE_MAX that callers compare with. It cannot be mistaken for a consumed length or
// for 0, which asks for more bytes.
constexpr size_t kMalformed = std::numeric_limits<size_t>::max();

// High byte first, as MQTT sends its integers. Only the low 16 bits are kept, so a text given to
// PutText must be at most 65,535 bytes.
void PutU16(std::string& out, size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

void PutText(std::string& out, std::string_view text) {
  PutU16(out, text.size());
  out.append(text);
}

// The caller must have checked that at + 1 is inside `in`. The casts to uint8_t keep a byte of
// 0x80 or more from being sign-extended into the result.
uint16_t GetU16(std::string_view in, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(in[at]) << 8) | static_cast<uint8_t>(in[at + 1]));
}

// Fixed header (type and flags, remaining length as a variable byte integer) + body.
std::string Packet(int typeAndFlags, const std::string& body) {
  std::string out(1, static_cast<char>(typeAndFlags));
  size_t left = body.size();
  // Seven bits per byte, lowest first, the top bit saying that another follows: 321 = 65 + 2 * 128
  // becomes 0xC1 0x02. The test comes last so that an empty body still gets its one length byte,
  // 0.
  do {
    uint8_t byte = static_cast<uint8_t>(left % 128);
    left /= 128;
    if (left > 0) byte = static_cast<uint8_t>(byte | 0x80);
    out.push_back(static_cast<char>(byte));
  } while (left > 0);
  return out + body;
}

}  // namespace

std::string MqttConnect(std::string_view clientId) {
  std::string body;
  PutText(body, "MQTT");
  body.push_back(4);     // protocol level 3.1.1
  body.push_back(0x02);  // clean session
  PutU16(body, 0);       // no keep-alive: the runs are short
  PutText(body, clientId);
  return Packet(0x10, body);
}

std::string MqttSubscribe(uint16_t packetId, std::string_view topic, int qos) {
  std::string body;
  PutU16(body, packetId);
  PutText(body, topic);
  body.push_back(static_cast<char>(qos));
  // Type 8 with flags 0010, which the standard fixes for SUBSCRIBE; a broker must close the
  // connection on other flags.
  return Packet(0x82, body);
}

std::string MqttPublish(std::string_view topic, std::string_view payload, int qos, uint16_t packetId) {
  std::string body;
  PutText(body, topic);
  // A QoS 0 publish carries no packet id; ParseMqtt makes the same distinction when it reads one.
  if (qos > 0) PutU16(body, packetId);
  body.append(payload);
  return Packet(0x30 | (qos << 1), body);
}

std::string MqttPubAck(uint16_t packetId) {
  std::string body;
  PutU16(body, packetId);
  return Packet(0x40, body);
}

size_t ParseMqtt(std::string_view in, MqttPacket& packet) {
  if (in.size() < 2) return 0;
  size_t length = 0;
  size_t at = 1;
  // Shifts 0, 7, 14 and 21 are the four length bytes MQTT allows; a fifth is malformed. 0xC1 0x02
  // gives 65 | 2 << 7 = 321.
  for (int shift = 0;; shift += 7) {
    if (at >= in.size()) return 0;
    if (shift > 21) return kMalformed;
    const auto byte = static_cast<uint8_t>(in[at++]);
    length |= static_cast<size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  if (in.size() - at < length) return 0;
  const std::string_view body = in.substr(at, length);
  // Clears what an earlier packet left in the fields. The topic and payload set below are views
  // into `in`, valid only while the caller's buffer is unchanged.
  packet = MqttPacket{};
  packet.type = static_cast<uint8_t>(in[0]) >> 4;
  packet.flags = static_cast<uint8_t>(in[0]) & 0x0F;
  switch (packet.type) {
    case 2:  // CONNACK
      if (body.size() < 2) return kMalformed;
      // Byte 0 holds the session-present flag, byte 1 the return code.
      packet.code = static_cast<uint8_t>(body[1]);
      break;
    case 3: {  // PUBLISH
      packet.qos = (packet.flags >> 1) & 3;
      if (body.size() < 2) return kMalformed;
      const size_t topicLength = GetU16(body, 0);
      size_t pos = 2 + topicLength;
      if (body.size() < pos + (packet.qos > 0 ? 2 : 0)) return kMalformed;
      packet.topic = body.substr(2, topicLength);
      if (packet.qos > 0) {
        packet.packetId = GetU16(body, pos);
        pos += 2;
      }
      packet.payload = body.substr(pos);
      break;
    }
    case 4:  // PUBACK
    case 9:  // SUBACK
      if (body.size() < 2) return kMalformed;
      packet.packetId = GetU16(body, 0);
      // Only the first return code is read, which suffices because MqttSubscribe asks for one
      // topic per packet.
      if (packet.type == 9 && body.size() >= 3) packet.code = static_cast<uint8_t>(body[2]);
      break;
    // Other types still report their length, so the caller can step over them.
    default:
      break;
  }
  return at + length;
}

// Each word goes out with its byte count, so a payload may itself contain line ends: {"SET", "k",
// "v"} starts "*3\r\n$3\r\nSET\r\n".
std::string RespCommand(const std::vector<std::string_view>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (std::string_view w : words) {
    out += "$" + std::to_string(w.size()) + "\r\n";
    out.append(w);
    out += "\r\n";
  }
  return out;
}

namespace {

// One element that is not an array at `at`: its kind and text, and where it ends.
size_t ParseRespScalar(std::string_view in, size_t at, char& kind, std::string_view& text) {
  const size_t eol = in.find("\r\n", at);
  if (eol == std::string_view::npos) return 0;
  kind = in[at];
  const std::string_view head = in.substr(at + 1, eol - at - 1);
  if (kind == '+' || kind == '-' || kind == ':') {
    text = head;
    return eol + 2;
  }
  if (kind != '$') return kMalformed;
  long long length = 0;
  if (std::from_chars(head.data(), head.data() + head.size(), length).ec != std::errc()) return kMalformed;
  if (length < 0) {  // the null bulk string
    text = {};
    return eol + 2;
  }
  const size_t start = eol + 2;
  const auto size = static_cast<size_t>(length);
  // Waits for the closing line end too: "$3\r\nabc\r\n" has start 4 and size 3, and takes 9 bytes.
  if (in.size() < start + size + 2) return 0;
  text = in.substr(start, size);
  return start + size + 2;
}

}  // namespace

size_t ParseResp(std::string_view in, RespReply& reply) {
  if (in.empty()) return 0;
  // No progress is kept between calls: after a 0 the caller passes the same bytes again with more
  // behind them, and the items are collected afresh.
  reply.items.clear();
  reply.text = {};
  if (in[0] != '*') return ParseRespScalar(in, 0, reply.kind, reply.text);
  reply.kind = '*';
  const size_t eol = in.find("\r\n");
  if (eol == std::string_view::npos) return 0;
  long long count = 0;
  if (std::from_chars(in.data() + 1, in.data() + eol, count).ec != std::errc()) return kMalformed;
  size_t at = eol + 2;
  // A count of 0 or below (an empty or null array) skips the loop and consumes just the header
  // line.
  for (long long i = 0; i < count; ++i) {
    if (at >= in.size()) return 0;
    if (in[at] == '*') return kMalformed;
    char kind = 0;
    std::string_view text;
    const size_t end = ParseRespScalar(in, at, kind, text);
    if (end == 0 || end == kMalformed) return end;
    reply.items.push_back(text);
    at = end;
  }
  return at;
}

}  // namespace bench::peer
