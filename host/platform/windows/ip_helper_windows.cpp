#include "host/platform/windows/ip_helper.h"

namespace kv::platform::win {

HMODULE ipHelper() {
  // Only the system directory's copy: a DLL planted beside the host is never loaded.
  static const HMODULE dll = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return dll;
}

}  // namespace kv::platform::win
