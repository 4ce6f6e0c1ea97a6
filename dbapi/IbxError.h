// The one exception type of the client-API layer; callers never put secrets into it.
// A status vector of the client library becomes one in dbapi/IscStatus.h.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace database {

// A failure of the client library or of the layer's own checks. The text is the
// client library's message (several lines joined by "; "), prefixed by what the
// layer was doing. It never holds a password or any other parameter value.
class IbxError : public std::runtime_error {
 public:
  explicit IbxError(const std::string& text, int32_t sqlCode = 0, int64_t iscCode = 0)
      : std::runtime_error(text), sqlCode_(sqlCode), iscCode_(iscCode) {}

  int32_t SqlCode() const { return sqlCode_; }  // SQLCODE of the status, 0 when none
  int64_t IscCode() const { return iscCode_; }  // first isc error code, 0 when none

 private:
  int32_t sqlCode_;
  int64_t iscCode_;
};

}  // namespace database
