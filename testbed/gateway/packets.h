#pragma once
// The gateway's reading of the IP packets it carries: where a packet goes (its destination), the
// lane a downlink packet belongs on (the keyed flow hash both ends place flows by), and the
// reflection that sends a packet back to where it came from.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "host/base/ip.h"

namespace kv::testbed {

// The destination address of an IPv4 or IPv6 packet; none for anything else.
std::optional<IpAddr> packetDestination(std::span<const std::uint8_t> packet);

// The lane of a packet travelling to the device, 0 to lanes-1: 64-bit FNV-1a over the 16-byte
// session key, the IP version, the transport protocol, the device's address, the remote address,
// the device's port and the remote port, modulo the lane count. Lane 0 with fewer than 2 or more
// than 4 lanes, and for every packet that is not a complete, unfragmented TCP or UDP packet of at
// most 1280 bytes, or that has port 53 on either side.
int downlinkLane(std::span<const std::uint8_t> packet, int lanes, const std::array<std::uint8_t, 16>& key);

// Swaps source and destination (addresses, and the ports of an unfragmented TCP or UDP packet),
// in place. The checksums stay right: every word they cover is still there. False when the packet
// is no IPv4 or IPv6 packet.
bool reflectPacket(std::span<std::uint8_t> packet);

}  // namespace kv::testbed
