// The demo database's exchange procedures for the tests.
#include "DemoExchange.h"

#include "dbapi/IbxBlob.h"
#include "dbapi/IbxDatabase.h"
#include "dbapi/IbxStatement.h"

namespace dbtest {

// Plays a subscriber against the demo database by selecting from its exchange procedures. Each
// function follows one path: start a transaction, bind the parameters by position, execute, read
// the row, close the statement, commit. Frames travel as blobs in the same transaction as the call
// that uses them. Nothing is kept between calls except the caller's connection.
int32_t RegisterSubscriber(database::IbxDatabase& db, const std::string& address) {
  database::IbxTransaction t(db);
  database::IbxStatement s(db, t);
  t.Start();
  s.SetSql("Select RVALUE from VTR_REGISTRATION(NULL,NULL,:p1,:p2)");
  s.Param(0).SetInteger(0);
  s.Param(1).SetString(address);
  s.ExecQuery();
  const int32_t value = s.Eof() ? -100 : s.Field(0).AsInteger();
  s.Close();
  t.Commit();
  return value;
}

int32_t PostFrame(database::IbxDatabase& db, const std::string& login, const std::string& password,
                  const std::string& receiver, std::string_view frame) {
  database::IbxTransaction t(db);
  database::IbxStatement s(db, t);
  t.Start();
  database::IbxBlob blob(db, t);
  blob.Create();
  blob.Put(frame.data(), frame.size());
  // The blob is written and closed before the statement runs, because the procedure receives only
  // its id.
  blob.Close();
  s.SetSql("Select RVALUE from VTR_POSTREQUEST(:LGN,:PSW,:p1,:p2)");
  s.Param(0).SetString(login);
  s.Param(1).SetString(password);
  s.Param(2).SetString(receiver);
  s.Param(3).SetBlobId(blob.Id());
  s.ExecQuery();
  const int32_t value = s.Field(0).AsInteger();
  s.Close();
  t.Commit();
  return value;
}

AcceptedFrames AcceptFrames(database::IbxDatabase& db, const std::string& login, const std::string& password,
                            const std::string& address, size_t maxBytes) {
  database::IbxTransaction t(db);
  database::IbxStatement s(db, t);
  t.Start();
  s.SetSql("Select RVALUE, RQ_DATA from VTR_ACCEPTREQUEST(:LGN,:PSW,:p1)");
  s.Param(0).SetString(login);
  s.Param(1).SetString(password);
  s.Param(2).SetString(address);
  s.ExecQuery();
  AcceptedFrames result;
  // No row leaves the result at its defaults, so row tells that case apart from an RVALUE of 0.
  if (!s.Eof()) {
    result.row = true;
    result.value = s.Field(0).AsInteger();
    // Id 0 stands for no blob; data then stays empty.
    if (const database::BlobId id = s.Field(1).AsBlobId(); id != 0) {
      database::IbxBlob blob(db, t);
      blob.Open(id);
      result.data = blob.ReadAll(maxBytes);
      blob.Close();
    }
  }
  s.Close();
  t.Commit();
  return result;
}

}  // namespace dbtest
