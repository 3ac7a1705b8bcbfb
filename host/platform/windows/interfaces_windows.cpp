#include "host/platform/interfaces.h"

// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <array>
#include <cstring>
#include <system_error>
#include <vector>

namespace kv::platform {
namespace {

std::string utf8(const wchar_t* w) {
  if (!w || !*w) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

Result<std::vector<NetworkInterface>> listNetworkInterfaces() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<std::uint8_t> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the size query and the read: a few rounds, each with the size asked for.
  for (int round = 0; round < 4 && rc == ERROR_BUFFER_OVERFLOW; ++round) {
    buffer.assign(size, 0);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<NetworkInterface>{};
  if (rc != NO_ERROR) return Err::fromCode(std::error_code(static_cast<int>(rc), std::system_category()),
                                           "GetAdaptersAddresses");
  std::vector<NetworkInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    NetworkInterface n;
    n.name = utf8(a->FriendlyName);
    n.up = a->OperStatus == IfOperStatusUp;
    n.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      const int bits = static_cast<int>(u->OnLinkPrefixLength);
      if (sa->sa_family == AF_INET) {
        std::array<std::uint8_t, 4> b{};
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        n.addresses.emplace_back(IpAddr::v4(b), bits);
      } else if (sa->sa_family == AF_INET6) {
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        n.addresses.emplace_back(IpAddr::v6(b), bits);
      }
    }
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace kv::platform
