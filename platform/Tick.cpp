// System tick counter and the process-wide test override.
#include "platform/Tick.h"

#include <ctime>

namespace platform {
namespace {

std::atomic<const TickSource*> g_source{nullptr};

uint32_t SystemTicks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

}  // namespace

uint32_t GetTickCount() {
  const TickSource* s = g_source.load(std::memory_order_acquire);
  return s != nullptr ? s->Now() : SystemTicks();
}

void SetTickSource(const TickSource* source) { g_source.store(source, std::memory_order_release); }

ScopedTickSource::ScopedTickSource(const TickSource& source)
    : previous_(g_source.exchange(&source, std::memory_order_acq_rel)) {}

ScopedTickSource::~ScopedTickSource() { g_source.store(previous_, std::memory_order_release); }

}  // namespace platform
