#pragma once
// The system's IP Helper library, loaded from the system directory only and looked up by name.
// Nothing links its import library: the loader would then take an iphlpapi.dll from the program's
// folder before any explicit load, and every call would go through that copy.

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

#include "host/base/result.h"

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

// Every adapter with its unicast addresses (GetAdaptersAddresses without anycast, multicast and DNS
// servers), in a buffer the list lives in: its first adapter at data(), none when it is empty.
Result<std::vector<unsigned char>> adapterAddresses();

inline const IP_ADAPTER_ADDRESSES* firstAdapter(const std::vector<unsigned char>& buffer) {
  return buffer.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
}

}  // namespace kv::platform::win
