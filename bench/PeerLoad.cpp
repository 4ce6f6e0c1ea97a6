// apb-peerload: the load of apb-loadgen, played against the nearest peers of this
// server over their own protocols, so that scripts/bench can set their figures beside
// this server's: mosquitto (MQTT 3.1.1, publishers and subscribers at QoS 1: the broker
// acknowledges each publish, each subscriber acknowledges each delivery) and Redis
// (PUBLISH to SUBSCRIBE'd connections: no acknowledgement of a delivery). A message is
// the very text this server's controllers exchange: one batch message of the records.
//
//   apb-peerload propagation --proto mqtt|redis --port P --clients N [--records R]
//                            [--reports 300] [--warmup 5]
//     One publisher and N subscribers. Per report (one message of R new records), the
//     time from its publish to the moment the last subscriber has it; one report at a
//     time, the subscribers' acknowledgements sent after it is measured (as
//     apb-loadgen propagation does). Prints "propagation clients=N records=R
//     reports=.. median_us=.. p90_us=.. p99_us=.. max_us=..".
//
//   apb-peerload saturated --proto mqtt|redis --port P --passive N [--window 3000]
//                          [--seconds 8] [--publishers 10] [--batch 10] [--keys 100000]
//                          [--total T]
//     The publishers keep at most W records ahead of the slowest subscriber, messages
//     of --batch records each, keys cycling over --keys cards. Prints "saturated
//     passive=N seconds=S rate=.. slowest_rate=.. generator_cpu=.. complete=0|1" (as
//     apb-loadgen saturated: records per second per subscriber, the mean and the
//     slowest; complete=1 when every subscriber had every record within 5 s after).
//     --total T: T records at most, the run ending once every subscriber has them.
//
//   apb-peerload write --port P [--records R] [--seconds 5] [--warmup-s 1]
//     Redis: one connection, SET of one batch text of R records at a time (keys over
//     100,000 cards), the next sent when "+OK" came. Prints "write records=R
//     writes=.. writes_per_s=.. median_us=.. p99_us=.. max_us=..". Against a server
//     with appendfsync always, the counterpart of apb-loadgen ack.
//
// Every run is bounded: 30 s per report or handshake, the given seconds otherwise.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/LoadClient.h"
#include "bench/PeerWire.h"
#include "platform/ProcessInfo.h"

namespace {

using bench::Clock;
namespace peer = bench::peer;

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr std::string_view kTopic = "apb/records";
constexpr auto kWait = std::chrono::seconds(30);

enum class Proto { Mqtt, Redis };

// --name value options; --proto is the only text.
class Options {
 public:
  Options(int argc, char** argv) {
    for (int i = 2; i + 1 < argc; i += 2) values_[argv[i]] = argv[i + 1];
    ok_ = argc >= 2 && (argc - 2) % 2 == 0;
  }
  bool Ok() const { return ok_; }
  double Get(const std::string& name, double def) const {
    auto it = values_.find(name);
    return it == values_.end() ? def : std::atof(it->second.c_str());
  }
  std::string Text(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
  }

 private:
  std::map<std::string, std::string> values_;
  bool ok_ = true;
};

// Publishers (indexes 0..P-1) and subscribers (P..) of one peer, on one epoll set.
// A publisher's acknowledgement is MQTT's PUBACK or any Redis reply ("+OK", the
// receivers' count). Thread rule: one thread.
class Peers {
 public:
  Peers(Proto proto, uint16_t port, bool deferAcks) : proto_(proto), port_(port), deferAcks_(deferAcks) {}

  std::function<void(size_t subscriber, std::string_view payload)> onPayload = [](size_t, std::string_view) {
  };
  std::function<void(size_t publisher)> onAck = [](size_t) {};

