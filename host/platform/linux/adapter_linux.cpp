// The adapter's configuration on Linux: addresses, MTU and link state over rtnetlink, DNS per link
// through systemd-resolved's D-Bus interface where it runs, else resolv.conf in place.
#include <net/if.h>
#include <netinet/in.h>

#include <linux/if_addr.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>
#include <system_error>

#include "host/platform/adapter.h"
#include "host/platform/host_changes.h"
#include "host/platform/linux/netlink.h"

namespace kv::platform {
namespace {

using linux_netlink::Netlink;

constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr std::uint64_t kBusCallLimitUs = 5'000'000;  // systemd-resolved answers at once when it runs
constexpr const char* kResolvedName = "org.freedesktop.resolve1";
constexpr const char* kResolvedPath = "/org/freedesktop/resolve1";
constexpr const char* kResolvedManager = "org.freedesktop.resolve1.Manager";

Err netlinkErr(int e, const std::string& op) {
  return Err::fromCode(std::error_code(e, std::generic_category()), op);
}

Err addAddress(std::uint32_t index, const IpAddr& addr, int bits) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWADDR;
  // Replacing keeps a repeated commit (after one that failed part-way) from failing on its own address.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<unsigned char>(addr.is4() ? AF_INET : AF_INET6);
  ifa->ifa_prefixlen = static_cast<unsigned char>(bits);
  ifa->ifa_index = index;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  // The tunnel's address is the only one of its kind: no duplicate detection to wait for.
  if (addr.is6()) ifa->ifa_flags = IFA_F_NODAD;
  mnl_attr_put(nlh, IFA_LOCAL, addr.size(), addr.data());
  mnl_attr_put(nlh, IFA_ADDRESS, addr.size(), addr.data());
  if (addr.is6()) mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
  Netlink nl;
  if (int rc = nl.request(nlh, nullptr, nullptr)) return netlinkErr(rc, "add address " + addr.toString());
  return {};
}

Err setLink(std::uint32_t index) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  ifi->ifi_flags = IFF_UP;
  ifi->ifi_change = IFF_UP;
  mnl_attr_put_u32(nlh, IFLA_MTU, kAdapterMtu);
  Netlink nl;
  if (int rc = nl.request(nlh, nullptr, nullptr)) return netlinkErr(rc, "set link " + std::to_string(index));
  return {};
}

struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

Err busErr(int rc, const sd_bus_error* e, const std::string& op) {
  std::string text = op + ": ";
  text += (e != nullptr && e->message != nullptr) ? e->message : std::strerror(-rc);
  return Err::fromCode(std::error_code(-rc, std::generic_category()), text);
}

// The bus where systemd-resolved would be; none when there is no such bus here.
Bus openBus(const std::string& address) {
  sd_bus* b = nullptr;
  if (address.empty()) {
    if (sd_bus_open_system(&b) < 0) return nullptr;
    return Bus(b);
  }
  if (sd_bus_new(&b) < 0) return nullptr;
  Bus bus(b);
  if (sd_bus_set_address(b, address.c_str()) < 0 || sd_bus_set_bus_client(b, 1) < 0 || sd_bus_start(b) < 0) {
    return nullptr;
  }
  return bus;
}

// Whether systemd-resolved runs: its name has an owner (asked without starting it).
bool resolvedRuns(sd_bus* bus) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int rc = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameHasOwner", &e, &reply, "s", kResolvedName);
  sd_bus_error_free(&e);
  if (rc < 0) return false;
  Message keep(reply);
  int owned = 0;
  return sd_bus_message_read(reply, "b", &owned) >= 0 && owned != 0;
}

Err callResolved(sd_bus* bus, const char* method, const std::function<int(sd_bus_message*)>& fill) {
  sd_bus_message* m = nullptr;
  int rc = sd_bus_message_new_method_call(bus, &m, kResolvedName, kResolvedPath, kResolvedManager, method);
  if (rc < 0) return busErr(rc, nullptr, method);
  Message call(m);
  if ((rc = fill(m)) < 0) return busErr(rc, nullptr, method);
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  rc = sd_bus_call(bus, m, kBusCallLimitUs, &e, &reply);
  Err out = rc < 0 ? busErr(rc, &e, method) : Err();
  sd_bus_error_free(&e);
  if (reply != nullptr) sd_bus_message_unref(reply);
  return out;
}

Err resolvedLinkDns(sd_bus* bus, std::uint32_t index, const std::vector<IpAddr>& servers) {
  const int link = static_cast<int>(index);
  Err e = callResolved(bus, "SetLinkDNS", [&](sd_bus_message* m) {
    int rc = sd_bus_message_append(m, "i", link);
    if (rc >= 0) rc = sd_bus_message_open_container(m, 'a', "(iay)");
    for (const auto& s : servers) {
      if (rc >= 0) rc = sd_bus_message_open_container(m, 'r', "iay");
      if (rc >= 0) rc = sd_bus_message_append(m, "i", s.is4() ? AF_INET : AF_INET6);
      if (rc >= 0) rc = sd_bus_message_append_array(m, 'y', s.data(), s.size());
      if (rc >= 0) rc = sd_bus_message_close_container(m);
    }
    if (rc >= 0) rc = sd_bus_message_close_container(m);
    return rc;
  });
  if (e) return e;
  // "~." makes the link the one every name is asked on, as the adapter's DNS is on Windows.
  return callResolved(bus, "SetLinkDomains", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ia(sb)", link, 1, "~.", 1);
  });
}

std::string resolvConfText(const std::vector<IpAddr>& servers) {
  std::string text = "# Kestrova's tunnel DNS while it is connected; the previous content returns when it ends.\n";
  for (const auto& s : servers) text += "nameserver " + s.toString() + "\n";
  return text;
}

Err setDns(const AdapterSettings& s, const AdapterEnvironment& env) {
  std::vector<IpAddr> servers;
  for (const auto& text : adapterDnsServers(s)) {
    auto a = IpAddr::parse(text);
    if (!a) return Err::make("invalid DNS server " + text);
    servers.push_back(a->unmap());
  }
  if (Bus bus = openBus(env.resolvedBus); bus && resolvedRuns(bus.get())) {
    return resolvedLinkDns(bus.get(), s.index, servers);
  }
  if (env.changes == nullptr) return Err::make("no place to record the DNS change");
  return env.changes->rewriteFile(kResolvConf, resolvConfText(servers));
}

}  // namespace

std::vector<AdapterStep> adapterSteps(const AdapterSettings& s, const AdapterEnvironment& env) {
  std::vector<AdapterStep> steps;
  const int bits4 = s.lease ? s.lease->ipv4Prefix : 24;
  steps.push_back({"ipv4_address", [s, bits4](const Context&) { return addAddress(s.index, s.ipv4, bits4); }});
  std::optional<IpAddr> v6;
  int bits6 = 128;
  if (!s.lease) {
    v6 = IPv6Lease(s.ipv4);
  } else if (!s.lease->ipv6.empty()) {
    v6 = IpAddr::parse(s.lease->ipv6);
    bits6 = s.lease->ipv6Prefix;
    if (!v6) {
      steps.push_back({"ipv6_address", [text = s.lease->ipv6](const Context&) {
                         return Err::make("invalid IPv6 address " + text);
                       }});
    }
  }
  if (v6) steps.push_back({"ipv6_address", [s, a = *v6, bits6](const Context&) { return addAddress(s.index, a, bits6); }});
  steps.push_back({"link_mtu", [s](const Context&) { return setLink(s.index); }});
  steps.push_back({"dns", [s, env](const Context&) { return setDns(s, env); }});
  return steps;
}

}  // namespace kv::platform
