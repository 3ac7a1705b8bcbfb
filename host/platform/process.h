#pragma once
// Facts about processes: the own id, and waiting for another process to exit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/base/context.h"
#include "host/base/result.h"
#include "host/platform/handle.h"

namespace kv::platform {

std::uint32_t currentProcessId();

// The path of this process's own program.
Result<std::string> currentExecutable();

// A child started with its standard streams on the null device and nothing else of this process
// (Windows: no window, no inherited handle; Linux: every descriptor of the host is close-on-exec).
struct ChildProcess {
  OsHandle handle;  // for waiting and for ending it (Windows: the process; Linux: a pidfd)
  std::uint32_t pid = 0;
};
Result<ChildProcess> startChild(const std::string& program, const std::vector<std::string>& args);

// Ends the child at once; an ended child is no error.
Err terminateChild(const ChildProcess& child);

// Waits until the child has ended and releases what the system keeps of it (Linux: reaps it).
void reapChild(const ChildProcess& child);

// Opens a process for waiting on its exit (Windows: synchronisation and limited query rights,
// falling back to synchronisation alone; Linux: a pidfd).
Result<OsHandle> openProcess(std::uint32_t pid);

// Blocks until the process has exited or `ctx` ends (then ctx.err()). The exit code when the
// system lets this process read it, else none (Linux gives it only while the process has not
// been reaped yet by its own parent).
Result<std::optional<std::uint32_t>> waitProcessExit(const OsHandle& process, std::uint32_t pid, const Context& ctx);

}  // namespace kv::platform
