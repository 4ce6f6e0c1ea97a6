// Exchange frames and the objects that file them: frame views and copies, sessions,
// subscribers, the frame interface that walks an accepted blob, and the address helper.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ThreadMessages.h"

namespace platform {
class Timer;
}

namespace exchange {

// The operator record of the local subscriber. The login fills it; the exchange
// statements authenticate with Login and Password; the logout clears Login,
// Password and Nickname.
struct TVTROperator {
  std::string Login;
  std::string Password;
  int32_t OpId = 0;
  std::string Nickname;
  int32_t Right = 0;
  int32_t Grade = 0;
};

// Frame layout: a 40-byte header of ten little-endian 32-bit words (total length,
// five words carried unchanged, then the lengths of session key, originator,
// receiver and data), then originator, receiver and session key, each followed by a
// NUL and padded to 4 bytes, then the data padded to 4 bytes.
constexpr uint32_t kFrameHeaderSize = 40;
constexpr uint32_t kMinFrameSize = 52;  // three empty texts, no data
constexpr int kCarriedHeaderWords = 5;  // words 1..5

// n rounded up to a multiple of 4 (64-bit, so no length word can overflow it).
constexpr uint64_t RoundUp4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// A checked view over one frame held in memory (not owned). Every pointer and length
// lies inside the frame's TotalLength bytes starting at Header. Text lengths stop at
// the text's first NUL and never exceed its length word.
struct TFrameView {
  const uint8_t* Header = nullptr;  // the frame's first byte
  const char* Originator = nullptr;
  const char* Receiver = nullptr;
  const char* Key = nullptr;
  const uint8_t* Data = nullptr;
  uint32_t OriginatorLength = 0;
  uint32_t ReceiverLength = 0;
  uint32_t KeyLength = 0;
  uint32_t DataLength = 0;   // the data length word
  uint32_t TotalLength = 0;  // the total length word, equal to the layout's end

  std::string_view OriginatorText() const { return {Originator, OriginatorLength}; }
  std::string_view ReceiverText() const { return {Receiver, ReceiverLength}; }
  std::string_view KeyText() const { return {Key, KeyLength}; }
  // Header word i (0..9), read without alignment assumptions.
  uint32_t HeaderWord(int i) const;
};

// Builds a view over the frame that starts at `bytes`, of which `available` bytes may
// be read. False (view untouched) when fewer than 40 bytes are available, the total
// length word runs past `available`, or the layout computed from the four length
// words does not end exactly at the total length. Never reads outside the range.
bool ViewFrame(const uint8_t* bytes, size_t available, TFrameView& view);

// Serialises a well-formed frame; `carried` are header words 1..5. Throws
// std::length_error when the frame would not fit its 32-bit total length word.
std::vector<uint8_t> MakeFrame(std::string_view originator, std::string_view receiver,
                               std::string_view key, std::string_view data,
                               const std::array<uint32_t, kCarriedHeaderWords>& carried = {});

// An owned copy of one frame: a block of exactly its total length with the frame's
// layout (so its bytes are a valid frame again), and a view over that block.
class TFrameHolder {
 public:
  explicit TFrameHolder(const TFrameView& source);
  TFrameHolder(const TFrameHolder&) = delete;
  TFrameHolder& operator=(const TFrameHolder&) = delete;

  const TFrameView& View() const { return view_; }
  const uint8_t* Block() const { return block_.get(); }
  uint32_t Size() const { return view_.TotalLength; }

 private:
  std::unique_ptr<uint8_t[]> block_;
  TFrameView view_;
};

class TVTRSession;
class TVTRAbonent;

// Post handler: receiver's address, the frame's bytes, their count. Returns the
// exchange's answer, which the frame objects ignore. May throw; the exception ends
// the frame walk and reaches the caller of ParseFrames.
using PostHandler = std::function<int32_t(const std::string& receiver, const uint8_t* frame, uint32_t size)>;
// Receive handler: a peer's frame was filed in `session`; `frame` views the stored copy.
using ReceiveHandler = std::function<void(TVTRSession& session, const TFrameView& frame)>;

// Upper case of one byte of the installation's code page (Windows-1251).
char UpperChar(char c);
// Compares two texts without regard to letter case (Windows-1251): <0, 0, >0.
int CompareText(std::string_view a, std::string_view b);

// A sorted list of owned objects keyed by text, searched without regard to letter
// case, duplicates rejected. Thread rule: that of its owner.
template <class T>
class TKeyedOwnerList {
 public:
  TKeyedOwnerList() = default;
  TKeyedOwnerList(const TKeyedOwnerList&) = delete;
  TKeyedOwnerList& operator=(const TKeyedOwnerList&) = delete;

