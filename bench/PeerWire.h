// The two peer protocols the bench measures beside this server, as far as its load
// needs them: MQTT 3.1.1 (CONNECT, SUBSCRIBE, PUBLISH at QoS 1, PUBACK) and Redis's
// RESP (SUBSCRIBE, PUBLISH, SET). Builders return whole packets; the parsers take
// bytes and answer complete (with the bytes consumed), or need-more (0). No sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench::peer {

// ---- MQTT 3.1.1 ----

std::string MqttConnect(std::string_view clientId);
std::string MqttSubscribe(uint16_t packetId, std::string_view topic, int qos);
std::string MqttPublish(std::string_view topic, std::string_view payload, int qos, uint16_t packetId);
std::string MqttPubAck(uint16_t packetId);

// One control packet. For PUBLISH: the topic, packet id (QoS > 0) and payload; for
// PUBACK, SUBACK: the packet id; for CONNACK: `code` is its return code.
struct MqttPacket {
  int type = 0;  // 1..14: CONNECT .. DISCONNECT
  int flags = 0;
  int qos = 0;
  uint16_t packetId = 0;
  int code = 0;
  std::string_view topic;
  std::string_view payload;
};

// Bytes the packet at the front of `in` takes (0: incomplete; SIZE_MAX: malformed).
size_t ParseMqtt(std::string_view in, MqttPacket& packet);

// ---- RESP (Redis) ----

// A command as an array of bulk strings.
std::string RespCommand(const std::vector<std::string_view>& words);

// One reply: a simple string, error, integer or bulk (kind '+', '-', ':', '$'; `text`),
// or an array of those (kind '*'; `items`, nested arrays not supported).
struct RespReply {
  char kind = 0;
  std::string_view text;
  std::vector<std::string_view> items;
};

// Bytes the reply at the front of `in` takes (0: incomplete; SIZE_MAX: malformed).
size_t ParseResp(std::string_view in, RespReply& reply);

}  // namespace bench::peer
