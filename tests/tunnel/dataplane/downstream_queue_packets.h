#pragma once
// Hand-built IPv4/IPv6 packets for the data-plane tests. Each carries a small id (the IPv4
// identification field, the IPv6 flow label) so a test can tell packets apart after queueing.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "host/tunnel/dataplane/packet_buffer.h"

namespace kv::tunnel::packets {

inline constexpr std::uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10, kURG = 0x20,
                              kECE = 0x40, kCWR = 0x80;

struct tcpShape {
  std::uint16_t sport = 51000;
  std::uint16_t dport = 443;
  std::uint8_t flags = kACK | kPSH;
  std::size_t payload = 100;
  std::uint16_t id = 0;
};

inline void put16(std::vector<std::uint8_t>& b, std::size_t at, std::size_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

inline std::vector<std::uint8_t> ip4(std::uint8_t proto, std::uint16_t id, std::size_t l4) {
  std::vector<std::uint8_t> b(20 + l4, 0);
  b[0] = 0x45;
  put16(b, 2, b.size());
  put16(b, 4, id);
  b[8] = 64;
  b[9] = proto;
  const std::uint8_t src[] = {10, 7, 0, 2}, dst[] = {93, 184, 216, 34};
  std::copy(std::begin(src), std::end(src), b.begin() + 12);
  std::copy(std::begin(dst), std::end(dst), b.begin() + 16);
  return b;
}

inline std::vector<std::uint8_t> ip6(std::uint8_t next, std::uint16_t id, std::size_t l4) {
  std::vector<std::uint8_t> b(40 + l4, 0);
  b[0] = 0x60;
  put16(b, 2, id);  // flow label
  put16(b, 4, l4);
  b[6] = next;
  b[7] = 64;
  b[8] = 0xfd;
  b[23] = 2;
  b[24] = 0x20;
  b[25] = 0x01;
  b[39] = 1;
  return b;
}

inline void tcpHeader(std::vector<std::uint8_t>& b, std::size_t off, const tcpShape& s) {
  put16(b, off, s.sport);
  put16(b, off + 2, s.dport);
  b[off + 12] = 5 << 4;
  b[off + 13] = s.flags;
  put16(b, off + 14, 65535);
}

inline std::vector<std::uint8_t> tcp4(const tcpShape& s) {
  auto b = ip4(6, s.id, 20 + s.payload);
  tcpHeader(b, 20, s);
  return b;
}

inline std::vector<std::uint8_t> tcp6(const tcpShape& s) {
  auto b = ip6(6, s.id, 20 + s.payload);
  tcpHeader(b, 40, s);
  return b;
}

inline std::vector<std::uint8_t> udp4(std::uint16_t sport, std::uint16_t dport, std::uint16_t id,
                                      std::size_t payload = 40) {
  auto b = ip4(17, id, 8 + payload);
  put16(b, 20, sport);
  put16(b, 22, dport);
  put16(b, 24, 8 + payload);
  return b;
}

// A data segment and a pure acknowledgement of the flow from `sport`.
inline std::vector<std::uint8_t> data4(std::uint16_t sport, std::uint16_t id, std::size_t payload = 100) {
  return tcp4({.sport = sport, .flags = kACK | kPSH, .payload = payload, .id = id});
}
inline std::vector<std::uint8_t> ack4(std::uint16_t sport, std::uint16_t id) {
  return tcp4({.sport = sport, .flags = kACK, .payload = 0, .id = id});
}

// `n` packets over a dozen TCP flows: data of varied sizes, a pure ACK every third packet and a
// UDP packet every ninth.
inline std::vector<std::vector<std::uint8_t>> mixedTraffic(std::uint16_t n) {
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::uint16_t i = 0; i < n; ++i) {
    auto sport = static_cast<std::uint16_t>(30000 + i % 12);
    if (i % 9 == 0) {
      packets.push_back(udp4(5000, 5001, i));
    } else if (i % 3 == 0) {
      packets.push_back(ack4(sport, i));
    } else {
      packets.push_back(data4(sport, i, 200 + 40 * (i % 25)));
    }
  }
  return packets;
}

inline std::uint16_t packetId(std::span<const std::uint8_t> p) {
  if (p.size() >= 40 && (p[0] >> 4) == 6) return static_cast<std::uint16_t>(p[2] << 8 | p[3]);
  if (p.size() >= 20) return static_cast<std::uint16_t>(p[4] << 8 | p[5]);
  return 0;
}

// A queued packet whose bytes live in a buffer of `pool`.
inline outbound queued(packetPool& pool, std::span<const std::uint8_t> bytes, flowReference* flow = nullptr) {
  packetPayload p = pool.copy(bytes);
  if (flow) {
    flow->retain();
    p.flow = flow;
  }
  return outbound::from(std::move(p));
}

}  // namespace kv::tunnel::packets