  // Connects and handshakes every link; true when all are ready within 30 s.
  bool Open(size_t publishers, size_t subscribers) {
    publishers_ = publishers;
    links_.resize(publishers + subscribers);
    for (size_t i = 0; i < links_.size(); ++i) {
      Link& l = links_[i];
      if (!l.conn.Connect(port_, 10000) || !events_.Add(l.conn.Fd(), i)) {
        std::fprintf(stderr, "apb-peerload: cannot connect link %zu to port %u\n", i, port_);
        return false;
      }
      const bool sub = i >= publishers;
      const std::string id = "apb-" + std::to_string(::getpid()) + "-" + std::to_string(i);
      if (proto_ == Proto::Mqtt) {
        std::string hello = peer::MqttConnect(id);
        if (sub) hello += peer::MqttSubscribe(1, kTopic, 1);
        l.conn.Send(hello);
      } else if (sub) {
        l.conn.Send(peer::RespCommand({"SUBSCRIBE", kTopic}));
      } else {
        l.ready = true;
      }
    }
    const auto deadline = Clock::now() + kWait;
    while (!g_stop && Clock::now() < deadline) {
      if (std::all_of(links_.begin(), links_.end(), [](const Link& l) { return l.ready; })) return true;
      Serve(20);
    }
    const auto notReady = std::count_if(links_.begin(), links_.end(), [](const Link& l) { return !l.ready; });
    std::fprintf(stderr, "apb-peerload: %ld of %zu links not ready\n", static_cast<long>(notReady),
                 links_.size());
    return false;
  }

  void Publish(size_t publisher, std::string_view payload) {
    Link& l = links_[publisher];
    if (proto_ == Proto::Mqtt) {
      l.nextId = static_cast<uint16_t>(l.nextId % 65535 + 1);
      l.conn.Send(peer::MqttPublish(kTopic, payload, 1, l.nextId));
    } else {
      l.conn.Send(peer::RespCommand({"PUBLISH", kTopic, payload}));
    }
  }

  void SendRaw(size_t link, std::string_view bytes) { links_[link].conn.Send(bytes); }

  // The PUBACKs held back (deferAcks), sent now.
  void SendOwedAcks() {
    for (Link& l : links_) {
      if (l.owed.empty()) continue;
      std::string acks;
      for (uint16_t id : l.owed) acks += peer::MqttPubAck(id);
      l.owed.clear();
      l.conn.Send(acks);
    }
  }

  void Flush() {
    for (Link& l : links_) {
      if (l.conn.HasPending()) l.conn.Flush();
    }
  }

  // Waits up to timeoutMs for events and handles what arrived. False once a link failed.
  bool Serve(int timeoutMs) {
    events_.Wait(timeoutMs, [&](uint64_t tag) { Read(static_cast<size_t>(tag)); });
    return !failed_;
  }

 private:
  struct Link {
    bench::Connection conn;
    std::string in;
    bool ready = false;
    uint16_t nextId = 0;
    std::vector<uint16_t> owed;
  };

  void Read(size_t i) {
    Link& l = links_[i];
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(l.conn.Fd(), buffer, sizeof buffer, 0);
      if (n > 0) {
        l.in.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) Fail(i, "closed by the peer");
      break;
    }
    const std::string_view in(l.in);
    size_t at = 0;
    while (at < in.size()) {
      const size_t used = proto_ == Proto::Mqtt ? HandleMqtt(i, in.substr(at)) : HandleResp(i, in.substr(at));
      if (used == 0) break;
      if (used == SIZE_MAX) {
        Fail(i, "sent bytes that do not parse");
        l.in.clear();
        return;
      }
      at += used;
    }
    l.in.erase(0, at);
  }

  size_t HandleMqtt(size_t i, std::string_view in) {
    peer::MqttPacket p;
    const size_t used = peer::ParseMqtt(in, p);
    if (used == 0 || used == SIZE_MAX) return used;
    Link& l = links_[i];
    const bool sub = i >= publishers_;
    if (p.type == 2) {  // CONNACK
      if (p.code != 0) Fail(i, "connection refused");
      if (!sub) l.ready = true;
    } else if (p.type == 9) {  // SUBACK
      if (p.code > 2) Fail(i, "subscription refused");
      l.ready = true;
    } else if (p.type == 3) {  // PUBLISH
      if (p.qos == 1) {
        if (deferAcks_) {
          l.owed.push_back(p.packetId);
        } else {
          l.conn.Send(peer::MqttPubAck(p.packetId));
        }
      }
      if (sub) onPayload(i - publishers_, p.payload);
    } else if (p.type == 4) {  // PUBACK
      onAck(i);
    }
    return used;
  }

