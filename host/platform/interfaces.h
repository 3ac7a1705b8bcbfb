#pragma once
// The machine's network interfaces with their addresses: the whole list as the host's network
// watch reads it, and the facts of one interface as the path signature reads them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/base/ip.h"
#include "host/base/result.h"

namespace kv::platform {

struct NetworkInterface {
  std::string name;  // the name the system shows (the friendly name on Windows), UTF-8
  bool up = false;   // operationally up
  bool loopback = false;
  std::vector<IpPrefix> addresses;  // each unicast address with its prefix length, host bits kept
};

// Every interface with its addresses; an error when they cannot be read.
Result<std::vector<NetworkInterface>> listNetworkInterfaces();

// The IPv4 addresses (with their prefix lengths; IPv4-mapped forms as IPv4) of the interface
// `index` when it exists and is up; none when it does not exist or is down; an error when its
// addresses cannot be read.
Result<std::optional<std::vector<IpPrefix>>> interfaceIPv4(std::uint32_t index);

}  // namespace kv::platform
