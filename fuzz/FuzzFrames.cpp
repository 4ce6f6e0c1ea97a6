// Fuzz target: a blob of exchange frames as the exchange connection accepts it from
// the database, walked by the frame interface. An independent walk of the same bytes
// (the frame layout and the filing rules written out plainly) must agree with it on
// every frame handled, every post (pings returned unchanged, our own frames posted
// as copies with the same texts and data) and every copy filed.
//
// Input: the blob.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "exchange/CodePageText.h"
#include "exchange/FrameInterface.h"

namespace {

constexpr char kOwn[] = "80:0:OWN";

uint32_t Word(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

struct Post {
  std::string receiver;
  std::vector<uint8_t> bytes;
};

struct ModelFrame {
  std::string originator, receiver, key, data;
  std::vector<uint8_t> bytes;
};

// The text of a field: up to its first NUL, at most `length` bytes.
std::string Text(const uint8_t* field, uint32_t length) {
  const auto* p = reinterpret_cast<const char*>(field);
  return std::string(p, strnlen(p, length));
}

// The frames of the blob, walked by the layout rules alone.
std::vector<ModelFrame> ModelWalk(const uint8_t* blob, size_t size) {
  std::vector<ModelFrame> frames;
  size_t at = 0;
  while (at < size && size - at >= exchange::kFrameHeaderSize) {
    const uint8_t* f = blob + at;
    const uint64_t total = Word(f);
    if (total > size - at) break;
    const uint64_t keyLen = Word(f + 24), origLen = Word(f + 28), recvLen = Word(f + 32),
                   dataLen = Word(f + 36);
    const uint64_t orig = 40, recv = orig + exchange::RoundUp4(origLen + 1),
                   key = recv + exchange::RoundUp4(recvLen + 1), data = key + exchange::RoundUp4(keyLen + 1),
                   end = data + exchange::RoundUp4(dataLen);
    if (end != total) break;
    ModelFrame m;
    m.originator = Text(f + orig, static_cast<uint32_t>(origLen));
    m.receiver = Text(f + recv, static_cast<uint32_t>(recvLen));
    m.key = Text(f + key, static_cast<uint32_t>(keyLen));
    m.data.assign(reinterpret_cast<const char*>(f + data), dataLen);
    m.bytes.assign(f, f + total);
    frames.push_back(std::move(m));
    at += total;
  }
  return frames;
}

// Case-insensitive keys in the installation's code page, as the keyed lists use them.
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    return exchange::CompareText(a, b) < 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Post> posts;
  exchange::TVTRAbonent local(kOwn, kOwn, nullptr, nullptr, nullptr);
  exchange::TVTRInterface exchange(
      [&posts](const std::string& receiver, const uint8_t* frame, uint32_t length) {
        posts.push_back({receiver, std::vector<uint8_t>(frame, frame + length)});
        return 0;
      },
      &local);
  // The walk reads only inside the blob: give it a copy of exactly its size.
  std::vector<uint8_t> blob(data, data + size);
  exchange.ParseFrames(blob.data(), blob.size());

  // The same blob by the model: pings of others go back unchanged, our own pings
  // vanish, everything else is filed by peer and session (a key that differs from
  // its session's only in letter case is dropped) and our own frames are posted.
  size_t nextPost = 0;
  std::map<std::string, std::map<std::string, std::pair<std::string, size_t>, NoCase>, NoCase> filed;
  for (const ModelFrame& m : ModelWalk(blob.data(), blob.size())) {
    if (m.key == "PING") {
      if (m.originator == kOwn) continue;
      FUZZ_CHECK(nextPost < posts.size());
      FUZZ_CHECK(posts[nextPost].receiver == m.originator && posts[nextPost].bytes == m.bytes);
      ++nextPost;
      continue;
    }
    const std::string peer = m.originator == kOwn ? m.receiver : m.originator;
    auto& session = filed[peer].emplace(m.key, std::make_pair(m.key, size_t{0})).first->second;
    if (session.first != m.key) continue;
    ++session.second;
    if (m.originator != kOwn) continue;
    FUZZ_CHECK(nextPost < posts.size());
    const Post& p = posts[nextPost++];
    FUZZ_CHECK(p.receiver == m.receiver);
    exchange::TFrameView copy;
    FUZZ_CHECK(exchange::ViewFrame(p.bytes.data(), p.bytes.size(), copy));
    FUZZ_CHECK(copy.TotalLength == p.bytes.size());
    FUZZ_CHECK(copy.OriginatorText() == m.originator && copy.ReceiverText() == m.receiver &&
               copy.KeyText() == m.key);
    FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(copy.Data), copy.DataLength) == m.data);
    for (int w = 1; w <= exchange::kCarriedHeaderWords; ++w)
      FUZZ_CHECK(copy.HeaderWord(w) == Word(m.bytes.data() + 4 * w));
  }
  FUZZ_CHECK(nextPost == posts.size());

  const exchange::TAbonentList& peers = exchange.Abonents();
  FUZZ_CHECK(peers.Count() == filed.size());
  for (size_t i = 0; i < peers.Count(); ++i) {
    const exchange::TVTRAbonent* peer = peers.At(i);
    const auto it = filed.find(peer->Name());
    FUZZ_CHECK(it != filed.end() && it->first == peer->Name());
    FUZZ_CHECK(peer->Sessions().Count() == it->second.size());
    for (size_t j = 0; j < peer->Sessions().Count(); ++j) {
      const exchange::TVTRSession* s = peer->Sessions().At(j);
      const auto sit = it->second.find(s->Key());
      FUZZ_CHECK(sit != it->second.end() && sit->second.first == s->Key());
      FUZZ_CHECK(s->FrameCount() == sit->second.second);
    }
  }
  exchange.Sweep(true);
  return 0;
}
