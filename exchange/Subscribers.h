// Subscribers of the exchange: the local one with its operator record and the peers,
// each with the sessions filed under it, and the subscriber address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "exchange/KeyedOwnerList.h"
#include "exchange/Sessions.h"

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

using TAbonentList = TKeyedOwnerList<TVTRAbonent>;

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

  uint8_t SweepMode = 0;  // 1: the sweep discards sessions; 0: never swept
  uint32_t LifeTime = 0;  // seconds a session is kept by the timer sweep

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
  // Before the first frame is delivered: a session charges and gives back the budget
  // it was created with.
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

// "<first>:<second>:<TEXT>": the text without leading and trailing blanks and control
// characters, upper-cased (Windows-1251).
std::string BuildAddress(int32_t first, int32_t second, std::string_view text);

}  // namespace exchange
