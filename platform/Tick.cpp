// System tick counter and the process-wide test override.
#include "platform/Tick.h"

#include "platform/SystemCalls.h"

namespace platform {
namespace {

// Reads ticks from the system or from an installed source, held in one atomic pointer shared by
// the process.
std::atomic<const TickSource*> g_source{nullptr};

}  // namespace

uint32_t GetTickCount() {
  const TickSource* s = g_source.load(std::memory_order_acquire);
  return s != nullptr ? s->Now() : system::Ticks();
}

void SetTickSource(const TickSource* source) { g_source.store(source, std::memory_order_release); }

// The exchange remembers what was installed, so nested scopes unwind correctly when destroyed in
// reverse order.
ScopedTickSource::ScopedTickSource(const TickSource& source)
    : previous_(g_source.exchange(&source, std::memory_order_acq_rel)) {}

ScopedTickSource::~ScopedTickSource() { g_source.store(previous_, std::memory_order_release); }

}  // namespace platform
