// The frame interface and the dispatch of its sweep timer's ticks.
#include "exchange/FrameInterface.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/Log.h"
#include "platform/Timer.h"

namespace exchange {
namespace {

constexpr char kPingKey[] = "PING";

// Sweep timers of the live interfaces, so a tick that arrives on the main thread
// after its interface is gone finds nothing. The mutex is held while a sweep runs,
// so destruction on another thread waits for it.
struct SweepRegistry {
  std::mutex mutex;
  std::unordered_map<uintptr_t, TVTRInterface*> live;
  uintptr_t nextId = 0x45580000;  // away from the small ids other timers use
};
SweepRegistry& Registry() {
  static auto* registry = new SweepRegistry();  // lives until the process ends
  return *registry;
}

}  // namespace

TVTRInterface::TVTRInterface(PostHandler onPost, TVTRAbonent* local)
    : abonent_(local), onPost_(std::move(onPost)) {
  auto& registry = Registry();
  uintptr_t id;
  {
    std::lock_guard<std::mutex> guard(registry.mutex);
    id = registry.nextId++;
  }
  sweepTimer_ = std::make_unique<platform::Timer>(id, platform::MainThreadId());
  {
    std::lock_guard<std::mutex> guard(registry.mutex);
    registry.live[id] = this;
  }
  SetActive(true);
}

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
    sweepTimer_->Start(
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{sweepInterval_} * 1000, 0xFFFFFFFFu)));
  } else {
    sweepTimer_->Stop();
  }
}

void TVTRInterface::SetSweepInterval(uint32_t seconds) {
  sweepInterval_ = seconds;
  SetActive(active_);
}

void TVTRInterface::ParseFrames(const uint8_t* buffer, size_t length) {
  if (buffer == nullptr || length < 4) return;
  size_t offset = 0;
  while (offset < length) {
    TFrameView frame;
    if (!ViewFrame(buffer + offset, length - offset, frame)) break;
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
  const std::string_view peerName =
      frame.OriginatorText() == ownName ? frame.ReceiverText() : frame.OriginatorText();
  TVTRAbonent* peer = FindAbonent(peerName);
  const bool fits = budget_.Fits(frame.TotalLength) && (peer != nullptr || abonents_.Count() < kMaxAbonents);
  if (!fits) {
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
    peer =
        new TVTRAbonent(std::string(peerName), ownName, &abonents_, onPost_, onReceive_);  // the list owns it
    peer->SweepMode = 1;
    peer->LifeTime = sweepInterval_;
    peer->SetBudget(&budget_);
  }
  peer->Deliver(frame);
  return peer;
}

void TVTRInterface::Sweep(bool force) {
  for (size_t i = 0; i < abonents_.Count(); ++i) abonents_.At(i)->Sweep(force);
}

void TVTRInterface::OnSweepTimer() {
  Sweep(false);
  sweepTimer_->TickHandled();
}

bool DispatchSweepTick(const platform::ThreadMessage& message) {
  if (message.message != platform::kTimerMessage) return false;
  auto& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  const auto it = registry.live.find(message.wParam);
  if (it == registry.live.end()) return false;
  it->second->OnSweepTimer();
  return true;
}

}  // namespace exchange