  size_t HandleResp(size_t i, std::string_view in) {
    peer::RespReply r;
    const size_t used = peer::ParseResp(in, r);
    if (used == 0 || used == SIZE_MAX) return used;
    const bool sub = i >= publishers_;
    if (r.kind == '-') {
      Fail(i, "an error reply");
    } else if (sub && r.kind == '*' && r.items.size() == 3 && r.items[0] == "subscribe") {
      links_[i].ready = true;
    } else if (sub && r.kind == '*' && r.items.size() == 3 && r.items[0] == "message") {
      onPayload(i - publishers_, r.items[2]);
    } else if (!sub) {
      onAck(i);
    }
    return used;
  }

  void Fail(size_t i, const char* what) {
    if (!failed_) std::fprintf(stderr, "apb-peerload: link %zu %s\n", i, what);
    failed_ = true;
  }

  Proto proto_;
  uint16_t port_;
  bool deferAcks_;
  size_t publishers_ = 0;
  std::vector<Link> links_;
  bench::EventSet events_;
  bool failed_ = false;
};

std::string RecordLine(int64_t key, int64_t stamp, int mark) {
  return std::to_string(key) + "," + std::to_string(stamp) + "," + std::to_string(mark);
}

// The record lines of a batch text: every line after "BEGIN" and the id that parses.
template <typename Each>
void ForEachRecord(std::string_view text, Each each) {
  size_t at = 0;
  for (int line = 0; at < text.size(); ++line) {
    size_t eol = text.find("\r\n", at);
    if (eol == std::string_view::npos) eol = text.size();
    int64_t key = 0;
    int32_t stamp = 0;
    uint32_t mark = 0;
    if (line >= 2 && bench::ParseRecordLine(text.substr(at, eol - at), key, stamp, mark)) {
      if (!each(key, stamp)) return;
    }
    at = eol + 2;
  }
}

bool ParseProto(const Options& o, Proto& proto) {
  const std::string name = o.Text("--proto");
  if (name == "mqtt") proto = Proto::Mqtt;
  if (name == "redis") proto = Proto::Redis;
  return name == "mqtt" || name == "redis";
}

// ---- propagation ----

int RunPropagation(Proto proto, const Options& o) {
  const auto port = static_cast<uint16_t>(o.Get("--port", 0));
  const auto n = static_cast<size_t>(o.Get("--clients", 10));
  const auto records = static_cast<int64_t>(std::max(1.0, o.Get("--records", 1)));
  const int reports = static_cast<int>(o.Get("--reports", 300));
  const int warmup = static_cast<int>(o.Get("--warmup", 5));
  const int total = warmup + reports;
  Peers peers(proto, port, /*deferAcks=*/true);
  if (!peers.Open(1, n)) return 1;
  const int64_t keyBase = 1'000'000'000;
  std::vector<std::vector<uint8_t>> seen(n, std::vector<uint8_t>(static_cast<size_t>(total), 0));
  std::vector<size_t> have(static_cast<size_t>(total), 0);
  std::vector<Clock::time_point> sentAt(static_cast<size_t>(total));
  std::vector<double> latencyUs;
  peers.onPayload = [&](size_t i, std::string_view payload) {
    const auto now = Clock::now();
    ForEachRecord(payload, [&](int64_t key, int32_t) {
      const int64_t r = (key - keyBase) / records;
      if (r >= 0 && r < total && !seen[i][static_cast<size_t>(r)]) {
        seen[i][static_cast<size_t>(r)] = 1;
        if (++have[static_cast<size_t>(r)] == n && r >= warmup) {
          latencyUs.push_back(Seconds(now - sentAt[static_cast<size_t>(r)]) * 1e6);
        }
      }
      return false;  // a message is one report: its first record names it
    });
  };
  uint32_t batchId = 0;
  std::vector<std::string> lines;
  int done = 0;
  for (int r = 0; r < total && !g_stop; ++r, ++done) {
    lines.clear();
    for (int64_t j = 0; j < records; ++j) lines.push_back(RecordLine(keyBase + r * records + j, 1, 1));
    batchId = batchId % 65534 + 1;
    const std::string payload = bench::BatchText(batchId, lines);
    sentAt[static_cast<size_t>(r)] = Clock::now();
    peers.Publish(0, payload);
    const auto deadline = Clock::now() + kWait;
    bool ok = true;
    while (ok && have[static_cast<size_t>(r)] < n && Clock::now() < deadline) {
      peers.Flush();
      ok = peers.Serve(100);
    }
    if (have[static_cast<size_t>(r)] < n) break;
    peers.SendOwedAcks();
    // Let the peer take the acknowledgements before the next report.
    const auto settle = Clock::now() + std::chrono::milliseconds(10);
    while (Clock::now() < settle) peers.Serve(2);
  }
  if (done < total) {
    std::fprintf(stderr, "apb-peerload: only %d of %d reports reached all %zu subscribers\n", done, total, n);
    return 1;
  }
  std::printf(
      "propagation clients=%zu records=%lld reports=%zu median_us=%.0f p90_us=%.0f p99_us=%.0f max_us=%.0f\n",
      n, static_cast<long long>(records), latencyUs.size(), bench::Percentile(latencyUs, 50),
      bench::Percentile(latencyUs, 90), bench::Percentile(latencyUs, 99), bench::Percentile(latencyUs, 100));
  return 0;
}

