// The exchange connection: registration, event dispatch, accepting and posting frames
// through the exchange's stored procedures on the master module's statement.
#include "exchange/VTRConnection.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "dbapi/IbxBlob.h"
#include "dbapi/IbxDatabase.h"
#include "dbapi/IbxError.h"
#include "dbapi/IbxStatement.h"
#include "dbapi/Sql.h"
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

// Reads the whole opened blob into `buffer`: as many bytes as the blob states, never
// more, segment by segment. A blob too large to hold in memory is dropped whole, and
// the log says how many bytes were lost. Read errors propagate (IbxError).
void ReadAcceptedBlob(database::IbxBlob& blob, std::vector<uint8_t>& buffer) {
  const uint64_t total = blob.TotalLength();
  try {
    if (total > buffer.max_size()) throw std::length_error("blob length beyond the address space");
    buffer.resize(static_cast<size_t>(total));
  } catch (const std::exception&) {  // bad_alloc, length_error
    buffer.clear();
    buffer.shrink_to_fit();
    platform::LogError("exchange: accepted frames of " + std::to_string(total) +
                       " bytes do not fit in memory; all " + std::to_string(total) + " bytes are dropped");
    return;
  }
  if (!buffer.empty()) buffer.resize(blob.Get(buffer.data(), buffer.size()));
  if (buffer.size() < total) {
    platform::LogWarning("exchange: accepted blob ended after " + std::to_string(buffer.size()) + " of its " +
                         std::to_string(total) + " stated bytes");
  }
}

}  // namespace

TVTRConnection::TVTRConnection(database::IbxDatabase& ibd, database::IbxStatement& ibsr)
    : ibd_(ibd), ibsr_(ibsr) {}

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
  // Appended, not "?" + text: GCC 12 warns (-Wrestrict) about that temporary in Release.
  std::string own = "?";
  own += std::to_string(regValue_);
  std::vector<std::string> names{own};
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
          ReadAcceptedBlob(blob, buffer);
          blob.Close();
        } catch (const database::IbxError& e) {
          platform::LogError("exchange: reading the accepted frames failed; " +
                             std::to_string(buffer.size()) + " bytes read are dropped: " + e.what());
          buffer.clear();  // a failed read discards what was accepted
        }
      }
    }
    CancelLeftOver(blob);
  }
  // The DatabaseLock is released: frame handling may post, which takes it again. A
  // post that fails is that post's failure only (PostRequest logs it): the other
  // frames of the walk, already taken from the database, are still handled.
  if (buffer.empty()) return;
  walkPostFailures_ = 0;
  inWalk_ = true;
  try {
    exchange_->ParseFrames(buffer.data(), buffer.size());
  } catch (...) {
    inWalk_ = false;
    throw;
  }
  inWalk_ = false;
  if (walkPostFailures_ > kPostFailuresLoggedPerWalk) {
    platform::LogError("exchange: " + std::to_string(walkPostFailures_ - kPostFailuresLoggedPerWalk) +
                       " further posts of the same accepted frames failed");
  }
}

int32_t TVTRConnection::PostRequest(const std::string& receiver, const uint8_t* frame, uint32_t size) {
  if (frame == nullptr) size = 0;
  int32_t result = 0;
  std::string createFailure;
  std::string postFailure;
  {
    database::SqlBracket bracket(ibsr_);
    database::IbxBlob blob(ibd_, ibsr_.Transaction());  // released before the bracket ends
    try {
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
        createFailure = e.what();
      }
      if (createFailure.empty()) {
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
    } catch (const std::exception& e) {
      postFailure = e.what();
    }
    CancelLeftOver(blob);
  }
  // Reported after the lock is released.
  if (!createFailure.empty()) {
    platform::ShowMessageBox(kPostErrorCaption, createFailure);
    return -1;
  }
  if (!postFailure.empty()) {
    ++walkPostFailures_;
    if (!inWalk_ || walkPostFailures_ <= kPostFailuresLoggedPerWalk) {
      platform::LogError("exchange: posting a frame of " + std::to_string(size) + " bytes to \"" + receiver +
                         "\" failed: " + postFailure);
    }
    return -1;
  }
  return result;
}

void TVTRConnection::SignalEvents(uint32_t mask) {
  if (mask != 0)
    platform::PostThreadMessage(platform::MainThreadId(), EventsMessage, 0, static_cast<intptr_t>(mask));
}

}  // namespace exchange
