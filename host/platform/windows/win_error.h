#pragma once
// Win32 error values for the Windows backend.

#include <windows.h>

#include <string>
#include <system_error>

#include "host/base/error.h"
#include "host/platform/files.h"

namespace kv::platform::win {

inline Err lastError(const std::string& op, DWORD code = GetLastError()) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Err::make(errFileNotFound, op + ": the system cannot find the file specified");
  }
  return Err::fromCode(std::error_code(static_cast<int>(code), std::system_category()), op);
}

inline HANDLE asHandle(OsHandle::Native h) { return reinterpret_cast<HANDLE>(h); }
inline OsHandle::Native asNative(HANDLE h) { return reinterpret_cast<OsHandle::Native>(h); }

}  // namespace kv::platform::win
