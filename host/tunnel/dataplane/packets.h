#pragma once
// The packet and address routines the sessions, the data plane and the network layer share: the
// tunnel IPv6 address that belongs to a tunnel IPv4 address, the addresses of an IP packet, the
// uplink source check, session ids, and the device failure that ends the run loop.
// None of them allocates on success.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "host/base/error.h"
#include "host/base/ip.h"
#include "host/base/result.h"
#include "host/wire/record.h"

namespace kv::tunnel {

extern const ErrTag errTunDevice;          // "TUN device error"
extern const ErrTag errInvalidSession;     // "invalid session"
extern const ErrTag errInvalidIPv4Packet;  // "invalid IPv4 packet"
extern const ErrTag errInvalidIPv4Length;  // "invalid IPv4 length"
extern const ErrTag errInvalidIPv6Packet;  // "invalid IPv6 packet length or version"

// "TUN device error: <cause>", recognised both as a device failure and as its cause. An error
// that already is a device failure is returned as it is.
Err clientDeviceFailure(const Err& cause);

// A session id of 32 hexadecimal digits (either case).
Result<wire::SessionId> sessionID(std::string_view text);

struct packetAddresses {
  IpAddr source;
  IpAddr destination;
};
// The addresses of an IPv4 packet of 20 to 1,280 bytes with consistent header and total length.
Result<packetAddresses> ipv4(std::span<const std::uint8_t> packet);
// The addresses of an IPv4 packet (as ipv4) or of an IPv6 packet of 40 to 1,280 bytes whose
// payload length matches.
Result<packetAddresses> ipPacket(std::span<const std::uint8_t> packet);

// fd77:7674:: with the IPv4 address's last octet as its last byte (an IPv4-mapped address counts
// as its IPv4 form).
IpAddr IPv6Lease(const IpAddr& ipv4);

// Whether an uplink packet may leave: its source is the tunnel's IPv4 address, or, with IPv6
// allowed, the given IPv6 address (IPv6Lease of the IPv4 address when none is given).
bool validSourceDual(std::span<const std::uint8_t> packet, const IpAddr& ipv4, bool ipv6Allowed,
                     const std::optional<IpAddr>& ipv6);

// The same with the IPv6 candidate already worked out, for the per-packet path.
class uplinkSourceCheck {
 public:
  uplinkSourceCheck() : uplinkSourceCheck(IpAddr(), false, std::nullopt) {}
  uplinkSourceCheck(const IpAddr& ipv4, bool ipv6Allowed, const std::optional<IpAddr>& ipv6);
  bool operator()(std::span<const std::uint8_t> packet) const;

 private:
  IpAddr v4_;
  bool v6Allowed_;
  IpAddr v6_;
};

}  // namespace kv::tunnel
