#pragma once
// The machine's network interfaces with their addresses, as the host's network watch reads them.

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

}  // namespace kv::platform
