// The exchange connection: registration, event dispatch, accepting and posting frames
// through the exchange's stored procedures on the master module's statement.
#include "exchange/VTRConnection.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "database/IbxBlob.h"
#include "database/IbxDatabase.h"
#include "database/IbxError.h"
#include "database/IbxStatement.h"
#include "database/Sql.h"
#include "exchange/VTREvents.h"
#include "platform/Log.h"
#include "platform/ThreadMessages.h"

namespace exchange {
namespace {

constexpr const char* kRegisterSql = "Select RVALUE from VTR_REGISTRATION(NULL,NULL,:p1,:p2)";
constexpr const char* kAcceptSql = "Select RVALUE, RQ_DATA from VTR_ACCEPTREQUEST(:LGN,:PSW,:p1)";
constexpr const char* kPostSql = "Select RVALUE from VTR_POSTREQUEST(:LGN,:PSW,:p1,:p2)";
constexpr const char* kPostErrorCaption = "Exchange";

// Further event names listened for beside the subscriber's own; none in this program.
// An entry is used when it is not empty and shorter than 16 characters.
constexpr std::array<std::string_view, 12> kExtraEventNames{};

// Cancels a blob handle still open after a request, through the client library's
// entry looked up by the master module (nothing when the entry is missing; the blob
// object then releases the handle itself).
void CancelLeftOver(database::IbxBlob& blob) {
  if (blob.Handle() != 0) database::CancelBlob(blob.Handle());
}

}  // namespace

TVTRConnection::TVTRConnection(database::IbxDatabase& ibd, database::IbxStatement& ibsr) : ibd_(ibd), ibsr_(ibsr) {}

TVTRConnection::~TVTRConnection() = default;

PostHandler TVTRConnection::PostHandlerFn() {
  return [this](const std::string& receiver, const uint8_t* frame, uint32_t size) {
    return PostRequest(receiver, frame, size);
  };
}

void TVTRConnection::Setup(TVTRAbonent* abonent, int32_t modes, bool registerNow, int32_t reqTime) {
  exchange_.reset();  // with every peer, session and stored frame
  abonent_ = abonent;
  modes_ = modes;
  reqTime_ = reqTime;
  exchange_ = std::make_unique<TVTRInterface>(PostHandlerFn(), abonent_);
  if (registerNow && abonent_ != nullptr) Register();
}

void TVTRConnection::Register() {
  if (abonent_ == nullptr || (modes_ & 3) == 0) return;
  if (RegisterAbonent(0)) RegisterEvents();
}

bool TVTRConnection::RegisterAbonent(int32_t mode) {
  regValue_ = -1;
  if (abonent_ == nullptr) return false;
  database::SqlBracket bracket(ibsr_);
  ibsr_.Close();
  ibsr_.SetSql(kRegisterSql);
  ibsr_.Param(0).SetInteger(mode);
  ibsr_.Param(1).SetString(abonent_->Name());
  ibsr_.ExecQuery();
  // A NULL number is no registration (it would otherwise read as number 0).
  if (!ibsr_.Eof() && !ibsr_.Field(0).IsNull()) regValue_ = ibsr_.Field(0).AsInteger();
  bracket.Finish();
  return regValue_ >= 0;
}

void TVTRConnection::RegisterEvents() {
  std::vector<std::string> names{"?" + std::to_string(regValue_)};
  for (std::string_view extra : kExtraEventNames) {
    if (!extra.empty() && extra.size() < 16) names.emplace_back(extra);
  }
  StartListener(names, ibd_.Handle());
}

void TVTRConnection::DispatchEvents(uint32_t mask) {
  const int count = std::min(EventNameCount(), 32);
  for (int i = 0; i < count; ++i) {
    if ((mask & (1u << i)) == 0) continue;
    const std::string name = EventName(i);
    if (!name.empty() && name[0] == '?') {
      AcceptRequests();
    } else if (OnEvent) {
      OnEvent(name);
    }
  }
}

void TVTRConnection::AcceptRequests() {
  if (abonent_ == nullptr || !exchange_) return;  // not set up: nothing is ours to accept
  std::vector<uint8_t> buffer;
  {
    database::SqlBracket bracket(ibsr_);
    database::IbxBlob blob(ibd_, ibsr_.Transaction());  // released before the bracket ends
    ibsr_.Close();
    ibsr_.SetSql(kAcceptSql);
    ibsr_.Param(0).SetString(abonent_->Operator().Login);
    ibsr_.Param(1).SetString(abonent_->Operator().Password);
    ibsr_.Param(2).SetString(abonent_->Name());
    ibsr_.ExecQuery();
    if (!ibsr_.Eof() && !ibsr_.Field(0).IsNull() && ibsr_.Field(0).AsInteger() > 0) {
      const database::BlobId id = ibsr_.Field(1).AsBlobId();
      bool opened = false;
      try {
        blob.Open(id);
        opened = true;
      } catch (const database::IbxError&) {
        // A blob that cannot be opened is skipped.
      }
      if (opened) {
        try {
          const uint64_t total = blob.TotalLength();
          if (total > kMaxAcceptBytes) {
            platform::LogWarning("exchange: accepted frames of " + std::to_string(total) +
                                 " bytes; only the frames within the first " + std::to_string(kMaxAcceptBytes) +
                                 " bytes are handled");
          }
          buffer.resize(static_cast<size_t>(std::min<uint64_t>(total, kMaxAcceptBytes)));
          if (!buffer.empty()) buffer.resize(blob.Get(buffer.data(), buffer.size()));
          blob.Close();
        } catch (const database::IbxError&) {
          buffer.clear();  // a failed read discards what was accepted
        }
      }
    }
    CancelLeftOver(blob);
  }
  // The DatabaseLock is released: frame handling may post, which takes it again.
  if (!buffer.empty()) exchange_->ParseFrames(buffer.data(), buffer.size());
}

int32_t TVTRConnection::PostRequest(const std::string& receiver, const uint8_t* frame, uint32_t size) {
  if (frame == nullptr) size = 0;
  int32_t result = 0;
  std::string failure;
  {
    database::SqlBracket bracket(ibsr_);
    database::IbxBlob blob(ibd_, ibsr_.Transaction());  // released before the bracket ends
    ibsr_.Close();
    ibsr_.SetSql(kPostSql);
    static const TVTROperator kNoOperator;
    const TVTROperator& op = abonent_ != nullptr ? abonent_->Operator() : kNoOperator;
    ibsr_.Param(0).SetString(op.Login);
    ibsr_.Param(1).SetString(op.Password);
    ibsr_.Param(2).SetString(receiver);
    try {
      blob.Create();
    } catch (const database::IbxError& e) {
      failure = e.what();
    }
    if (failure.empty()) {
      try {
        blob.Put(frame, size);
      } catch (const database::IbxError&) {
        // What was written is still posted.
      }
      blob.Close();
      ibsr_.Param(3).SetBlobId(blob.Id());
      ibsr_.ExecQuery();
      if (!ibsr_.Eof() && !ibsr_.Field(0).IsNull()) result = ibsr_.Field(0).AsInteger();
    }
    CancelLeftOver(blob);
  }
  if (!failure.empty()) {
    platform::ShowMessageBox(kPostErrorCaption, failure);  // after the lock is released
    return -1;
  }
  return result;
}

void TVTRConnection::SignalEvents(uint32_t mask) {
  if (mask != 0) platform::PostThreadMessage(platform::MainThreadId(), EventsMessage, 0, static_cast<intptr_t>(mask));
}

}  // namespace exchange
