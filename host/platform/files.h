#pragma once
// Whole-file primitives for the host's persistent files: a bounded read, an atomic replace that
// never leaves a half-written target, and an exclusive lock file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "host/base/result.h"
#include "host/platform/handle.h"

namespace kv::platform {

// Identity of "the file does not exist" errors, whatever the system's own code.
extern const ErrTag errFileNotFound;  // "file does not exist"
// Identity of "another holder has the lock file", as against any other failure to open it.
extern const ErrTag errLockHeld;  // "lock file held by another process"

// Reads from the start of the file until its end or until `maxBytes` bytes have been read,
// whichever comes first; it never reads more. Callers that take N bytes ask for N + 1 to see
// an oversized file.
Result<std::vector<std::uint8_t>> readFileLimited(const std::filesystem::path& path, std::size_t maxBytes);

// Replaces `target` with exactly `data`: a new file named `tempPrefix` and random decimal digits
// is created exclusively in the target's folder with owner-only permissions, written, flushed to
// disk, closed and moved over the target (write-through on Windows). Any failure returns the
// failing step's error, leaves the old target as it was and removes the temporary file.
Err replaceFile(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                std::string_view tempPrefix);

// Opens (creating when missing) and holds `path` exclusively: another holder, in this process or
// another, fails at once with errLockHeld, never waits. Linux: flock on an O_CLOEXEC descriptor, so a child
// process never inherits the lock. Windows: the file opened without sharing. The file is never
// deleted; closing the handle releases it.
Result<OsHandle> openExclusiveLockFile(const std::filesystem::path& path);

}  // namespace kv::platform
