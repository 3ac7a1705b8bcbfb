#include "host/tunnel/dataplane/flow_key.h"

#include <cstring>

#include "host/base/byte_order.h"

namespace kv::tunnel {

namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint16_t kDnsPort = 53;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kMinIpv4Header = 20;
constexpr std::size_t kMinTcpHeader = 20;
constexpr std::size_t kUdpHeader = 8;

std::uint64_t fnv(std::uint64_t h, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
  return h;
}

// The IP header facts both readers share, taken only once the header is known to lie inside the
// packet.
struct ipHeader {
  std::uint8_t version = 0;
  std::uint8_t protocol = 0;
  std::size_t off = 0;  // where the transport header starts
  const std::uint8_t* src = nullptr;
  const std::uint8_t* dst = nullptr;
  std::size_t addressSize = 0;
};

// An unfragmented IPv4 packet whose header and total length agree with the packet, with at least
// `transport` bytes after the header; or an IPv6 packet of at least `minV6` bytes whose payload
// length agrees with it. The IPv6 next header is taken as the transport protocol: extension headers
// are not followed, so a packet that has them carries none of the protocols the callers accept.
bool readIp(const std::uint8_t* p, std::size_t n, std::size_t transport, std::size_t minV6, ipHeader& ip) {
  switch (p[0] >> 4) {
    case 4: {
      const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0fu) * 4;
      if (ihl < kMinIpv4Header || n < ihl + transport) return false;
      if (be16(p + 2) != n) return false;
      const std::uint16_t frag = be16(p + 6);
      if ((frag & 0x2000u) != 0 || (frag & 0x1fffu) != 0) return false;  // more fragments, or an offset
      ip = {4, p[9], ihl, p + 12, p + 16, 4};
      return true;
    }
    case 6:
      if (n < minV6 || std::size_t{be16(p + 4)} + kIpv6Header != n) return false;
      ip = {6, p[6], kIpv6Header, p + 8, p + 24, 16};
      return true;
    default:
      return false;
  }
}

// A TCP header of at least 20 bytes that lies wholly inside the packet; its length.
bool readTcp(const std::uint8_t* p, std::size_t n, std::size_t off, std::size_t& length) {
  if (n - off < kMinTcpHeader) return false;
  length = static_cast<std::size_t>(p[off + 12] >> 4) * 4;
  return length >= kMinTcpHeader && off + length <= n;
}

bool dnsPort(const std::uint8_t* transport) { return be16(transport) == kDnsPort || be16(transport + 2) == kDnsPort; }

// A well-formed, unfragmented TCP packet of 40 to 1,280 bytes with its whole TCP header inside.
bool readTcpPacket(const std::uint8_t* p, std::size_t n, ipHeader& ip, std::size_t& tcpLength) {
  if (n < 40 || n > kMaxFlowPacket) return false;
  return readIp(p, n, kMinTcpHeader, 60, ip) && ip.protocol == kProtoTcp && readTcp(p, n, ip.off, tcpLength);
}

}  // namespace

std::size_t tcpHeaderOffset(std::span<const std::uint8_t> packet) {
  ipHeader ip;
  std::size_t tcpLength = 0;
  return readTcpPacket(packet.data(), packet.size(), ip, tcpLength) ? ip.off : 0;
}

bool tcpSegmentOf(std::span<const std::uint8_t> packet, bool outgoing, tcpSegment& out) {
  const std::uint8_t* p = packet.data();
  const std::size_t n = packet.size();
  ipHeader ip;
  std::size_t tcpLength = 0;
  if (!readTcpPacket(p, n, ip, tcpLength)) return false;
  const std::uint8_t* t = p + ip.off;
  if (dnsPort(t)) return false;

  const std::uint8_t* device = outgoing ? ip.src : ip.dst;
  const std::uint8_t* remote = outgoing ? ip.dst : ip.src;
  auto& k = out.key.bytes;
  k.fill(0);
  k[0] = ip.version;
  std::memcpy(k.data() + 1, device, ip.addressSize);
  std::memcpy(k.data() + 17, remote, ip.addressSize);
  std::memcpy(k.data() + 33, outgoing ? t : t + 2, 2);
  std::memcpy(k.data() + 35, outgoing ? t + 2 : t, 2);
  out.seq = be32(t + 4);
  out.ack = be32(t + 8);
  out.flags = t[13];
  out.payload = static_cast<std::uint32_t>(n - ip.off - tcpLength);
  return true;
}

std::optional<wssFlowKey> tcpWSSFlowKey(std::span<const std::uint8_t> packet, bool outgoing) {
  tcpSegment seg;
  if (!tcpSegmentOf(packet, outgoing, seg)) return std::nullopt;
  return seg.key;
}

wssFlowHashSeed::wssFlowHashSeed(std::span<const std::uint8_t, kFlowHashKeySize> sessionId)
    : value_(fnv(kFnvOffset, sessionId.data(), sessionId.size())) {}

int WSSFlowLane(std::span<const std::uint8_t> packet, bool outgoing, int lanes,
                std::span<const std::uint8_t, kFlowHashKeySize> sessionId) {
  if (lanes < 2 || lanes > 4) return 0;
  return WSSFlowLane(packet, outgoing, lanes, wssFlowHashSeed(sessionId));
}

int WSSFlowLane(std::span<const std::uint8_t> packet, bool outgoing, int lanes, const wssFlowHashSeed& seed) {
  if (lanes < 2 || lanes > 4) return 0;
  const std::uint8_t* p = packet.data();
  const std::size_t n = packet.size();
  if (n < 20 || n > kMaxFlowPacket) return 0;
  ipHeader ip;
  if (!readIp(p, n, kUdpHeader, kIpv6Header + kUdpHeader, ip)) return 0;
  if (ip.protocol == kProtoTcp) {
    std::size_t tcpLength = 0;
    if (!readTcp(p, n, ip.off, tcpLength)) return 0;
  } else if (ip.protocol == kProtoUdp) {
    if (be16(p + ip.off + 4) != n - ip.off) return 0;
  } else {
    return 0;
  }
  const std::uint8_t* t = p + ip.off;
  if (dnsPort(t)) return 0;

  std::uint64_t h = seed.value();
  h = fnv(h, &ip.version, 1);
  h = fnv(h, &ip.protocol, 1);
  h = fnv(h, outgoing ? ip.src : ip.dst, ip.addressSize);
  h = fnv(h, outgoing ? ip.dst : ip.src, ip.addressSize);
  h = fnv(h, outgoing ? t : t + 2, 2);
  h = fnv(h, outgoing ? t + 2 : t, 2);
  return static_cast<int>(h % static_cast<std::uint64_t>(lanes));
}

}  // namespace kv::tunnel