// ---- saturated fan-out ----

int RunSaturated(Proto proto, const Options& o) {
  const auto port = static_cast<uint16_t>(o.Get("--port", 0));
  const auto n = static_cast<size_t>(o.Get("--passive", 100));
  const auto publishers = static_cast<size_t>(std::max(1.0, o.Get("--publishers", 10)));
  const auto batch = static_cast<uint64_t>(std::max(1.0, o.Get("--batch", 10)));
  const auto window = static_cast<uint64_t>(std::max(1.0, o.Get("--window", 3000)));
  const auto keys = static_cast<uint64_t>(std::max(1.0, o.Get("--keys", 100000)));
  const double seconds = o.Get("--seconds", 8);
  const auto total = static_cast<uint64_t>(o.Get("--total", 0));  // > 0: records at most
  Peers peers(proto, port, /*deferAcks=*/false);
  if (!peers.Open(publishers, n)) return 1;
  // Counted as apb-loadgen counts this server's deliveries: a record is there once it
  // or a later stamp of its card came (a peer passes every message on, so that is
  // every record; a message delivered twice counts once).
  std::vector<bench::DeliveredRecords> delivered(n, bench::DeliveredRecords(0, UINT64_MAX, keys));
  std::vector<uint64_t> received(n, 0);
  peers.onPayload = [&](size_t i, std::string_view payload) {
    ForEachRecord(payload, [&](int64_t key, int32_t stamp) {
      received[i] += delivered[i].Note(key, stamp);
      return true;
    });
  };
  auto slowest = [&] { return *std::min_element(received.begin(), received.end()); };
  uint64_t sent = 0, seq = 0;
  size_t next = 0;
  uint32_t batchId = 0;
  std::vector<std::string> lines;
  bool ok = true;
  const double cpuStart = bench::ProcessCpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::microseconds(static_cast<long>(seconds * 1e6));
  while (ok && Clock::now() < end && !g_stop) {
    if (total > 0 && sent >= total && slowest() >= sent) break;
    const uint64_t limit = total > 0 ? std::min(slowest() + window, total) : slowest() + window;
    for (int sends = 0; sent + batch <= limit && sends < 64; ++sends) {
      lines.clear();
      // Keys cycle, each round with a later stamp and the other mark (as apb-loadgen's).
      for (uint64_t k = 0; k < batch; ++k, ++seq) {
        const uint64_t round = seq / keys;
        lines.push_back(RecordLine(static_cast<int64_t>(1 + seq % keys), static_cast<int64_t>(1 + round),
                                   static_cast<int>(1 + round % 2)));
      }
      batchId = batchId % 65534 + 1;
      peers.Publish(next++ % publishers, bench::BatchText(batchId, lines));
      sent += batch;
    }
    peers.Flush();
    ok = peers.Serve(sent + batch > slowest() + window ? 1 : 0);
  }
  const double generatorCpu = (bench::ProcessCpuSeconds() - cpuStart) / seconds;
  const uint64_t slowestAtEnd = slowest();
  uint64_t totalAtEnd = 0;
  for (uint64_t r : received) totalAtEnd += r;
  const auto graceEnd = Clock::now() + std::chrono::seconds(5);
  while (ok && slowest() < sent && Clock::now() < graceEnd && !g_stop) {
    peers.Flush();
    ok = peers.Serve(20);
  }
  if (slowest() < sent) {
    std::fprintf(stderr, "apb-peerload: the slowest subscriber has %llu of %llu records%s\n",
                 static_cast<unsigned long long>(slowest()), static_cast<unsigned long long>(sent),
                 ok ? "" : " (a link failed)");
  }
  std::printf(
      "saturated passive=%zu seconds=%.0f rate=%.0f slowest_rate=%.0f generator_cpu=%.2f complete=%d "
      "sent=%llu\n",
      n, seconds, static_cast<double>(totalAtEnd) / static_cast<double>(n) / seconds,
      static_cast<double>(slowestAtEnd) / seconds, generatorCpu, ok && slowest() == sent && sent > 0 ? 1 : 0,
      static_cast<unsigned long long>(sent));
  return sent > 0 && ok ? 0 : 1;
}

