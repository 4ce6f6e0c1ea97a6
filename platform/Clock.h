// Local date and time, behind a seam so that tests can set the clock (time
// messages, the day change at local midnight).
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/LocalDateTime.h"

namespace platform {

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual LocalDateTime Now() const = 0;
};

// The local date and time (localtime_r of the real-time clock), or the test clock.
// Thread rule: any thread.
LocalDateTime LocalNow();

// The local date and time of a moment of the real-time clock (not the test clock).
// Thread rule: any thread.
LocalDateTime LocalDateTimeAt(std::time_t secs);

// Whole days since 1970-01-01 of a local calendar date: changes exactly at local midnight.
int32_t DayNumber(const LocalDateTime& t);

// Installs a clock for the whole process (nullptr restores the system clock).
// The caller keeps ownership and keeps it alive while installed.
void SetClockSource(const ClockSource* source);

// A clock that shows what it is told; for tests. Not thread-safe against Set().
class ManualClockSource final : public ClockSource {
 public:
  explicit ManualClockSource(LocalDateTime t = {}) : now_(t) {}
  LocalDateTime Now() const override { return now_; }
  void Set(const LocalDateTime& t) { now_ = t; }

 private:
  LocalDateTime now_;
};

class ScopedClockSource {
 public:
  explicit ScopedClockSource(const ClockSource& source);
  ~ScopedClockSource();
  ScopedClockSource(const ScopedClockSource&) = delete;
  ScopedClockSource& operator=(const ScopedClockSource&) = delete;

 private:
  const ClockSource* previous_;
};

}  // namespace platform
