#pragma once
// The named mutex that tells an installer a host is running. It never excludes a second host
// (the store's lock file does that) and is never waited on.

#include <filesystem>
#include <string_view>

#include "host/base/result.h"
#include "host/platform/handle.h"

namespace kv::platform {

inline constexpr std::string_view kInstallerMutexName = "Global\\Ferrowind.Kestrova.Runtime.v1";

// Creates or opens the mutex without taking ownership and keeps a handle to it for as long as the
// returned handle lives. An existing mutex is no error. Windows: CreateMutexW with default
// security. Linux: a shared flock on a lock file named after the mutex in the system's lock
// folder, which an installer can probe with a non-blocking exclusive lock.
Result<OsHandle> HoldInstallerMutex();

#ifndef _WIN32
// The Linux lock file that stands for the mutex.
std::filesystem::path installerMutexPath();
#endif

}  // namespace kv::platform
