/*
 * Lists the machine's network interfaces from getifaddrs, which gives one entry per address, so an
 * interface can turn up several times. A map from name to position in the result folds those
 * entries into one record each, in order of first appearance. Later entries only add addresses.
 */
#include "host/platform/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

namespace kv::platform {
namespace {

int maskBits(const std::uint8_t* mask, std::size_t len) {
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) bits += std::popcount(mask[i]);
  return bits;
}

}  // namespace

Result<std::vector<NetworkInterface>> listNetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Err::fromCode(std::error_code(errno, std::generic_category()), "getifaddrs");
  std::vector<NetworkInterface> out;
  std::map<std::string, std::size_t> byName;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // emplace leaves a known name's position alone; a new name gets out.size(), the slot that
    // push_back fills below.
    auto [it, fresh] = byName.emplace(a->ifa_name, out.size());
    if (fresh) {
      NetworkInterface n;
      n.name = a->ifa_name;
      // Up with its carrier: the link can carry traffic.
      n.up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
      n.loopback = a->ifa_flags & IFF_LOOPBACK;
      out.push_back(std::move(n));
    }
    // Looked up by position for each entry, because push_back may move the records and leave an
    // older reference dangling.
    NetworkInterface& n = out[it->second];
    // Checked after the record is made, so an interface without addresses is still listed.
    if (!a->ifa_addr || !a->ifa_netmask) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      const auto* mask = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr);
      n.addresses.emplace_back(IpAddr::v4(b), maskBits(mask, 4));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      const auto* mask =
          reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr);
      n.addresses.emplace_back(IpAddr::v6(b), maskBits(mask, 16));
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace kv::platform
