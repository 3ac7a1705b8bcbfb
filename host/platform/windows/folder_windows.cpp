#include <windows.h>

#include <string>

#include "host/platform/folder.h"
#include "host/platform/windows/win_error.h"

namespace kv::platform {

Result<std::filesystem::path> userConfigFolder() {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(L"APPDATA", buf, static_cast<DWORD>(std::size(buf)));
  if (n == 0 || n >= std::size(buf)) return Err::make("%AppData% is not defined");
  return std::filesystem::path(std::wstring(buf, n));
}

Err createPrivateFolder(const std::filesystem::path& dir) {
  // The user's profile folders already restrict access to the user; new folders inherit that.
  std::filesystem::path built = dir.root_path();
  for (const auto& part : dir.relative_path()) {
    built /= part;
    if (CreateDirectoryW(built.c_str(), nullptr)) continue;
    DWORD code = GetLastError();
    DWORD attrs = GetFileAttributesW(built.c_str());
    if (code == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    return win::lastError("mkdir " + pathText(built), code);
  }
  return {};
}

}  // namespace kv::platform
