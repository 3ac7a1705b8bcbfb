// Cutting a large TCP segment into packets: every packet equals one built here from scratch with
// checksums summed independently, for both families, header options, every flag the cut changes
// and sizes that do and do not divide evenly.
#include "host/tun/segment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tun/packets.h"

namespace kv::tun {
namespace {

using namespace kv::tun::testing;

constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80, kEce = 0x40;

const IpAddr kFrom4 = ip("10.77.0.2"), kTo4 = ip("198.51.100.7");
const IpAddr kFrom6 = ip("fd77:7674::2"), kTo6 = ip("2001:db8::7");

// A TCP header with the timestamp option (or none) and `payload`, its checksum from the reference.
Bytes tcpPart(bool v6, std::uint32_t seq, std::uint8_t flags, bool options, const Bytes& payload) {
  Bytes t(options ? 32 : 20, 0);
  set16(t, 0, 51000);
  set16(t, 2, 443);
  set32(t, 4, seq);
  set32(t, 8, 0x01020304);
  t[12] = options ? 0x80 : 0x50;
  t[13] = flags;
  set16(t, 14, 502);
  set16(t, 18, 0);
  if (options) {
    t[20] = 1;
    t[21] = 1;
    t[22] = 8;
    t[23] = 10;
    set32(t, 24, 0xfeedf00d);
    set32(t, 28, 77);
  }
  t.insert(t.end(), payload.begin(), payload.end());
  set16(t, 16, refTransport(v6 ? kFrom6 : kFrom4, v6 ? kTo6 : kTo4, 6, t));
  return t;
}

Bytes packet(bool v6, std::size_t ipOptions, std::uint16_t id, const Bytes& tcp) {
  if (v6) return ipv6(kFrom6, kTo6, 6, tcp);
  Ip4Options o;
  o.optionBytes = ipOptions;
  Bytes p = ipv4(kFrom4, kTo4, 6, tcp, o);
  set16(p, 4, id);
  set16(p, 10, 0);
  set16(p, 10, refChecksum(Bytes(p.begin(), p.begin() + static_cast<long>(20 + ipOptions))));
  return p;
}

struct Case {
  std::string why;
  bool v6 = false;
  std::size_t ipOptions = 0;
  bool tcpOptions = true;
  std::size_t payload = 0;
  std::size_t mss = 1000;
  std::uint8_t flags = kAck;
};

TEST(SegmentCut, EveryPacketIsTheOneTheSegmentStandsFor) {
  const Case kCases[] = {
      {"an even cut", false, 0, true, 4000, 1000, kAck},
      {"an even cut over IPv6", true, 0, true, 4000, 1000, kAck},
      {"a short last packet", false, 0, true, 3333, 1000, kAck},
      {"a short last packet over IPv6", true, 0, false, 3333, 1240, kAck},
      {"an odd segment size", false, 0, true, 5001, 999, kAck},
      {"IPv4 options", false, 8, true, 2500, 1000, kAck},
      {"push and fin on the last packet only, window reduced on the first only", false, 0, true, 2500, 1000,
       kAck | kPsh | kFin | kCwr | kEce},
      {"the same over IPv6", true, 0, true, 2500, 1000, kAck | kPsh | kFin | kCwr},
      {"the largest segment", false, 0, true, 65535 - 52, 1228, kAck},
      {"payload smaller than one packet", true, 0, true, 10, 1000, kAck | kPsh},
  };
  const std::uint32_t isn = 0xffffff00;  // sequence numbers wrap within the cut
  const std::uint16_t id = 0xfffe;       // so does the identification
  tcpSegmentCutter cutter;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Bytes data(c.payload);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const Bytes whole = packet(c.v6, c.ipOptions, id, tcpPart(c.v6, isn, c.flags, c.tcpOptions, data));
    ASSERT_TRUE(cutter.start(whole, c.mss));
    std::size_t at = 0;
    for (std::uint16_t k = 0; at < c.payload; ++k) {
      ASSERT_TRUE(cutter.pending());
      const std::size_t len = std::min(c.mss, c.payload - at);
      const bool last = at + len == c.payload;
      std::uint8_t flags = c.flags;
      if (!last) flags &= static_cast<std::uint8_t>(~(kFin | kPsh));
      if (k > 0) flags &= static_cast<std::uint8_t>(~kCwr);
      const Bytes part(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + len));
      const Bytes want = packet(c.v6, c.ipOptions, static_cast<std::uint16_t>(id + k),
                                tcpPart(c.v6, isn + static_cast<std::uint32_t>(at), flags, c.tcpOptions, part));
      Bytes out(1500 + 64, 0xcc);
      const std::size_t n = cutter.next(out);
      ASSERT_EQ(n, want.size()) << "packet " << k;
      out.resize(n);
      EXPECT_EQ(out, want) << "packet " << k;
      at += len;
    }
    EXPECT_FALSE(cutter.pending());
  }
}

TEST(SegmentCut, APacketTooLargeForTheBufferIsPassedOver) {
  const Bytes data(3000, 0x42);
  const Bytes whole = packet(false, 0, 1, tcpPart(false, 1, kAck, true, data));
  tcpSegmentCutter cutter;
  ASSERT_TRUE(cutter.start(whole, 1000));
  Bytes small(100, 0), big(1500, 0);
  EXPECT_EQ(cutter.next(small), 1052u) << "its length, so the reader tells a short buffer";
  EXPECT_EQ(small, Bytes(100, 0)) << "nothing written";
  EXPECT_EQ(cutter.next(big), 1052u);
  EXPECT_EQ(be32(big, 24), 1001u) << "the second packet follows";
  EXPECT_EQ(cutter.next(big), 1052u);
  EXPECT_FALSE(cutter.pending());
}

TEST(SegmentCut, RefusesWhatIsNoTcpSegment) {
  tcpSegmentCutter cutter;
  const Bytes tcp = tcpPart(false, 1, kAck, false, Bytes(100, 1));
  Bytes udpPacket = ipv4(kFrom4, kTo4, 17, udp(kFrom4, kTo4, 100));
  Bytes badOffset = packet(false, 0, 1, tcp);
  badOffset[20 + 12] = 0x40;  // a TCP header of 16 bytes
  Bytes beyond = packet(false, 0, 1, tcp);
  beyond[20 + 12] = 0xf0;  // 60 bytes of TCP header in a 120-byte packet of 20 + 100
  beyond.resize(20 + 40);
  const std::vector<std::pair<std::string, Bytes>> kRefused = {{"UDP", udpPacket},
                                                               {"short", Bytes(19, 0x45)},
                                                               {"no version", Bytes(60, 0)},
                                                               {"a bad data offset", badOffset},
                                                               {"headers past the end", beyond}};
  for (const auto& [why, p] : kRefused) {
    EXPECT_FALSE(cutter.start(p, 1000)) << why;
    EXPECT_FALSE(cutter.pending()) << why;
  }
  EXPECT_FALSE(cutter.start(packet(false, 0, 1, tcp), 0)) << "no segment size";
}

}  // namespace
}  // namespace kv::tun
