// Sessions: filing a frame, posting or passing it on, its share of the budget.
#include "exchange/Sessions.h"

#include <algorithm>
#include <stdexcept>

#include "common/TickDiff.h"
#include "platform/Tick.h"

namespace exchange {

// Keeps the frames of one session key and passes each on as it is filed. The constructor takes
// only the key from its frame; storing is left to Add, which copies a frame, charges the shared
// budget and then calls the post or receive handler. The destructor gives the session's whole
// charge back.
TVTRSession::TVTRSession(TVTRAbonent* owner, ReceiveHandler onReceive, PostHandler onPost,
                         const TFrameView& frame, TSessionList* list, std::string ownName,
                         TStoreBudget* budget)
    : owner_(owner),
      ownName_(std::move(ownName)),
      created_(platform::GetTickCount()),
      key_(frame.KeyText()),
      onReceive_(std::move(onReceive)),
      onPost_(std::move(onPost)),
      budget_(budget) {
  if (list != nullptr && !list->Adopt(key_, this)) {
    throw std::invalid_argument("exchange session key already present");
  }
}

TVTRSession::~TVTRSession() {
  // Used is unsigned, so the min keeps it from wrapping below zero.
  if (budget_ != nullptr) budget_->Used -= std::min(budget_->Used, charged_);
}

uint32_t TVTRSession::Age() const { return common::TickDiff(platform::GetTickCount(), created_); }

const TFrameView* TVTRSession::Add(const TFrameView& frame) {
  if (frame.KeyText() != key_) return nullptr;  // lookups ignore case, filing does not
  if (budget_ != nullptr && !budget_->Fits(frame.TotalLength)) return nullptr;
  frames_.push_back(std::make_unique<TFrameHolder>(frame));
  const TFrameHolder& copy = *frames_.back();
  if (budget_ != nullptr) {
    // A 1000-byte copy costs 1000 + 256 = 1256 bytes, summed in charged_ for the destructor.
    const size_t cost = copy.Size() + TStoreBudget::kPerFrameOverhead;
    budget_->Used += cost;
    charged_ += cost;
  }
  // The copy is already filed and charged here, so it stays stored if a handler throws.
  if (frame.OriginatorText() == ownName_) {
    if (onPost_) onPost_(std::string(copy.View().ReceiverText()), copy.Block(), copy.Size());
  } else if (onReceive_) {
    onReceive_(*this, copy.View());
  }
  return &copy.View();
}

}  // namespace exchange
