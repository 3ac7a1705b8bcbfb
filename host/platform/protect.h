#pragma once
// Data protection for the current user: secrets at rest that only this user can open.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "host/base/result.h"

namespace kv::platform {

// Windows: CryptProtectData / CryptUnprotectData for the current user, without description,
// entropy or prompt (CRYPTPROTECT_UI_FORBIDDEN); `purpose` is not used there.
// Linux: AES-256-GCM under a per-user 32-byte key kept outside the host's data folder (mode
// 0600), with `purpose` (the file's name) as associated data, so that data protected by another
// user's key, or for another purpose, fails to open as DPAPI's would.
Result<std::vector<std::uint8_t>> protectForUser(std::span<const std::uint8_t> plaintext, std::string_view purpose);
Result<std::vector<std::uint8_t>> unprotectForUser(std::span<const std::uint8_t> blob, std::string_view purpose);

}  // namespace kv::platform
