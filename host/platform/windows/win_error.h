#pragma once
// Win32 error values for the Windows backend.

#include <windows.h>

#include <string>
#include <system_error>
#include <type_traits>

#include "host/base/error.h"
#include "host/platform/files.h"

namespace kv::platform::win {

inline Err lastError(const std::string& op, DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Err::make(errFileNotFound, op + ": the system cannot find the file specified");
  }
  return Err::fromCode(std::error_code(static_cast<int>(code), std::system_category()), op);
}

// The calling thread's last error, read before the operation's text is built: building it may
// call functions that reset the last error.
inline Err lastError(const char* op) { return lastError(op, GetLastError()); }
template <class Describe>
  requires std::is_invocable_r_v<std::string, Describe>
Err lastError(Describe describe) {
  DWORD code = GetLastError();
  return lastError(describe(), code);
}

inline HANDLE asHandle(OsHandle::Native h) { return reinterpret_cast<HANDLE>(h); }
inline OsHandle::Native asNative(HANDLE h) { return reinterpret_cast<OsHandle::Native>(h); }

}  // namespace kv::platform::win