  T* Find(std::string_view key) const;
  // Takes ownership of `item` (allocated with new) under `key`; false, taking
  // nothing, for a duplicate key.
  bool Adopt(std::string key, T* item);
  size_t Count() const { return entries_.size(); }
  T* At(size_t i) const { return entries_[i].second.get(); }
  const std::string& KeyAt(size_t i) const { return entries_[i].first; }
  void DeleteAt(size_t i) { entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i)); }
  void Clear() { entries_.clear(); }

 private:
  size_t LowerBound(std::string_view key) const;
  std::vector<std::pair<std::string, std::unique_ptr<T>>> entries_;
};

using TSessionList = TKeyedOwnerList<TVTRSession>;
using TAbonentList = TKeyedOwnerList<TVTRAbonent>;

// Byte budget shared by everything filed under one frame interface, so that frames
// of peers (which nothing consumes here) cannot grow memory without bound.
struct TStoreBudget {
  static constexpr size_t kPerFrameOverhead = 256;  // bookkeeping charged per copy
  size_t Limit = 16u << 20;
  size_t Used = 0;
  bool Fits(uint32_t frameSize) const { return Used + frameSize + kPerFrameOverhead <= Limit; }
};

// One conversation with a peer: the frames filed under one session key, in arrival
// order. Owned by its subscriber's Sessions list. Thread rule: as TVTRInterface.
class TVTRSession {
 public:
  // When `list` is given the session enters it under the frame's key and the list
  // owns it (create with new; throws std::invalid_argument, taking nothing, when the
  // key is already there). Created := the tick count now.
  TVTRSession(TVTRAbonent* owner, ReceiveHandler onReceive, PostHandler onPost, const TFrameView& frame,
              TSessionList* list, std::string ownName);
  ~TVTRSession();
  TVTRSession(const TVTRSession&) = delete;
  TVTRSession& operator=(const TVTRSession&) = delete;

  // Files a copy of the frame when its key equals Key exactly (else nullptr, nothing
  // stored or posted). A frame of the local subscriber (originator == OwnName) is then
  // posted to its receiver; a peer's frame goes to the receive handler. Returns the
  // view over the copy, or nullptr also when the owner's store budget is spent.
  const TFrameView* Add(const TFrameView& frame);

  TVTRAbonent* Owner() const { return owner_; }
  const std::string& OwnName() const { return ownName_; }
  const std::string& Key() const { return key_; }
  uint32_t Created() const { return created_; }
  bool Hold() const { return hold_; }
  void SetHold(bool hold) { hold_ = hold; }
  size_t FrameCount() const { return frames_.size(); }
  const TFrameHolder& Frame(size_t i) const { return *frames_[i]; }
  // Milliseconds since creation by the tick counter's wrap rule.
  uint32_t Age() const;

 private:
  TVTRAbonent* owner_;
  std::string ownName_;
  std::vector<std::unique_ptr<TFrameHolder>> frames_;
  uint32_t created_;
  bool hold_ = false;
  std::string key_;
  ReceiveHandler onReceive_;
  PostHandler onPost_;
  size_t charged_ = 0;  // bytes charged to the owner's budget
};

// A subscriber of the exchange: the local one (owned by the master module, never
// swept) or a peer (owned by the interface's Abonents, swept). Thread rule: as
// TVTRInterface; the local subscriber's Operator is written by the login thread
// before the interface exists and only read afterwards.
class TVTRAbonent {
 public:
  // When `list` is given the subscriber enters it under `name` and the list owns it
  // (create with new; throws std::invalid_argument, taking nothing, on a duplicate).
  TVTRAbonent(std::string name, std::string ownName, TAbonentList* list, PostHandler onPost,
              ReceiveHandler onReceive);
  ~TVTRAbonent();
  TVTRAbonent(const TVTRAbonent&) = delete;
  TVTRAbonent& operator=(const TVTRAbonent&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& OwnName() const { return ownName_; }
  TVTROperator& Operator() { return operator_; }
  const TVTROperator& Operator() const { return operator_; }

  uint8_t SweepMode = 0;   // 1: the sweep discards sessions; 0: never swept
  uint32_t LifeTime = 0;   // seconds a session is kept by the timer sweep

  // The session filed under the frame's key (letter case ignored), or nullptr.
  TVTRSession* FindSession(const TFrameView& frame) const;
  // Finds or creates the session of the frame's key and adds the frame to it;
  // returns that session (nullptr when none could be created).
  TVTRSession* Deliver(const TFrameView& frame);
  // With SweepMode 1: discards every session that is not held and whose age has
  // reached LifeTime, or every session when `force` is set.
  void Sweep(bool force);

  const TSessionList& Sessions() const { return sessions_; }
  TStoreBudget* Budget() const { return budget_; }
  void SetBudget(TStoreBudget* budget) { budget_ = budget; }

 private:
  std::string name_;
  std::string ownName_;
  TSessionList sessions_;
  TVTROperator operator_;
  PostHandler onPost_;
  ReceiveHandler onReceive_;
  TStoreBudget* budget_ = nullptr;  // not owned; nullptr = unbounded
};

// The frame interface: walks accepted blobs, answers pings, files frames by peer and
// session, and sweeps old sessions on a timer. Owned by the exchange connection.
// Thread rule: one thread, the main thread: frames and sweep ticks both arrive on its
// message loop. Construction and destruction may happen on another thread while the
// main thread does not use the object (the sweep tick dispatch is guarded).
class TVTRInterface {
 public:
  static constexpr uint32_t kDefaultSweepInterval = 60;  // seconds
  static constexpr size_t kMaxAbonents = 4096;           // peers kept at most