// ---- a durable write's round trip (Redis) ----

int RunWrite(const Options& o) {
  const auto port = static_cast<uint16_t>(o.Get("--port", 0));
  const auto records = static_cast<int64_t>(std::max(1.0, o.Get("--records", 1)));
  const double seconds = o.Get("--seconds", 5);
  const double warmupS = o.Get("--warmup-s", 1);
  Peers peers(Proto::Redis, port, false);
  if (!peers.Open(1, 0)) return 1;
  bool answered = false;
  peers.onAck = [&](size_t) { answered = true; };
  std::vector<double> latencyUs;
  std::vector<std::string> lines;
  int64_t key = 1;
  uint32_t batchId = 0;
  const auto start = Clock::now();
  const auto measureFrom = start + std::chrono::microseconds(static_cast<long>(warmupS * 1e6));
  const auto end = measureFrom + std::chrono::microseconds(static_cast<long>(seconds * 1e6));
  uint64_t writes = 0;
  while (Clock::now() < end && !g_stop) {
    lines.clear();
    for (int64_t i = 0; i < records; ++i, ++key) lines.push_back(RecordLine(key, 1, 1));
    batchId = batchId % 65534 + 1;
    const std::string name = "apb:" + std::to_string(key % 100000);
    const std::string value = bench::BatchText(batchId, lines);
    answered = false;
    const auto sentAt = Clock::now();
    peers.SendRaw(0, peer::RespCommand({"SET", name, value}));
    const auto deadline = sentAt + kWait;
    bool ok = true;
    while (ok && !answered && Clock::now() < deadline) {
      peers.Flush();
      ok = peers.Serve(100);
    }
    if (!answered) {
      std::fprintf(stderr, "apb-peerload: no reply within 30 s\n");
      return 1;
    }
    if (sentAt >= measureFrom) {
      latencyUs.push_back(Seconds(Clock::now() - sentAt) * 1e6);
      ++writes;
    }
  }
  std::printf("write records=%lld writes=%llu writes_per_s=%.0f median_us=%.0f p99_us=%.0f max_us=%.0f\n",
              static_cast<long long>(records), static_cast<unsigned long long>(writes),
              static_cast<double>(writes) / seconds, bench::Percentile(latencyUs, 50),
              bench::Percentile(latencyUs, 99), bench::Percentile(latencyUs, 100));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  platform::RaiseOpenFileLimit();  // a descriptor per subscriber
  const std::string command = argc > 1 ? argv[1] : "";
  const Options options(argc, argv);
  Proto proto = Proto::Mqtt;
  const bool needsProto = command == "propagation" || command == "saturated";
  if (!options.Ok() || options.Get("--port", 0) <= 0 || (needsProto && !ParseProto(options, proto))) {
    std::fprintf(stderr,
                 "usage: apb-peerload propagation|saturated --proto mqtt|redis --port P [options], "
                 "apb-peerload write --port P [options] (see the source)\n");
    return 2;
  }
  if (command == "propagation") return RunPropagation(proto, options);
  if (command == "saturated") return RunSaturated(proto, options);
  if (command == "write") return RunWrite(options);
  std::fprintf(stderr, "apb-peerload: unknown command %s\n", command.c_str());
  return 2;
}
