#pragma once
// IP packets described field by field, for the flow key, binding and heartbeat tests, the flow
// benchmark and the fuzz seeds. Every field a parser checks can be set to a wrong value.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kv::tunnel::test {

inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

struct flowPacket {
  int version = 4;
  std::uint8_t protocol = 6;  // the IPv4 protocol or the IPv6 next header
  std::array<std::uint8_t, 16> src{10, 77, 0, 2};
  std::array<std::uint8_t, 16> dst{93, 184, 216, 34};
  std::uint16_t sport = 51000;
  std::uint16_t dport = 443;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = kAck;
  std::size_t payload = 0;     // bytes after the transport header
  std::size_t ipOptions = 0;   // IPv4 option bytes (a multiple of 4)
  std::size_t tcpOptions = 0;  // TCP option bytes (a multiple of 4)
  std::uint16_t fragment = 0;  // the IPv4 flags and fragment offset field
  bool hopByHop = false;       // IPv6: an 8-byte hop-by-hop header before the transport header
  // Damage: values written over what the packet's own size would give.
  std::optional<int> ihlWords;
  std::optional<int> tcpWords;
  std::optional<std::uint16_t> lengthField;  // IPv4 total length or IPv6 payload length
  std::optional<std::uint16_t> udpLength;
};

inline flowPacket v6(flowPacket p) {
  p.version = 6;
  p.src = {0xfd, 0x77, 0x76, 0x74, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  p.dst = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return p;
}

// The same flow seen from the other side: addresses and ports swapped.
inline flowPacket reply(flowPacket p) {
  std::swap(p.src, p.dst);
  std::swap(p.sport, p.dport);
  return p;
}

inline std::vector<std::uint8_t> build(const flowPacket& p) {
  auto put = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  };
  const bool tcp = p.protocol == 6;
  const std::size_t transport = (tcp ? 20 + p.tcpOptions : 8) + p.payload;
  const std::size_t ext = p.version == 6 && p.hopByHop ? 8 : 0;
  const std::size_t ipHeader = p.version == 6 ? 40 + ext : 20 + p.ipOptions;
  std::vector<std::uint8_t> b(ipHeader + transport, 0);
  if (p.version == 6) {
    b[0] = 0x60;
    put(b, 4, p.lengthField.value_or(static_cast<std::uint16_t>(b.size() - 40)), 2);
    b[6] = p.hopByHop ? 0 : p.protocol;
    b[7] = 64;
    std::copy(p.src.begin(), p.src.end(), b.begin() + 8);
    std::copy(p.dst.begin(), p.dst.end(), b.begin() + 24);
    if (p.hopByHop) b[40] = p.protocol;  // the extension header's next header
  } else {
    b[0] = static_cast<std::uint8_t>((p.version & 0xf) << 4 | (p.ihlWords.value_or(static_cast<int>(ipHeader / 4)) & 0xf));
    put(b, 2, p.lengthField.value_or(static_cast<std::uint16_t>(b.size())), 2);
    put(b, 6, p.fragment, 2);
    b[8] = 64;
    b[9] = p.protocol;
    std::copy(p.src.begin(), p.src.begin() + 4, b.begin() + 12);
    std::copy(p.dst.begin(), p.dst.begin() + 4, b.begin() + 16);
  }
  const std::size_t t = ipHeader;
  put(b, t, p.sport, 2);
  put(b, t + 2, p.dport, 2);
  if (tcp) {
    put(b, t + 4, p.seq, 4);
    put(b, t + 8, p.ack, 4);
    b[t + 12] = static_cast<std::uint8_t>((p.tcpWords.value_or(static_cast<int>(5 + p.tcpOptions / 4)) & 0xf) << 4);
    b[t + 13] = p.flags;
    put(b, t + 14, 65535, 2);
  } else {
    put(b, t + 4, p.udpLength.value_or(static_cast<std::uint16_t>(transport)), 2);
  }
  return b;
}

}  // namespace kv::tunnel::test
