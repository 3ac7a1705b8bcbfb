#pragma once
// Facts about processes: the own id, and waiting for another process to exit.

#include <cstdint>
#include <optional>

#include "host/base/context.h"
#include "host/base/result.h"
#include "host/platform/handle.h"

namespace kv::platform {

std::uint32_t currentProcessId();

// Opens a process for waiting on its exit (Windows: synchronisation and limited query rights,
// falling back to synchronisation alone; Linux: a pidfd).
Result<OsHandle> openProcess(std::uint32_t pid);

// Blocks until the process has exited or `ctx` ends (then ctx.err()). The exit code when the
// system lets this process read it, else none (Linux gives it only while the process has not
// been reaped yet by its own parent).
Result<std::optional<std::uint32_t>> waitProcessExit(const OsHandle& process, std::uint32_t pid, const Context& ctx);

}  // namespace kv::platform
