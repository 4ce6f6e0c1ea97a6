// The system's 32-bit millisecond tick counter (GetTickCount), behind a seam so
// that tests can set it and wrap it around without waiting 49.7 days.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// A source of millisecond ticks. Implementations must be callable from any thread.
class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual uint32_t Now() const = 0;
};

// Milliseconds of CLOCK_MONOTONIC truncated to 32 bits (Windows: GetTickCount), or the
// installed test source.
// Thread rule: any thread.
uint32_t GetTickCount();

// Installs a source for the whole process (nullptr restores the system counter).
// The caller keeps ownership and must keep the source alive while it is installed.
void SetTickSource(const TickSource* source);

// A tick counter that only moves when told to; for tests.
class ManualTickSource final : public TickSource {
 public:
  explicit ManualTickSource(uint32_t start = 0) : now_(start) {}
  uint32_t Now() const override { return now_.load(std::memory_order_relaxed); }
  void Set(uint32_t t) { now_.store(t, std::memory_order_relaxed); }
  // Unsigned 32-bit addition: wraps like the real counter.
  void Advance(uint32_t ms) { now_.fetch_add(ms, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> now_;
};

// Installs a source for the lifetime of the object, restoring the previous one after.
class ScopedTickSource {
 public:
  explicit ScopedTickSource(const TickSource& source);
  ~ScopedTickSource();
  ScopedTickSource(const ScopedTickSource&) = delete;
  ScopedTickSource& operator=(const ScopedTickSource&) = delete;

 private:
  const TickSource* previous_;
};

}  // namespace platform
