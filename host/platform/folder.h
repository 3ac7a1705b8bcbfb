#pragma once
// Where the host keeps its per-user files. Host and UI share one rule: the user configuration
// folder, then Ferrowind/Kestrova, then the platform's own subfolder for the host's files.

#include <filesystem>
#include <string>
#include <string_view>

#include "host/base/result.h"

namespace kv::platform {

#ifdef _WIN32
inline constexpr std::string_view kPlatformFolder = "Windows";
#else
inline constexpr std::string_view kPlatformFolder = "Linux";
#endif

// Windows: the folder APPDATA names (its absence is an error). Linux: APPDATA where set, else
// XDG_CONFIG_HOME, else ~/.config; the Linux folders must be absolute paths.
Result<std::filesystem::path> userConfigFolder();

// userConfigFolder()/Ferrowind/Kestrova: the UI's own files; not created here.
Result<std::filesystem::path> appDataFolder();

// appDataFolder()/<kPlatformFolder>: the host's files; not created here.
Result<std::filesystem::path> hostDataFolder();

// The path as UTF-8 text, for messages (never throws, unlike path::string() on Windows).
std::string pathText(const std::filesystem::path& p);

// Creates the folder and any missing parents, owner-only where the system has modes (0700).
// An existing folder is no error.
Err createPrivateFolder(const std::filesystem::path& dir);

}  // namespace kv::platform
