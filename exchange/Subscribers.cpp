// Subscribers: filing frames into sessions, the sweep, the subscriber address.
#include "exchange/Subscribers.h"

#include <stdexcept>

#include "common/Text.h"
#include "exchange/CodePageText.h"

namespace exchange {

// Sorts a subscriber's frames into sessions and discards those sessions by age. Deliver looks up
// the frame's key, creates a session with the subscriber's handlers and budget when none is found,
// then has it file the frame. BuildAddress stands apart and only formats text.
TVTRAbonent::TVTRAbonent(std::string name, std::string ownName, TAbonentList* list, PostHandler onPost,
                         ReceiveHandler onReceive)
    : name_(std::move(name)),
      ownName_(std::move(ownName)),
      onPost_(std::move(onPost)),
      onReceive_(std::move(onReceive)) {
  if (list != nullptr && !list->Adopt(name_, this)) {
    throw std::invalid_argument("exchange subscriber already present");
  }
}

// Sessions go first: their destructors give their bytes back to the budget.
TVTRAbonent::~TVTRAbonent() { sessions_.Clear(); }

TVTRSession* TVTRAbonent::FindSession(const TFrameView& frame) const {
  return sessions_.Find(frame.KeyText());
}

TVTRSession* TVTRAbonent::Deliver(const TFrameView& frame) {
  TVTRSession* session = FindSession(frame);
  if (session == nullptr) {
    // The list owns it.
    session = new TVTRSession(this, onReceive_, onPost_, frame, &sessions_, ownName_, budget_);
  }
  // The session is returned even when Add files nothing, as with a spent budget or a key differing
  // only in letter case.
  session->Add(frame);
  return session;
}

void TVTRAbonent::Sweep(bool force) {
  if (SweepMode != 1) return;
  // Widened before multiplying: 5,000,000 s is 5,000,000,000 ms, too large for 32 bits.
  const uint64_t lifeMs = uint64_t{LifeTime} * 1000;
  size_t i = 0;
  while (i < sessions_.Count()) {
    const TVTRSession* s = sessions_.At(i);
    if (force || (!s->Hold() && s->Age() >= lifeMs)) {
      // The index stays, because the next session moves into this slot.
      sessions_.DeleteAt(i);
    } else {
      ++i;
    }
  }
}

std::string BuildAddress(int32_t first, int32_t second, std::string_view text) {
  std::string address = std::to_string(first) + ":" + std::to_string(second) + ":";
  // For 3, 7 and " ab " the result is "3:7:AB".
  for (const char c : common::TrimSpaceAndControls(text)) address += UpperChar(c);
  return address;
}

}  // namespace exchange
