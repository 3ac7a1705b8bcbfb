#pragma once
// Facts of one network interface, as the path signature reads them.

#include <cstdint>
#include <optional>
#include <vector>

#include "host/base/ip.h"
#include "host/base/result.h"

namespace kv::platform {

// The IPv4 addresses (with their prefix lengths; IPv4-mapped forms as IPv4) of the interface
// `index` when it exists and is up; none when it does not exist or is down; an error when its
// addresses cannot be read.
Result<std::optional<std::vector<IpPrefix>>> interfaceIPv4(std::uint32_t index);

}  // namespace kv::platform
