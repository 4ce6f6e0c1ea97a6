// Local time from the system clock, and the process-wide test override.
#include "platform/Clock.h"

#include <atomic>

#include "platform/SystemCalls.h"

namespace platform {
namespace {

std::atomic<const ClockSource*> g_clock{nullptr};

}  // namespace

LocalDateTime LocalNow() {
  const ClockSource* s = g_clock.load(std::memory_order_acquire);
  return s != nullptr ? s->Now() : system::LocalTime();
}

LocalDateTime LocalDateTimeAt(std::time_t secs) { return system::LocalTimeAt(secs); }

int32_t DayNumber(const LocalDateTime& t) {
  // Days from civil date (proleptic Gregorian), H. Hinnant's algorithm.
  const int y = t.year - (t.month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (t.month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + t.day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void SetClockSource(const ClockSource* source) { g_clock.store(source, std::memory_order_release); }

ScopedClockSource::ScopedClockSource(const ClockSource& source)
    : previous_(g_clock.exchange(&source, std::memory_order_acq_rel)) {}

ScopedClockSource::~ScopedClockSource() { g_clock.store(previous_, std::memory_order_release); }

}  // namespace platform
