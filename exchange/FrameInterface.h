// The frame interface: walks the frame blobs accepted from the exchange, answers
// pings, files frames by peer and session, and sweeps old sessions on a timer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "exchange/Frames.h"
#include "exchange/Sessions.h"
#include "exchange/Subscribers.h"
#include "platform/ThreadMessages.h"

namespace platform {
class Timer;
}

namespace exchange {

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

}  // namespace exchange
