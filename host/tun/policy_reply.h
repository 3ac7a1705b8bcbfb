#pragma once
// Refusals for uplink packets the host withholds: a TCP reset in the name of the destination, or
// an ICMP / ICMPv6 destination-unreachable from the tunnel side, so that the sending application
// learns at once instead of waiting for its own time-out. Pure functions over packet bytes; a
// packet that fails any check gets no refusal and is dropped silently by the caller.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "host/base/ip.h"

namespace kv::tun {

inline constexpr std::size_t kMinReplyCandidate = 20;    // bytes: the smallest IP header
inline constexpr std::size_t kMaxReplyCandidate = 1280;  // bytes: the tunnel MTU
inline constexpr std::size_t kMaxIcmpv6Quote = 1232;     // bytes: 40 + 8 + 1232 = 1280

// Where ICMP and ICMPv6 refusals come from.
IpAddr icmpReplySource();    // 10.77.0.1
IpAddr icmpv6ReplySource();  // fd77:7674::1

struct PolicyRefusal {
  std::vector<std::uint8_t> packet;
  bool isReset = false;  // a TCP reset rather than an ICMP message
};

// The administratively-prohibited refusal for `packet`, sent from the tunnel addresses; IPv6
// packets are considered only when `ipv6Allowed`. An invalid `tunnelV6` matches no packet.
std::optional<PolicyRefusal> policyReply(std::span<const std::uint8_t> packet, const IpAddr& tunnelV4,
                                         const IpAddr& tunnelV6, bool ipv6Allowed);

// The no-route refusal (what the system itself sends when it has no route); none unless both
// tunnel addresses are real addresses of their family.
std::optional<std::vector<std::uint8_t>> DirectRouteFailureReply(std::span<const std::uint8_t> packet,
                                                                 const IpAddr& tunnelV4, const IpAddr& tunnelV6);

// An IPv4 header (source IPv4) or IPv6 header (otherwise) followed by `payload`.
std::vector<std::uint8_t> replyIP(const IpAddr& source, const IpAddr& destination, std::uint8_t protocol,
                                  std::span<const std::uint8_t> payload);

// The TCP/UDP/ICMPv6 checksum of `data` with the pseudo-header of the two addresses (their family
// chosen by the source). Over a segment that carries a valid checksum the result is 0.
std::uint16_t transportChecksum(const IpAddr& source, const IpAddr& destination, std::uint8_t protocol,
                                std::span<const std::uint8_t> data);

// The Internet checksum (complemented one's-complement sum) of `data`.
std::uint16_t internetChecksum(std::span<const std::uint8_t> data);

}  // namespace kv::tun
