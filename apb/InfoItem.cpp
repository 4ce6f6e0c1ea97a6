// Key text and the freshness rule of a sent record.
#include "apb/InfoItem.h"

#include <charconv>

#include "common/TickDiff.h"

namespace apb {

std::string KeyToText(int64_t key) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, key);
  return std::string(buf, r.ptr);
}

bool IsFresh(const TAPBInfoItem& item, uint32_t now) {
  return item.SendId == 0 || common::TickDiff(now, item.SendTick) < kResendWindowMs;
}

}  // namespace apb
