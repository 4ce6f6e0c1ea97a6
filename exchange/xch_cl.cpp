// Frame views and copies, sessions, subscribers and the frame interface.
#include "exchange/xch_cl.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "common/TickDiff.h"
#include "platform/Log.h"
#include "platform/Tick.h"
#include "platform/Timer.h"

namespace exchange {
namespace {

// Compared byte for byte, so a frame keyed "ping" is not a ping and is routed like any other.
constexpr char kPingKey[] = "PING";

// Assembles the word byte by byte, lowest first, so the buffer may start at any address and the
// host's byte order does not matter: 34 00 00 00 (hex) gives 52.
uint32_t ReadWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The inverse of ReadWord: 52 is stored as 34 00 00 00 (hex).
void WriteWord(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Length of a text field's text: up to its first NUL, at most `declared` bytes.
uint32_t TextLength(const uint8_t* field, uint32_t declared) {
  // Text "AB", a NUL and two more bytes with `declared` 5 gives 2; with no NUL among the five it
  // gives 5.
  const void* nul = std::memchr(field, 0, declared);
  return nul == nullptr ? declared : static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - field);
}

// Sweep timers of the live interfaces, so a tick that arrives on the main thread
// after its interface is gone finds nothing. The mutex is held while a sweep runs,
// so destruction on another thread waits for it.
struct SweepRegistry {
  std::mutex mutex;
  // Keyed by timer id; the pointers are not owned. The interface's constructor adds its entry and
  // its destructor erases it.
  std::unordered_map<uintptr_t, TVTRInterface*> live;
  uintptr_t nextId = 0x45580000;  // away from the small ids other timers use
};
// Because the registry is never deleted, an interface destroyed during static teardown still finds
// a valid mutex.
SweepRegistry& Registry() {
  static auto* registry = new SweepRegistry();  // lives until the process ends
  return *registry;
}

}  // namespace

// ---- frames ----

uint32_t TFrameView::HeaderWord(int i) const { return ReadWord(Header + 4 * i); }

// Computes the whole layout from the length words first and fills `view` only after every check
// has passed.
bool ViewFrame(const uint8_t* bytes, size_t available, TFrameView& view) {
  if (bytes == nullptr || available < kFrameHeaderSize) return false;
  const uint64_t total = ReadWord(bytes);
  if (total > available) return false;
  // The length words stand in the order key, originator, receiver, data, while the body holds
  // originator, receiver, key, data.
  const uint32_t keyLen = ReadWord(bytes + 24);
  const uint32_t origLen = ReadWord(bytes + 28);
  const uint32_t recvLen = ReadWord(bytes + 32);
  const uint32_t dataLen = ReadWord(bytes + 36);
  // 64-bit sums of 32-bit words: no overflow is possible.
  const uint64_t origAt = kFrameHeaderSize;
  // The +1 is the NUL. Originator "AB", receiver "CD", key "PING" and 3 data bytes put the
  // receiver at 44, the key at 48 and the data at 56, and the frame ends at 60.
  const uint64_t recvAt = origAt + RoundUp4(uint64_t{origLen} + 1);
  const uint64_t keyAt = recvAt + RoundUp4(uint64_t{recvLen} + 1);
  const uint64_t dataAt = keyAt + RoundUp4(uint64_t{keyLen} + 1);
  const uint64_t end = dataAt + RoundUp4(dataLen);
  // The computed end is at least 52, so a total word of 0 or any other smaller value fails here
  // too. ParseFrames relies on this to move forward with each accepted frame.
  if (end != total) return false;  // also keeps every field inside `available`

  view.Header = bytes;
  view.Originator = reinterpret_cast<const char*>(bytes + origAt);
  view.Receiver = reinterpret_cast<const char*>(bytes + recvAt);
  view.Key = reinterpret_cast<const char*>(bytes + keyAt);
  view.Data = bytes + dataAt;
  // Offsets come from the length words but text lengths stop at the first NUL, so a text can be
  // shorter than its field. Never derive the next field's position from a text length.
  view.OriginatorLength = TextLength(bytes + origAt, origLen);
  view.ReceiverLength = TextLength(bytes + recvAt, recvLen);
  view.KeyLength = TextLength(bytes + keyAt, keyLen);
  view.DataLength = dataLen;
  view.TotalLength = static_cast<uint32_t>(total);
  return true;
}

std::vector<uint8_t> MakeFrame(std::string_view originator, std::string_view receiver, std::string_view key,
                               std::string_view data, const std::array<uint32_t, kCarriedHeaderWords>& carried) {
  constexpr uint64_t kWordMax = 0xFFFFFFFFu;
  // Texts must stay below the limit because a NUL follows each, while data may reach it. Limiting
  // each size first also keeps the 64-bit sums below from wrapping.
  if (originator.size() >= kWordMax || receiver.size() >= kWordMax || key.size() >= kWordMax ||
      data.size() > kWordMax) {
    throw std::length_error("exchange frame: a field is too long");
  }
  const uint64_t origAt = kFrameHeaderSize;
  const uint64_t recvAt = origAt + RoundUp4(originator.size() + 1);
  const uint64_t keyAt = recvAt + RoundUp4(receiver.size() + 1);
  const uint64_t dataAt = keyAt + RoundUp4(key.size() + 1);
  const uint64_t total = dataAt + RoundUp4(data.size());
  if (total > kWordMax) throw std::length_error("exchange frame: longer than 4 GiB");

  // The zero fill supplies the NUL after each text and all the padding; only the contents are
  // copied in below.
  std::vector<uint8_t> frame(static_cast<size_t>(total), 0);
  uint8_t* p = frame.data();
  WriteWord(p, static_cast<uint32_t>(total));
  // Carried word i becomes header word i + 1: carried[0] goes to byte 4 and carried[4] to byte 20.
  for (int i = 0; i < kCarriedHeaderWords; ++i) WriteWord(p + 4 + 4 * i, carried[static_cast<size_t>(i)]);
  WriteWord(p + 24, static_cast<uint32_t>(key.size()));
  WriteWord(p + 28, static_cast<uint32_t>(originator.size()));
  WriteWord(p + 32, static_cast<uint32_t>(receiver.size()));
  WriteWord(p + 36, static_cast<uint32_t>(data.size()));
  // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!originator.empty()) std::memcpy(p + origAt, originator.data(), originator.size());
  if (!receiver.empty()) std::memcpy(p + recvAt, receiver.data(), receiver.size());
  if (!key.empty()) std::memcpy(p + keyAt, key.data(), key.size());
  if (!data.empty()) std::memcpy(p + dataAt, data.data(), data.size());
  return frame;
}

// Rebuilds the frame in its own block and takes a fresh view of it, so nothing refers to the
// source buffer afterwards. Bytes behind a text's first NUL are not copied and stay zero in the
// copy.
TFrameHolder::TFrameHolder(const TFrameView& source) {
  const uint32_t total = source.TotalLength;
  block_ = std::make_unique<uint8_t[]>(total);  // zeroed: padding carries nothing
  uint8_t* p = block_.get();
  std::memcpy(p, source.Header, kFrameHeaderSize);
  // The view was checked, so each text and the data lie inside both frames at the
  // same offsets, and a text plus its NUL fits its field.
  const auto offsetOf = [&](const void* q) {
    return static_cast<size_t>(static_cast<const uint8_t*>(q) - source.Header);
  };
  std::memcpy(p + offsetOf(source.Originator), source.Originator, source.OriginatorLength);
  std::memcpy(p + offsetOf(source.Receiver), source.Receiver, source.ReceiverLength);
  std::memcpy(p + offsetOf(source.Key), source.Key, source.KeyLength);
  if (source.DataLength > 0) std::memcpy(p + offsetOf(source.Data), source.Data, source.DataLength);
  // The header was copied unchanged, so the copy has the same layout as the source. This call
  // points view_ into block_.
  if (!ViewFrame(p, total, view_)) throw std::logic_error("exchange frame copy lost its layout");
}

// ---- texts ----

char UpperChar(char c) {
  // Plain char may be signed; without the conversion, bytes from 0x80 up would be negative and
  // fail the range tests below.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 'a' && u <= 'z') return static_cast<char>(u - 32);
  if (u >= 0xE0) return static_cast<char>(u - 32);  // Cyrillic а..я
  // These letters have no fixed distance to their capitals: 0x9A to 0x8A is 16, 0xB3 to 0xB2 is 1.
  switch (u) {
    case 0xB8: return static_cast<char>(0xA8);  // ё
    case 0x90: return static_cast<char>(0x80);  // ђ
    case 0x83: return static_cast<char>(0x81);  // ѓ
    case 0x9A: return static_cast<char>(0x8A);  // љ
    case 0x9C: return static_cast<char>(0x8C);  // њ
    case 0x9D: return static_cast<char>(0x8D);  // ќ
    case 0x9E: return static_cast<char>(0x8E);  // ћ
    case 0x9F: return static_cast<char>(0x8F);  // џ
    case 0xA2: return static_cast<char>(0xA1);  // ў
    case 0xBC: return static_cast<char>(0xA3);  // ј
    case 0xB4: return static_cast<char>(0xA5);  // ґ
    case 0xBA: return static_cast<char>(0xAA);  // є
    case 0xBF: return static_cast<char>(0xAF);  // ї
    case 0xB3: return static_cast<char>(0xB2);  // і
    case 0xBE: return static_cast<char>(0xBD);  // ѕ
    default: return c;
  }
}

// Compares upper-cased bytes as unsigned values; when one text is a prefix of the other, the
// shorter comes first, so "ab" equals "AB" and precedes "ABC". TKeyedOwnerList sorts and searches
// by this order, so both must keep using the same rule.
int CompareText(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(UpperChar(a[i]));
    const auto y = static_cast<unsigned char>(UpperChar(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string BuildAddress(int32_t first, int32_t second, std::string_view text) {
  // Only the ends are trimmed: 3, 14 and "  desk a " give "3:14:DESK A". A text of nothing but
  // blanks leaves "3:14:".
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  std::string address = std::to_string(first) + ":" + std::to_string(second) + ":";
  for (size_t i = begin; i < end; ++i) address += UpperChar(text[i]);
  return address;
}

// ---- sessions ----

TVTRSession::TVTRSession(TVTRAbonent* owner, ReceiveHandler onReceive, PostHandler onPost,
                         const TFrameView& frame, TSessionList* list, std::string ownName)
    : owner_(owner),
      ownName_(std::move(ownName)),
      created_(platform::GetTickCount()),
      key_(frame.KeyText()),
      onReceive_(std::move(onReceive)),
      onPost_(std::move(onPost)) {
  // Adopt comes last because a throwing constructor runs no destructor: on a duplicate the list
  // has taken nothing and the new expression frees the memory. Nothing that can throw may follow a
  // successful Adopt, or the object would be freed twice. The frame supplies only the key here;
  // Add files it.
  if (list != nullptr && !list->Adopt(key_, this)) {
    throw std::invalid_argument("exchange session key already present");
  }
}

TVTRSession::~TVTRSession() {
  TStoreBudget* budget = owner_ != nullptr ? owner_->Budget() : nullptr;
  // Returns exactly what Add charged. The minimum keeps the unsigned counter from wrapping below
  // zero.
  if (budget != nullptr) budget->Used -= std::min(budget->Used, charged_);
}

uint32_t TVTRSession::Age() const { return common::TickDiff(platform::GetTickCount(), created_); }

const TFrameView* TVTRSession::Add(const TFrameView& frame) {
  if (frame.KeyText() != key_) return nullptr;  // lookups ignore case, filing does not
  TStoreBudget* budget = owner_ != nullptr ? owner_->Budget() : nullptr;
  // Checked before the copy is made, so a refused frame allocates nothing and calls no handler.
  if (budget != nullptr && !budget->Fits(frame.TotalLength)) return nullptr;
  frames_.push_back(std::make_unique<TFrameHolder>(frame));
  const TFrameHolder& copy = *frames_.back();
  if (budget != nullptr) {
    // Must match the sum tested by Fits: a 52-byte frame costs 308.
    const size_t cost = copy.Size() + TStoreBudget::kPerFrameOverhead;
    budget->Used += cost;
    charged_ += cost;
  }
  // The copy is stored and charged before a handler runs, so a handler that throws leaves the
  // frame filed. Both handlers get pointers into the stored copy, which last only as long as the
  // session.
  if (frame.OriginatorText() == ownName_) {
    if (onPost_) onPost_(std::string(copy.View().ReceiverText()), copy.Block(), copy.Size());
  } else if (onReceive_) {
    onReceive_(*this, copy.View());
  }
  return &copy.View();
}

// ---- subscribers ----

TVTRAbonent::TVTRAbonent(std::string name, std::string ownName, TAbonentList* list, PostHandler onPost,
                         ReceiveHandler onReceive)
    : name_(std::move(name)),
      ownName_(std::move(ownName)),
      onPost_(std::move(onPost)),
      onReceive_(std::move(onReceive)) {
  // As in the session's constructor, entering the list is the last step, so a duplicate name
  // throws before the list owns anything.
  if (list != nullptr && !list->Adopt(name_, this)) {
    throw std::invalid_argument("exchange subscriber already present");
  }
}

// Sessions go first: their destructors give their bytes back to the budget.
TVTRAbonent::~TVTRAbonent() { sessions_.Clear(); }

TVTRSession* TVTRAbonent::FindSession(const TFrameView& frame) const { return sessions_.Find(frame.KeyText()); }

// The result of Add is not passed on: the session is returned even when the frame was not stored,
// for instance because its key differs from the session's in letter case.
TVTRSession* TVTRAbonent::Deliver(const TFrameView& frame) {
  TVTRSession* session = FindSession(frame);
  if (session == nullptr) {
    session = new TVTRSession(this, onReceive_, onPost_, frame, &sessions_, ownName_);  // the list owns it
  }
  session->Add(frame);
  return session;
}

void TVTRAbonent::Sweep(bool force) {
  if (SweepMode != 1) return;
  // Widened before multiplying, since a 32-bit product would wrap from 4,294,968 seconds on.
  const uint64_t lifeMs = uint64_t{LifeTime} * 1000;
  size_t i = 0;
  while (i < sessions_.Count()) {
    const TVTRSession* s = sessions_.At(i);
    // `force` overrides both the hold and the age. With LifeTime 0, every session that is not held
    // goes at the next sweep.
    if (force || (!s->Hold() && s->Age() >= lifeMs)) {
      // Deleting moves the next session into position i, so i advances only when a session is
      // kept.
      sessions_.DeleteAt(i);
    } else {
      ++i;
    }
  }
}

// ---- the frame interface ----

TVTRInterface::TVTRInterface(PostHandler onPost, TVTRAbonent* local)
    : abonent_(local), onPost_(std::move(onPost)) {
  auto& registry = Registry();
  uintptr_t id;
  {
    std::lock_guard<std::mutex> guard(registry.mutex);
    // Each interface takes a new id, so a late tick of a destroyed interface cannot reach one
    // created after it.
    id = registry.nextId++;
  }
  sweepTimer_ = std::make_unique<platform::Timer>(id, platform::MainThreadId());
  {
    std::lock_guard<std::mutex> guard(registry.mutex);
    // Entered before SetActive starts the timer, so even the first tick finds the interface.
    registry.live[id] = this;
  }
  SetActive(true);
}

// The order matters: stop the timer, leave the registry so that no sweep can begin, then clear the
// peers. Members are destroyed in reverse order of declaration, which would end budget_ before
// abonents_, so the peers are cleared explicitly.
TVTRInterface::~TVTRInterface() {
  sweepTimer_->Stop();
  {
    auto& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);  // waits for a sweep in progress
    registry.live.erase(sweepTimer_->Id());
  }
  abonents_.Clear();  // while the budget the sessions give back to still exists
}

uintptr_t TVTRInterface::SweepTimerId() const { return sweepTimer_->Id(); }

void TVTRInterface::SetActive(bool active) {
  active_ = active;
  if (active) {
    // Computed in 64 bits and capped: 60 seconds gives 60000 ms, while 5,000,000 seconds would
    // exceed 32 bits and becomes 4294967295 ms.
    sweepTimer_->Start(static_cast<uint32_t>(std::min<uint64_t>(uint64_t{sweepInterval_} * 1000, 0xFFFFFFFFu)));
  } else {
    sweepTimer_->Stop();
  }
}

void TVTRInterface::SetSweepInterval(uint32_t seconds) {
  // Peers that already exist keep the LifeTime they got in Route; only peers created later take
  // the new value.
  sweepInterval_ = seconds;
  SetActive(active_);
}

void TVTRInterface::ParseFrames(const uint8_t* buffer, size_t length) {
  if (buffer == nullptr || length < 4) return;
  size_t offset = 0;
  while (offset < length) {
    TFrameView frame;
    // A truncated or malformed frame ends the walk, because without a valid total length the start
    // of the next one is unknown.
    if (!ViewFrame(buffer + offset, length - offset, frame)) break;
    // Pings are never filed and use no budget. Without a local subscriber, every ping is bounced.
    if (frame.KeyText() != kPingKey) {
      Route(frame);
    } else if (abonent_ == nullptr || frame.OriginatorText() != abonent_->Name()) {
      Bounce(frame, frame.Header);
    }  // else: the echo of our own ping, consumed
    offset += frame.TotalLength;
  }
}

TVTRAbonent* TVTRInterface::FindAbonent(std::string_view name) const { return abonents_.Find(name); }

void TVTRInterface::Bounce(const TFrameView& frame, const uint8_t* bytes) {
  if (onPost_) onPost_(std::string(frame.OriginatorText()), bytes, frame.TotalLength);
}

TVTRAbonent* TVTRInterface::Route(const TFrameView& frame) {
  const std::string ownName = abonent_ != nullptr ? abonent_->Name() : std::string();
  // Our own frame is filed under its receiver and a peer's under its originator, so both
  // directions of a conversation meet under the same peer.
  const std::string_view peerName = frame.OriginatorText() == ownName ? frame.ReceiverText() : frame.OriginatorText();
  TVTRAbonent* peer = FindAbonent(peerName);
  // Decided before a peer is created, so a dropped frame leaves no empty subscriber behind. At
  // 4096 peers a new name is refused, while known peers are still served if the budget allows.
  const bool fits = budget_.Fits(frame.TotalLength) && (peer != nullptr || abonents_.Count() < kMaxAbonents);
  if (!fits) {
    // One warning for each run of dropped frames; the next frame that fits arms it again.
    if (!budgetWarned_) {
      platform::LogWarning("exchange: frame store full (" + std::to_string(budget_.Limit) + " bytes or " +
                           std::to_string(kMaxAbonents) +
                           " subscribers); frames are dropped until old sessions are swept");
      budgetWarned_ = true;
    }
    return nullptr;
  }
  budgetWarned_ = false;
  if (peer == nullptr) {
    peer = new TVTRAbonent(std::string(peerName), ownName, &abonents_, onPost_, onReceive_);  // the list owns it
    peer->SweepMode = 1;
    // A session created 10 seconds before a tick is 10 seconds old then and stays; at the next
    // tick, with the default interval, it is 70 seconds old and is discarded unless held.
    peer->LifeTime = sweepInterval_;
    // Must precede Deliver, or the first frame would be stored without being charged.
    peer->SetBudget(&budget_);
  }
  peer->Deliver(frame);
  return peer;
}

void TVTRInterface::Sweep(bool force) {
  // Sweeping a peer removes only its sessions, never the peer, so the index stays valid.
  for (size_t i = 0; i < abonents_.Count(); ++i) abonents_.At(i)->Sweep(force);
}

void TVTRInterface::OnSweepTimer() {
  Sweep(false);
  // Released only after the sweep, so a slow sweep does not let ticks pile up in the message
  // queue.
  sweepTimer_->TickHandled();
}

bool DispatchSweepTick(const platform::ThreadMessage& message) {
  if (message.message != platform::kTimerMessage) return false;
  auto& registry = Registry();
  // Held until the sweep returns, which keeps the interface alive meanwhile. The mutex is not
  // recursive, so nothing the sweep runs may create or destroy an interface.
  std::lock_guard<std::mutex> guard(registry.mutex);
  const auto it = registry.live.find(message.wParam);
  // An unknown id returns false, so the caller can still treat the tick as another timer's.
  if (it == registry.live.end()) return false;
  it->second->OnSweepTimer();
  return true;
}

}  // namespace exchange
