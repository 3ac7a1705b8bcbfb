#include <windows.h>

#include <string>

#include "host/platform/installer_mutex.h"
#include "host/platform/windows/win_error.h"

namespace kv::platform {

Result<OsHandle> HoldInstallerMutex() {
  const std::wstring name(kInstallerMutexName.begin(), kInstallerMutexName.end());
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  // ERROR_ALREADY_EXISTS comes with a valid handle: another host or an installer holds it, which
  // is no reason to stop.
  if (h == nullptr) return win::lastError("create mutex");
  return OsHandle(win::asNative(h));
}

}  // namespace kv::platform
