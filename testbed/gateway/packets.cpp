/*
 * Parses raw IP packets to find a destination, pick a downlink lane, derive a flow key or turn a
 * packet around, and gathers uplink packets into a batch. Lane choice, flow keys and the port swap
 * share one strict parser that hands back offsets into the packet, not copies. Destination lookup
 * and the address swap check only version and minimum length, so they also work on fragments and
 * other protocols. Only the batch keeps state between calls.
 */
#include "testbed/gateway/packets.h"

#include <algorithm>
#include <cstring>

namespace kv::testbed {
namespace {

constexpr std::size_t kMaxTunnelPacket = 1280;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

struct transportView {
  int version = 0;
  std::uint8_t protocol = 0;
  std::size_t addressOffset = 0;  // where the source address starts; the destination follows
  std::size_t addressSize = 0;
  std::size_t transportOffset = 0;
};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// A complete, unfragmented TCP or UDP packet whose transport header lies inside it.
std::optional<transportView> transportOf(std::span<const std::uint8_t> p) {
  if (p.size() < 20 || p.size() > kMaxTunnelPacket) return std::nullopt;
  transportView v;
  if ((p[0] >> 4) == 4) {
    const std::size_t ihl = std::size_t{p[0] & 0x0fu} * 4;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20. The length
    // field must equal the span exactly, so trailing bytes fail too.
    if (ihl < 20 || ihl > p.size() || be16(&p[2]) != p.size()) return std::nullopt;
    // The mask leaves out 0x4000, so a packet marked don't-fragment still passes.
    if ((be16(&p[6]) & 0x3fff) != 0) return std::nullopt;  // more fragments, or an offset
    v = {4, p[9], 12, 4, ihl};
  } else if ((p[0] >> 4) == 6) {
    // The IPv6 length field leaves out the 40-byte fixed header. TCP or UDP must follow that
    // header directly; an extension header ends in the refusal below.
    if (p.size() < 48 || std::size_t{be16(&p[4])} + 40 != p.size()) return std::nullopt;
    v = {6, p[6], 8, 16, 40};
  } else {
    return std::nullopt;
  }
  const std::size_t rest = p.size() - v.transportOffset;
  if (v.protocol == kTcp) {
    if (rest < 20) return std::nullopt;
    const std::size_t offset = static_cast<std::size_t>(p[v.transportOffset + 12] >> 4) * 4;
    if (offset < 20 || offset > rest) return std::nullopt;
  } else if (v.protocol == kUdp) {
    if (rest < 8 || be16(&p[v.transportOffset + 4]) != rest) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return v;
}

// 64-bit FNV-1a; the state carries over between calls, so the order of the fields matters.
struct fnv {
  std::uint64_t h = 14695981039346656037ULL;
  void add(const std::uint8_t* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= 1099511628211ULL;
    }
  }
};

}  // namespace

std::optional<IpAddr> packetDestination(std::span<const std::uint8_t> p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    std::array<std::uint8_t, 4> a{};
    std::memcpy(a.data(), p.data() + 16, 4);
    return IpAddr::v4(a);
  }
  if (p.size() >= 40 && (p[0] >> 4) == 6) {
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), p.data() + 24, 16);
    return IpAddr::v6(a);
  }
  return std::nullopt;
}

// The same key, lane count and flow always give the same lane. DNS, and whatever the parser
// refuses, stays on lane 0.
int downlinkLane(std::span<const std::uint8_t> p, int lanes, const std::array<std::uint8_t, 16>& key) {
  if (lanes < 2 || lanes > 4) return 0;
  auto v = transportOf(p);
  if (!v) return 0;
  const std::uint8_t* src = p.data() + v->addressOffset;
  const std::uint8_t* dst = src + v->addressSize;
  const std::uint8_t* ports = p.data() + v->transportOffset;  // source port, then destination port
  if (be16(ports) == 53 || be16(ports + 2) == 53) return 0;
  fnv f;
  f.add(key.data(), key.size());
  const std::uint8_t head[2] = {static_cast<std::uint8_t>(v->version), v->protocol};
  f.add(head, 2);
  // Toward the device the device's side is the destination.
  f.add(dst, v->addressSize);
  f.add(src, v->addressSize);
  f.add(ports + 2, 2);
  f.add(ports, 2);
  return static_cast<int>(f.h % static_cast<std::uint64_t>(lanes));
}

// Both directions of a TCP connection give the same key, device side first: remote port 443 to
// device port 50000 downlink, or the reverse uplink, stores 50000 at byte 33 and 443 at 35. IPv4
// addresses leave the rest of their 16-byte fields zero.
std::optional<flowKeyBytes> flowKeyOf(std::span<const std::uint8_t> packet, bool towardDevice) {
  auto v = transportOf(packet);
  if (!v || v->protocol != kTcp || packet.size() < 40 || (v->version == 6 && packet.size() < 60)) return std::nullopt;
  const std::uint8_t* t = packet.data() + v->transportOffset;
  if (be16(t) == 53 || be16(t + 2) == 53) return std::nullopt;
  const std::uint8_t* src = packet.data() + v->addressOffset;
  const std::uint8_t* dst = src + v->addressSize;
  const std::uint8_t* device = towardDevice ? dst : src;
  const std::uint8_t* remote = towardDevice ? src : dst;
  flowKeyBytes k{};
  k[0] = static_cast<std::uint8_t>(v->version);
  std::memcpy(&k[1], device, v->addressSize);
  std::memcpy(&k[17], remote, v->addressSize);
  std::memcpy(&k[33], towardDevice ? t + 2 : t, 2);
  std::memcpy(&k[35], towardDevice ? t : t + 2, 2);
  return k;
}

bool reflectPacket(std::span<std::uint8_t> p) {
  std::size_t offset = 0;
  std::size_t size = 0;
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    offset = 12;
    size = 4;
  } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
    offset = 8;
    size = 16;
  } else {
    return false;
  }
  // Swapping aligned 16-bit words leaves the Internet checksum sums unchanged, so no checksum is
  // recomputed.
  std::swap_ranges(p.begin() + static_cast<std::ptrdiff_t>(offset),
                   p.begin() + static_cast<std::ptrdiff_t>(offset + size),
                   p.begin() + static_cast<std::ptrdiff_t>(offset + size));
  if (auto v = transportOf(p)) {
    std::uint8_t* ports = p.data() + v->transportOffset;
    std::swap_ranges(ports, ports + 2, ports + 2);
  }
  return true;
}

void uplinkBatch::add(std::span<const std::uint8_t> packet) {
  // Copied so that the stored span outlives the caller's buffer; the packet must fit in the room
  // left.
  std::memcpy(bytes_.data() + used_, packet.data(), packet.size());
  packets_[count_++] = std::span<const std::uint8_t>(bytes_.data() + used_, packet.size());
  used_ += packet.size();
}

}  // namespace kv::testbed
