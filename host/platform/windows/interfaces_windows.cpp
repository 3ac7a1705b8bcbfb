#include "host/platform/interfaces.h"

// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <array>
#include <cstring>
#include <vector>

#include "host/platform/windows/ip_helper.h"
#include "host/platform/windows/win_text.h"

namespace kv::platform {

Result<std::vector<NetworkInterface>> listNetworkInterfaces() {
  auto buffer = win::adapterAddresses();
  if (!buffer) return buffer.error();
  std::vector<NetworkInterface> out;
  for (auto* a = win::firstAdapter(*buffer); a; a = a->Next) {
    NetworkInterface n;
    n.name = a->FriendlyName ? win::narrow(a->FriendlyName) : std::string();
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