  // `local` is the local subscriber (not owned, must outlive the interface). The sweep
  // timer posts to the main thread (the creating thread while none is set).
  TVTRInterface(PostHandler onPost, TVTRAbonent* local);
  ~TVTRInterface();
  TVTRInterface(const TVTRInterface&) = delete;
  TVTRInterface& operator=(const TVTRInterface&) = delete;

  // Walks `length` bytes of frames back to back. Stops at the first frame that fails
  // the checks of ViewFrame; frames already handled stay handled. Pings of peers are
  // bounced, echoes of our own pings consumed, everything else routed.
  void ParseFrames(const uint8_t* buffer, size_t length);
  TVTRAbonent* FindAbonent(std::string_view name) const;
  // Files a frame under its peer (created on first contact); returns the peer, or
  // nullptr when the frame was dropped (peer limit or store budget reached).
  TVTRAbonent* Route(const TFrameView& frame);
  // Posts a ping's bytes unchanged back to its originator.
  void Bounce(const TFrameView& frame, const uint8_t* bytes);
  // The timer's tick: sweeps every peer (force false). Force discards every session.
  void Sweep(bool force = false);
  // A tick of the sweep timer: Sweep(false), then lets the timer post its next tick.
  void OnSweepTimer();
  void SetActive(bool active);
  bool Active() const { return active_; }

  uint32_t SweepInterval() const { return sweepInterval_; }
  void SetSweepInterval(uint32_t seconds);  // takes effect on the timer at once
  uintptr_t SweepTimerId() const;

  const TAbonentList& Abonents() const { return abonents_; }
  TVTRAbonent* Abonent() const { return abonent_; }
  void SetOnReceive(ReceiveHandler onReceive) { onReceive_ = std::move(onReceive); }
  TStoreBudget& Budget() { return budget_; }

 private:
  TAbonentList abonents_;
  std::unique_ptr<platform::Timer> sweepTimer_;
  bool active_ = false;
  uint32_t sweepInterval_ = kDefaultSweepInterval;
  TVTRAbonent* abonent_;
  PostHandler onPost_;
  ReceiveHandler onReceive_;
  TStoreBudget budget_;
  bool budgetWarned_ = false;
};

// Runs the sweep of the interface whose timer posted this tick, and lets the timer
// post its next tick. Returns false for a message that is not such a tick (another
// message, another timer, or an interface already destroyed). The main thread's
// message loop (or the master module's hook) calls it for every kTimerMessage.
bool DispatchSweepTick(const platform::ThreadMessage& message);

// "<first>:<second>:<TEXT>": the text without leading and trailing blanks and control
// characters, upper-cased (Windows-1251).
std::string BuildAddress(int32_t first, int32_t second, std::string_view text);

// ---- TKeyedOwnerList ----

template <class T>
size_t TKeyedOwnerList<T>::LowerBound(std::string_view key) const {
  size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (CompareText(entries_[mid].first, key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

template <class T>
T* TKeyedOwnerList<T>::Find(std::string_view key) const {
  const size_t i = LowerBound(key);
  return i < entries_.size() && CompareText(entries_[i].first, key) == 0 ? entries_[i].second.get() : nullptr;
}

template <class T>
bool TKeyedOwnerList<T>::Adopt(std::string key, T* item) {
  const size_t i = LowerBound(key);
  if (i < entries_.size() && CompareText(entries_[i].first, key) == 0) return false;
  entries_.reserve(entries_.size() + 1);  // may throw; after it, nothing below does
  entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(i), std::move(key), std::unique_ptr<T>(item));
  return true;
}

}  // namespace exchange
