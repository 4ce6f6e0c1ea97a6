// Sessions: filing a frame, posting or passing it on, its share of the budget.
#include "exchange/Sessions.h"

#include <algorithm>
#include <stdexcept>

#include "common/TickDiff.h"
#include "exchange/Subscribers.h"
#include "platform/Tick.h"

namespace exchange {

// Keeps copies of the frames that carry its key, charges each copy to the owner's budget and
// passes it to one of two handlers. Construction takes only the key from the frame; filing it
// needs a later Add.
TVTRSession::TVTRSession(TVTRAbonent* owner, ReceiveHandler onReceive, PostHandler onPost,
                         const TFrameView& frame, TSessionList* list, std::string ownName)
    : owner_(owner),
      ownName_(std::move(ownName)),
      created_(platform::GetTickCount()),
      key_(frame.KeyText()),
      onReceive_(std::move(onReceive)),
      onPost_(std::move(onPost)) {
  // When this throws, the list has taken nothing and the destructor does not run, so the object is
  // not deleted twice.
  if (list != nullptr && !list->Adopt(key_, this)) {
    throw std::invalid_argument("exchange session key already present");
  }
}

TVTRSession::~TVTRSession() {
  TStoreBudget* budget = owner_ != nullptr ? owner_->Budget() : nullptr;
  // Used is unsigned; the clamp stops it wrapping below zero.
  if (budget != nullptr) budget->Used -= std::min(budget->Used, charged_);
}

uint32_t TVTRSession::Age() const { return common::TickDiff(platform::GetTickCount(), created_); }

const TFrameView* TVTRSession::Add(const TFrameView& frame) {
  if (frame.KeyText() != key_) return nullptr;  // lookups ignore case, filing does not
  TStoreBudget* budget = owner_ != nullptr ? owner_->Budget() : nullptr;
  // Checked before copying: with the default Limit of 16777216, a 1000-byte frame needs Used at or
  // below 16775960.
  if (budget != nullptr && !budget->Fits(frame.TotalLength)) return nullptr;
  frames_.push_back(std::make_unique<TFrameHolder>(frame));
  const TFrameHolder& copy = *frames_.back();
  if (budget != nullptr) {
    const size_t cost = copy.Size() + TStoreBudget::kPerFrameOverhead;
    budget->Used += cost;
    charged_ += cost;
  }
  // The frame is already filed and charged here, and stays so if a handler throws.
  if (frame.OriginatorText() == ownName_) {
    if (onPost_) onPost_(std::string(copy.View().ReceiverText()), copy.Block(), copy.Size());
  } else if (onReceive_) {
    onReceive_(*this, copy.View());
  }
  return &copy.View();
}

}  // namespace exchange
