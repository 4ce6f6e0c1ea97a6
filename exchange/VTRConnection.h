// The program's membership in the installation's database-borne message exchange:
// registers the local subscriber, listens for its event, accepts the frames waiting
// for it and posts frames to other subscribers through stored procedures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "exchange/FrameInterface.h"

namespace database {
class IbxDatabase;
class IbxStatement;
}  // namespace database

namespace exchange {

// Owned by the master module, which also owns the connection component and the
// statement handed in here (both must outlive this object) and the local subscriber.
// Every statement runs on `ibsr` between StartSQL and FinishSQL, so it holds the
// DatabaseLock; frames are handled after the lock is released.
// Thread rule: Setup, Register and the registration run on the login thread;
// DispatchEvents, AcceptRequests and the posts of frame handling on the main thread.
// The owner must not destroy the connection, nor call Setup again, while another
// thread is inside DispatchEvents.
class TVTRConnection {
 public:
  TVTRConnection(database::IbxDatabase& ibd, database::IbxStatement& ibsr);
  virtual ~TVTRConnection();
  TVTRConnection(const TVTRConnection&) = delete;
  TVTRConnection& operator=(const TVTRConnection&) = delete;

  // Replaces the frame interface (dropping every peer, session and stored frame),
  // keeps `abonent` (not owned), `modes` and `reqTime`, and registers at once when
  // `registerNow` and a subscriber is given. Registration errors (IbxError) propagate.
  void Setup(TVTRAbonent* abonent, int32_t modes, bool registerNow, int32_t reqTime);
  // Registers the subscriber (when one of the two low bits of Modes is set) and, on
  // success, starts the event listener on "?" + RegValue.
  void Register();
  // Runs the registration statement with `mode`; true when RVALUE >= 0 came back.
  bool RegisterAbonent(int32_t mode);
  // Starts the listener on the event of RegValue; the listener's result is not used.
  void RegisterEvents();
  // Handles a set of fired events: bit i = the listener's i-th name, rising order.
  // Statement errors propagate and leave the remaining bits unhandled.
  virtual void DispatchEvents(uint32_t mask);
  // Accepts every frame waiting for the local subscriber (the whole blob, however
  // large, as far as memory allows; what cannot be held is logged as dropped) and
  // hands them to the frame interface (after the DatabaseLock is released).
  void AcceptRequests();
  // Posts one frame to the subscriber `receiver`; RVALUE of the post statement, or -1
  // when the post failed: no blob could be created, or closing it or the statement
  // failed. The failure goes to the system log as an error line, after the lock is
  // released; it never ends the walk of the frames that the post belongs to.
  int32_t PostRequest(const std::string& receiver, const uint8_t* frame, uint32_t size);
  // Posts EventsMessage (lParam = mask) to the main thread when mask is not 0.
  virtual void SignalEvents(uint32_t mask);

  // This connection's PostRequest as a post handler (valid while the connection lives).
  PostHandler PostHandlerFn();

  int32_t RegValue() const { return regValue_; }
  TVTRInterface* Exchange() const { return exchange_.get(); }
  TVTRAbonent* Abonent() const { return abonent_; }
  int32_t Modes() const { return modes_; }
  int32_t ReqTime() const { return reqTime_; }

  // Called for fired events whose name does not begin with "?"; none by default.
  std::function<void(const std::string& eventName)> OnEvent;

  // Of the posts that fail while one accepted blob is walked, this many are logged one
  // by one; the rest are counted in one line after the walk.
  static constexpr uint32_t kPostFailuresLoggedPerWalk = 10;

 private:
  database::IbxDatabase& ibd_;
  database::IbxStatement& ibsr_;
  int32_t modes_ = 0;
  TVTRAbonent* abonent_ = nullptr;
  std::unique_ptr<TVTRInterface> exchange_;
  int32_t reqTime_ = 0;
  int32_t regValue_ = -1;
  bool inWalk_ = false;            // AcceptRequests is handing frames to the interface
  uint32_t walkPostFailures_ = 0;  // posts failed during the current walk
};

}  // namespace exchange
