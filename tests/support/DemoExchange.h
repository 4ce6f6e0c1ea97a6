// The exchange procedures of the demo database (db/schema.sql), called the way a
// subscriber program calls them: what the tests use to play the other subscriber.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace database {
class IbxDatabase;
}

namespace dbtest {

// Each call runs in a transaction of its own on `db`, committed; errors of the
// database layer are thrown.

// VTR_REGISTRATION of `address`: its RVALUE, or -100 when it returns no row.
int32_t RegisterSubscriber(database::IbxDatabase& db, const std::string& address);

// VTR_POSTREQUEST of `frame` (stored in a new blob) to `receiver`: its RVALUE.
int32_t PostFrame(database::IbxDatabase& db, const std::string& login, const std::string& password,
                  const std::string& receiver, std::string_view frame);

// VTR_ACCEPTREQUEST for `address`: whether it returned a row, its RVALUE, and the bytes
// of its blob when there is one (at most `maxBytes`).
struct AcceptedFrames {
  bool row = false;
  int32_t value = 0;
  std::string data;
};
AcceptedFrames AcceptFrames(database::IbxDatabase& db, const std::string& login, const std::string& password,
                            const std::string& address, size_t maxBytes = 8u << 20);

}  // namespace dbtest
