// A passage record in one expression, for the tables of the core's tests.
#pragma once

#include <cstdint>

#include "apb/InfoItem.h"

namespace apb_test {

inline apb::TAPBInfoItem R(int64_t key, int32_t stamp, uint8_t mark = 0) {
  apb::TAPBInfoItem r;
  r.Key = key;
  r.Stamp = stamp;
  r.Mark = mark;
  return r;
}

}  // namespace apb_test
