#pragma once
// The tunnel adapter's configuration once the tunnel is ready: its addresses, MTU, interface
// metric and DNS servers, as a list of named steps that the session runs (and reports) one by
// one. Windows: netsh commands run through the host's system-command routine. Linux: rtnetlink for
// addresses, MTU and link state; DNS per link through systemd-resolved where it runs, else
// resolv.conf rewritten in place, its original kept by HostChanges until it is put back.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/base/context.h"
#include "host/base/ip.h"
#include "host/base/result.h"

namespace kv::platform {

class HostChanges;

// The interface part of a connection lease, as received.
struct AdapterLease {
  int ipv4Prefix = 0;
  std::string ipv6;  // empty: the lease grants no IPv6 address
  int ipv6Prefix = 0;
  std::vector<std::string> dns;  // 1 to 3 servers, in lease order
};

struct AdapterSettings {
  std::uint32_t index = 0;  // the adapter's interface index
  IpAddr ipv4;              // the tunnel's IPv4 address
  // Without a lease the adapter gets the built-in addressing: 10.77.0.0/24, the IPv6 address derived
  // from the IPv4 one (/128), interface metric 1 and the DNS servers 10.77.0.1 and fd77:7674::1.
  std::optional<AdapterLease> lease;
};

inline constexpr std::uint32_t kAdapterMtu = 1280;

// The IPv6 address of a tunnel whose lease grants none: fd77:7674:: and the IPv4 address's
// last byte.
IpAddr IPv6Lease(const IpAddr& ipv4);
// The DNS servers the adapter gets, as texts: the lease's, or the built-in two.
std::vector<std::string> adapterDnsServers(const AdapterSettings& s);

// One netsh command: its start-up trace name and its arguments (after "netsh.exe").
struct NetshCommand {
  std::string operation;
  std::vector<std::string> args;
};

// The Windows commands in their order.
std::vector<NetshCommand> netshCommands(const AdapterSettings& s);

// One named step of the configuration.
struct AdapterStep {
  std::string operation;
  std::function<Err(const Context&)> apply;
};

// Runs a system tool (relative to the system directory) and returns its failure.
using ToolRunner = std::function<Err(const Context&, const std::string& program, const std::vector<std::string>& args)>;

struct AdapterEnvironment {
  ToolRunner run;                  // Windows: runs netsh
  HostChanges* changes = nullptr;  // Linux: records a resolv.conf rewrite
  // Linux: the D-Bus bus where systemd-resolved is looked for; empty: the system bus.
  std::string resolvedBus;
};

// The steps in order. Linux: "ipv4_address", "ipv6_address", "link_mtu" (MTU and link up), "dns".
std::vector<AdapterStep> adapterSteps(const AdapterSettings& s, const AdapterEnvironment& env);

}  // namespace kv::platform
