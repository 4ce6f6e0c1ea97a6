// A session of the exchange: the frames filed under one session key of one peer, the
// handlers that pass frames on, and the byte budget that bounds what is filed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exchange/Frames.h"
#include "exchange/KeyedOwnerList.h"

namespace exchange {

class TVTRSession;
class TVTRAbonent;

// Post handler: receiver's address, the frame's bytes, their count. Returns the
// exchange's answer, which the frame objects ignore. May throw; the exception ends
// the frame walk and reaches the caller of ParseFrames.
using PostHandler = std::function<int32_t(const std::string& receiver, const uint8_t* frame, uint32_t size)>;
// Receive handler: a peer's frame was filed in `session`; `frame` views the stored copy.
using ReceiveHandler = std::function<void(TVTRSession& session, const TFrameView& frame)>;

using TSessionList = TKeyedOwnerList<TVTRSession>;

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
  // key is already there). Created := the tick count now. `budget` is the owner's
  // (nullptr = unbounded; not owned, outlives the session): the copies are charged
  // to it and given back when the session goes.
  TVTRSession(TVTRAbonent* owner, ReceiveHandler onReceive, PostHandler onPost, const TFrameView& frame,
              TSessionList* list, std::string ownName, TStoreBudget* budget = nullptr);
  ~TVTRSession();
  TVTRSession(const TVTRSession&) = delete;
  TVTRSession& operator=(const TVTRSession&) = delete;

  // Files a copy of the frame when its key equals Key exactly (else nullptr, nothing
  // stored or posted). A frame of the local subscriber (originator == OwnName) is then
  // posted to its receiver; a peer's frame goes to the receive handler. Returns the
  // view over the copy, or nullptr also when the store budget is spent.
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
  TStoreBudget* budget_;  // not owned; nullptr = unbounded
  size_t charged_ = 0;    // bytes charged to budget_
};

}  // namespace exchange
