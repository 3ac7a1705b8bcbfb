#include "host/platform/windows/ip_helper.h"

#include <system_error>

namespace kv::platform::win {

HMODULE ipHelper() {
  // Only the system directory's copy: a DLL planted beside the host is never loaded.
  static const HMODULE dll = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return dll;
}

Result<std::vector<unsigned char>> adapterAddresses() {
  using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
  auto get = ipHelperFunction<GetAdaptersAddressesFn>("GetAdaptersAddresses");
  if (get == nullptr) return Err::make("interface addresses unavailable");
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the size query and the read: a few rounds, each with the size asked for.
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.assign(size, 0);
    rc = get(AF_UNSPEC, flags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<unsigned char>{};
  if (rc != NO_ERROR) return Err::fromCode(std::error_code(static_cast<int>(rc), std::system_category()), "interface addresses");
  return buf;
}

}  // namespace kv::platform::win
