#pragma once
// The watchdog copy of the host: waits for the host it watches to exit, records that exit, and
// cleans up what the host left behind.

#include <chrono>
#include <cstdint>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/result.h"

namespace kv::desktop {

inline constexpr std::chrono::seconds kRecoveryLimit{40};

// An id below 1 or the own id: "invalid parent". Otherwise waits (until `ctx` ends) for the
// parent to exit, writes last-process-exit.json when its exit code can be read, then opens the
// user store and runs RecoverNetwork for the parent's id within 40 s.
Err Watchdog(std::int64_t parentPid, Clock& clock, const Context& ctx);

}  // namespace kv::desktop
