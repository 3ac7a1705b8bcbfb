#pragma once
// Flow keys read from raw IP packets: the 37-byte TCP key that names one connection the same way
// in both directions (and is the form in which the connection is announced to the gateway), and
// the keyed flow hash that keeps every flow of the classic session on one lane. Both read fixed
// header offsets only, never allocate, and never read past the packet they are given; anything
// they do not recognise (other versions, short or inconsistent headers, fragments, IPv6 extension
// headers, DNS) simply has no key.

#include "host/tunnel/dataplane/packet_buffer.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kv::tunnel {

inline constexpr std::size_t kFlowKeySize = 37;
inline constexpr std::size_t kFlowHashKeySize = 16;  // the primary lane's session id
inline constexpr std::size_t kMaxFlowPacket = kDevicePacketSize;  // larger packets have no flow

inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpAck = 0x10;

// Byte 0 the IP version (4 or 6); 1..16 the device-side address and 17..32 the remote address
// (IPv4 in the first 4 bytes, the rest zero); 33..34 the device-side and 35..36 the remote port,
// both as they stand in the packet.
struct wssFlowKey {
  std::array<std::uint8_t, kFlowKeySize> bytes{};
  friend bool operator==(const wssFlowKey&, const wssFlowKey&) = default;
};

// What the binding table needs of one TCP segment besides its key.
struct tcpSegment {
  wssFlowKey key;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;      // the TCP flag byte
  std::uint32_t payload = 0;   // bytes after the TCP header
};

// The segment of a TCP packet that has a flow key; false for every other packet. `outgoing` is
// true for a packet read from the device (its source is the device side), false for one from the
// gateway (its destination is).
bool tcpSegmentOf(std::span<const std::uint8_t> packet, bool outgoing, tcpSegment& out);

// Where the TCP header starts in a well-formed, unfragmented TCP packet of 40 to 1,280 bytes whose
// whole TCP header lies inside it; 0 for every other packet. The one rule of "a TCP packet" for
// the flow keys (which also leave DNS out) and the downstream queues.
std::size_t tcpHeaderOffset(std::span<const std::uint8_t> packet);

// The TCP flow key of a packet, or none.
std::optional<wssFlowKey> tcpWSSFlowKey(std::span<const std::uint8_t> packet, bool outgoing);

// The flow hash's state after the session id: every packet of a session starts from it, so a
// lane pick hashes only the packet's own fields.
class wssFlowHashSeed {
 public:
  explicit wssFlowHashSeed(std::span<const std::uint8_t, kFlowHashKeySize> sessionId);
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_;
};

// The lane (0 to lanes-1) of a TCP or UDP packet by its flow hash; 0 with fewer than 2 or more
// than 4 lanes and for every packet without a recognisable flow (ICMP, fragments, extension
// headers, inconsistent lengths, port 53 on either side).
int WSSFlowLane(std::span<const std::uint8_t> packet, bool outgoing, int lanes,
                std::span<const std::uint8_t, kFlowHashKeySize> sessionId);
int WSSFlowLane(std::span<const std::uint8_t> packet, bool outgoing, int lanes, const wssFlowHashSeed& seed);

}  // namespace kv::tunnel
