#pragma once
// Hand-built IP packets for the tun tests, with checksums computed here independently of the code
// under test (explicit pseudo-header bytes, a plain 32-bit sum).

#include <cstdint>
#include <vector>

#include "host/base/ip.h"

namespace kv::tun::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::uint16_t refChecksum(const Bytes& b) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    s += static_cast<std::uint32_t>(b[i]) << 8;
    if (i + 1 < b.size()) s += b[i + 1];
  }
  while (s > 0xffff) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

inline Bytes addrBytes(const IpAddr& a) { return Bytes(a.data(), a.data() + a.size()); }

// The checksum of `data` behind an explicit pseudo-header in the family of `src`.
inline std::uint16_t refTransport(const IpAddr& src, const IpAddr& dst, std::uint8_t proto, const Bytes& data) {
  Bytes p = addrBytes(src);
  Bytes d = addrBytes(dst);
  p.insert(p.end(), d.begin(), d.end());
  const auto n = static_cast<std::uint32_t>(data.size());
  if (src.is4()) {
    p.insert(p.end(), {0, proto, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  } else {
    p.insert(p.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                       static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0, 0, 0, proto});
  }
  p.insert(p.end(), data.begin(), data.end());
  return refChecksum(p);
}

inline std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
inline std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
inline void set16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  set16(b, at, v >> 16);
  set16(b, at + 2, v);
}

inline IpAddr ip(const char* text) { return *IpAddr::parse(text); }

struct Ip4Options {
  std::size_t optionBytes = 0;  // multiple of 4
  std::uint16_t fragment = 0x4000;  // flags and offset: don't-fragment by default
};

inline Bytes ipv4(const IpAddr& src, const IpAddr& dst, std::uint8_t proto, const Bytes& payload, Ip4Options o = {}) {
  const std::size_t hl = 20 + o.optionBytes;
  Bytes p(hl);
  p[0] = static_cast<std::uint8_t>(0x40 | hl / 4);
  set16(p, 2, static_cast<std::uint32_t>(hl + payload.size()));
  set16(p, 4, 0x1234);
  set16(p, 6, o.fragment);
  p[8] = 60;
  p[9] = proto;
  auto s = addrBytes(src), d = addrBytes(dst);
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  for (std::size_t i = 20; i < hl; ++i) p[i] = 1;  // NOP options
  set16(p, 10, refChecksum(p));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

inline Bytes ipv6(const IpAddr& src, const IpAddr& dst, std::uint8_t next, const Bytes& payload) {
  Bytes p(40);
  p[0] = 0x60;
  set16(p, 4, static_cast<std::uint32_t>(payload.size()));
  p[6] = next;
  p[7] = 64;
  auto s = addrBytes(src), d = addrBytes(dst);
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

inline Bytes ipPacket(const IpAddr& src, const IpAddr& dst, std::uint8_t proto, const Bytes& payload) {
  return src.is4() ? ipv4(src, dst, proto, payload) : ipv6(src, dst, proto, payload);
}

// A TCP segment from port 40000 carrying `data`, its checksum filled in.
inline Bytes tcpSegment(const IpAddr& src, const IpAddr& dst, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                        const Bytes& data, std::uint16_t dstPort = 443) {
  Bytes t(20, 0);
  set16(t, 0, 40000);
  set16(t, 2, dstPort);
  set32(t, 4, seq);
  set32(t, 8, ack);
  t[12] = 0x50;
  t[13] = flags;
  set16(t, 14, 64240);
  t.insert(t.end(), data.begin(), data.end());
  set16(t, 16, refTransport(src, dst, 6, t));
  return t;
}

inline Bytes tcp(const IpAddr& src, const IpAddr& dst, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                 std::size_t dataLen = 0) {
  return tcpSegment(src, dst, seq, ack, flags, Bytes(dataLen, 0x61));
}

inline Bytes udp(const IpAddr& src, const IpAddr& dst, std::size_t dataLen, bool withChecksum = true) {
  Bytes u(8 + dataLen, 0x5a);
  set16(u, 0, 50000);
  set16(u, 2, 53);
  set16(u, 4, static_cast<std::uint32_t>(u.size()));
  set16(u, 6, 0);
  if (withChecksum) set16(u, 6, refTransport(src, dst, 17, u));
  return u;
}

}  // namespace kv::tun::testing
