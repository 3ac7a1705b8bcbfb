#pragma once
// The system's IP Helper library, loaded from the system directory only and looked up by name.
// Nothing links its import library: the loader would then take an iphlpapi.dll from the program's
// folder before any explicit load, and every call would go through that copy.

#include <windows.h>

namespace kv::platform::win {

// The system directory's iphlpapi.dll, loaded on first use; null when it cannot be loaded.
HMODULE ipHelper();

// A function of it by name; null when the library or the function is missing.
template <class Fn>
Fn ipHelperFunction(const char* name) {
  HMODULE dll = ipHelper();
  if (dll == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

}  // namespace kv::platform::win
