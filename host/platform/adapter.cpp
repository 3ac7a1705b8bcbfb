#include "host/platform/adapter.h"

namespace kv::platform {
namespace {

constexpr const char* kBuiltinDns4 = "10.77.0.1";
constexpr const char* kBuiltinDns6 = "fd77:7674::1";

std::string maskText(int bits) {
  std::uint32_t mask = bits <= 0 ? 0 : bits >= 32 ? 0xffff'ffffu : ~((1u << (32 - bits)) - 1);
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xff) + "." +
         std::to_string((mask >> 8) & 0xff) + "." + std::to_string(mask & 0xff);
}

std::vector<std::string> cmd(std::initializer_list<std::string> args) { return args; }

}  // namespace

IpAddr IPv6Lease(const IpAddr& ipv4) {
  std::array<std::uint8_t, 16> b{0xfd, 0x77, 0x76, 0x74};
  b[15] = ipv4.is4() ? ipv4.bytes4()[3] : 0;
  return IpAddr::v6(b);
}

std::vector<std::string> adapterDnsServers(const AdapterSettings& s) {
  if (s.lease) return s.lease->dns;
  return {kBuiltinDns4, kBuiltinDns6};
}

std::vector<NetshCommand> netshCommands(const AdapterSettings& s) {
  const std::string I = std::to_string(s.index);
  const std::string A = s.ipv4.toString();
  std::vector<NetshCommand> out;
  auto mtu = [&](const char* family) {
    return cmd({"interface", family, "set", "subinterface", I, "mtu=" + std::to_string(kAdapterMtu), "store=active"});
  };
  if (!s.lease) {
    out.push_back({"ipv4_address", cmd({"interface", "ipv4", "add", "address", "name=" + I, "address=" + A,
                                        "mask=255.255.255.0", "store=active"})});
    out.push_back({"ipv6_address", cmd({"interface", "ipv6", "add", "address", "interface=" + I,
                                        "address=" + IPv6Lease(s.ipv4).toString() + "/128", "store=active"})});
    out.push_back({"ipv4_mtu", mtu("ipv4")});
    out.push_back({"ipv6_mtu", mtu("ipv6")});
    for (const char* family : {"ipv4", "ipv6"}) {
      out.push_back({std::string(family) + "_metric",
                     cmd({"interface", family, "set", "interface", "interface=" + I, "metric=1", "store=active"})});
    }
    out.push_back({"ipv4_dns", cmd({"interface", "ipv4", "set", "dnsservers", "name=" + I, "source=static",
                                    std::string("address=") + kBuiltinDns4, "validate=no"})});
    out.push_back({"ipv6_dns", cmd({"interface", "ipv6", "set", "dnsservers", "name=" + I, "source=static",
                                    std::string("address=") + kBuiltinDns6, "validate=no"})});
    return out;
  }
  const AdapterLease& l = *s.lease;
  out.push_back({"ipv4_address", cmd({"interface", "ipv4", "add", "address", "name=" + I, "address=" + A,
                                      "mask=" + maskText(l.ipv4Prefix), "store=active"})});
  out.push_back({"ipv4_mtu", mtu("ipv4")});
  out.push_back({"ipv6_mtu", mtu("ipv6")});
  if (!l.ipv6.empty()) {
    out.push_back({"ipv6_address", cmd({"interface", "ipv6", "add", "address", "interface=" + I,
                                        "address=" + l.ipv6 + "/" + std::to_string(l.ipv6Prefix), "store=active"})});
  }
  // The first server of a family replaces the adapter's servers of that family; later ones add.
  bool seen4 = false, seen6 = false;
  for (const auto& server : l.dns) {
    auto addr = IpAddr::parse(server);
    const bool v4 = addr && addr->is4();
    bool& seen = v4 ? seen4 : seen6;
    const std::string family = v4 ? "ipv4" : "ipv6";
    if (!seen) {
      out.push_back({family + "_dns", cmd({"interface", family, "set", "dnsservers", "name=" + I, "address=" + server,
                                           "validate=no", "source=static"})});
    } else {
      out.push_back(
          {family + "_dns", cmd({"interface", family, "add", "dnsservers", "name=" + I, "address=" + server, "validate=no"})});
    }
    seen = true;
  }
  return out;
}

}  // namespace kv::platform
