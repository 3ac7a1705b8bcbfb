#include "host/tun/policy_reply.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/tun/packets.h"

namespace kv::tun {
namespace {

using namespace kv::tun::testing;

const IpAddr kTun4 = ip("10.77.0.2");
const IpAddr kTun6 = ip("fd77:7674::2");
const IpAddr kFar4 = ip("203.0.113.9");
const IpAddr kFar6 = ip("2001:db8::9");

// The refusal's IP header and transport checksum checked from the outside.
void expectValidReply(const Bytes& r, std::uint8_t proto, const IpAddr& from, const IpAddr& to) {
  if ((r[0] >> 4) == 4) {
    ASSERT_GE(r.size(), 20u);
    EXPECT_EQ(r[0], 0x45);
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(be16(r, 2), r.size());
    EXPECT_EQ(be16(r, 4), 0);
    EXPECT_EQ(be16(r, 6), 0);
    EXPECT_EQ(r[8], 64);
    EXPECT_EQ(r[9], proto);
    EXPECT_EQ(refChecksum(Bytes(r.begin(), r.begin() + 20)), 0) << "IPv4 header checksum";
    EXPECT_EQ(Bytes(r.begin() + 12, r.begin() + 16), addrBytes(from));
    EXPECT_EQ(Bytes(r.begin() + 16, r.begin() + 20), addrBytes(to));
    Bytes body(r.begin() + 20, r.end());
    EXPECT_EQ(proto == 1 ? refChecksum(body) : refTransport(from, to, proto, body), 0) << "transport checksum";
  } else {
    ASSERT_GE(r.size(), 40u);
    EXPECT_EQ(be32(r, 0), 0x60000000u);
    EXPECT_EQ(be16(r, 4) + 40u, r.size());
    EXPECT_EQ(r[6], proto);
    EXPECT_EQ(r[7], 64);
    EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 24), addrBytes(from));
    EXPECT_EQ(Bytes(r.begin() + 24, r.begin() + 40), addrBytes(to));
    EXPECT_EQ(refTransport(from, to, proto, Bytes(r.begin() + 40, r.end())), 0) << "transport checksum";
  }
}

TEST(PolicyReply, TcpResetFollowsTheRefusedSegment) {
  constexpr std::uint8_t SYN = 0x02, FIN = 0x01, ACK = 0x10, PSH = 0x08;
  struct Case {
    std::uint8_t flags;
    std::uint32_t seq, ack;
    std::size_t data;
    std::uint32_t wantSeq, wantAck;
    std::uint8_t wantFlags;
    const char* why;
  };
  const Case cases[] = {
      {SYN, 1000, 0, 0, 0, 1001, 0x14, "SYN: acknowledge it"},
      {ACK | PSH, 5, 777, 10, 777, 0, 0x04, "data with ACK: reset at its ACK number"},
      {SYN | FIN, 0xfffffffe, 0, 5, 0, 0xfffffffeu + 5 + 2, 0x14, "SYN, FIN and data count, wrapping"},
      {FIN, 70, 0, 0, 0, 71, 0x14, "FIN without ACK"},
  };
  for (const IpAddr& tun : {kTun4, kTun6}) {
    const IpAddr far = tun.is4() ? kFar4 : kFar6;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (tun.is4() ? " over IPv4" : " over IPv6"));
      auto refusal = policyReply(ipPacket(tun, far, 6, tcp(tun, far, c.seq, c.ack, c.flags, c.data)), kTun4, kTun6, true);
      ASSERT_TRUE(refusal);
      EXPECT_TRUE(refusal->isReset);
      const Bytes& r = refusal->packet;
      expectValidReply(r, 6, far, tun);
      const std::size_t t = tun.is4() ? 20 : 40;
      ASSERT_EQ(r.size(), t + 20);
      EXPECT_EQ(be16(r, t), 443);
      EXPECT_EQ(be16(r, t + 2), 40000);
      EXPECT_EQ(be32(r, t + 4), c.wantSeq);
      EXPECT_EQ(be32(r, t + 8), c.wantAck);
      EXPECT_EQ(r[t + 12], 0x50);
      EXPECT_EQ(r[t + 13], c.wantFlags);
      EXPECT_EQ(be16(r, t + 14), 0);
      EXPECT_EQ(be16(r, t + 18), 0);
    }
  }
}

TEST(PolicyReply, UdpGetsAnUnreachableQuotingThePacket) {
  struct Case {
    Bytes packet;
    std::size_t wantSize, quote;
    const char* why;
  };
  const Bytes odd = ipv4(kTun4, kFar4, 17, udp(kTun4, kFar4, 3));
  const Bytes zeroSum = ipv4(kTun4, kFar4, 17, udp(kTun4, kFar4, 100, false));
  const Bytes options = ipv4(kTun4, kFar4, 17, udp(kTun4, kFar4, 50), {.optionBytes = 4});
  const Bytes big6 = ipv6(kTun6, kFar6, 17, udp(kTun6, kFar6, 1280 - 48));
  const Case cases[] = {
      {odd, 20 + 8 + 28, 28, "odd payload with a checksum"},
      {zeroSum, 20 + 8 + 28, 28, "IPv4 zero checksum accepted"},
      {options, 20 + 8 + 32, 32, "header with options quoted whole plus 8 bytes"},
      {big6, 1280, 1232, "largest IPv6 packet: refusal fits 1,280 bytes"},
      {ipv6(kTun6, kFar6, 17, udp(kTun6, kFar6, 10)), 40 + 8 + 58, 58, "small IPv6 packet quoted whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto refusal = policyReply(c.packet, kTun4, kTun6, true);
    ASSERT_TRUE(refusal);
    EXPECT_FALSE(refusal->isReset);
    const Bytes& r = refusal->packet;
    ASSERT_EQ(r.size(), c.wantSize);
    const bool four = (c.packet[0] >> 4) == 4;
    const std::size_t m = four ? 20 : 40;
    expectValidReply(r, four ? 1 : 58, four ? icmpReplySource() : icmpv6ReplySource(), four ? kTun4 : kTun6);
    EXPECT_EQ(r[m], four ? 3 : 1);
    EXPECT_EQ(r[m + 1], four ? 13 : 1);
    EXPECT_EQ(be32(r, m + 4), 0u);
    EXPECT_EQ(Bytes(r.begin() + m + 8, r.end()), Bytes(c.packet.begin(), c.packet.begin() + c.quote));
  }
}

TEST(PolicyReply, UnsuitablePacketsGetNoRefusal) {
  using Edit = std::function<void(Bytes&)>;
  const Bytes syn4 = ipv4(kTun4, kFar4, 6, tcp(kTun4, kFar4, 1, 0, 0x02));
  const Bytes udp4 = ipv4(kTun4, kFar4, 17, udp(kTun4, kFar4, 20));
  const Bytes udp6 = ipv6(kTun6, kFar6, 17, udp(kTun6, kFar6, 20));
  auto to4 = [](const char* dst) { return ipv4(kTun4, ip(dst), 17, udp(kTun4, ip(dst), 4)); };
  auto to6 = [](const char* dst) { return ipv6(kTun6, ip(dst), 17, udp(kTun6, ip(dst), 4)); };
  Bytes hopByHop = ipv6(kTun6, kFar6, 0, [] {
    Bytes ext = {6, 0, 1, 4, 0, 0, 0, 0};  // next header TCP, padding
    Bytes seg = tcp(kTun6, kFar6, 1, 0, 0x02);
    ext.insert(ext.end(), seg.begin(), seg.end());
    return ext;
  }());
  struct Case {
    Bytes packet;
    Edit edit;
    bool ipv6Allowed;
    const char* why;
  };
  const Case cases[] = {
      {syn4, [](Bytes& p) { p[36] ^= 1; }, true, "wrong TCP checksum"},
      {ipv4(kTun4, kFar4, 6, tcp(kTun4, kFar4, 1, 0, 0x02), {.fragment = 0x2000}), {}, true, "more fragments"},
      {ipv4(kTun4, kFar4, 17, udp(kTun4, kFar4, 4), {.fragment = 0x0010}), {}, true, "non-zero fragment offset"},
      {ipv4(ip("10.77.0.3"), kFar4, 6, tcp(ip("10.77.0.3"), kFar4, 1, 0, 0x02)), {}, true, "source not the tunnel"},
      {ipv4(kTun4, kFar4, 6, tcp(kTun4, kFar4, 1, 0, 0x04)), {}, true, "already a reset"},
      {ipv4(kTun4, kFar4, 6, tcp(kTun4, kFar4, 1, 0, 0x14)), {}, true, "reset with ACK"},
      {ipv6(kTun6, kFar6, 17, udp(kTun6, kFar6, 20, false)), {}, true, "IPv6 zero UDP checksum"},
      {udp4, [](Bytes& p) { p[27] ^= 1; }, true, "wrong UDP checksum"},
      {udp4, [](Bytes& p) { set16(p, 24, 27); }, true, "UDP length not its size"},
      {udp4, [](Bytes& p) { p[10] ^= 1; }, true, "wrong IPv4 header checksum"},
      {udp4, [](Bytes& p) { p.push_back(0); }, true, "total length not the packet's"},
      {udp4, [](Bytes& p) { p[0] = 0x44; }, true, "header shorter than 20 bytes"},
      {to4("255.255.255.255"), {}, true, "limited broadcast"},
      {to4("0.0.0.5"), {}, true, "this network"},
      {to4("239.1.1.1"), {}, true, "IPv4 multicast"},
      {to6("ff02::1"), {}, true, "IPv6 multicast"},
      {to6("::"), {}, true, "IPv6 unspecified"},
      {to6("::ffff:192.0.2.1"), {}, true, "IPv4-mapped destination"},
      {hopByHop, {}, true, "extension header before TCP"},
      {udp6, {}, false, "IPv6 not allowed"},
      {udp6, [](Bytes& p) { set16(p, 4, 27); }, true, "IPv6 payload length wrong"},
      {ipv4(kTun4, kFar4, 1, Bytes(8, 0)), {}, true, "ICMP is never answered"},
      {ipv6(kTun6, kFar6, 58, Bytes(8, 0)), {}, true, "ICMPv6 is never answered"},
      {Bytes(19, 0x45), {}, true, "shorter than an IP header"},
      {ipv6(kTun6, kFar6, 17, udp(kTun6, kFar6, 1233)), {}, true, "beyond 1,280 bytes"},
      {udp4, [](Bytes& p) { p[0] = 0x55; }, true, "IP version 5"},
  };
  for (const auto& c : cases) {
    Bytes p = c.packet;
    if (c.edit) c.edit(p);
    EXPECT_FALSE(policyReply(p, kTun4, kTun6, c.ipv6Allowed)) << c.why;
  }
}

TEST(PolicyReply, NoRouteFormChangesOnlyTheIcmpCode) {
  const Bytes udp4 = ipv4(kTun4, kFar4, 17, udp(kTun4, kFar4, 30));
  const Bytes udp6 = ipv6(kTun6, kFar6, 17, udp(kTun6, kFar6, 30));
  for (const Bytes& p : {udp4, udp6}) {
    const bool four = (p[0] >> 4) == 4;
    SCOPED_TRACE(four ? "IPv4" : "IPv6");
    auto r = DirectRouteFailureReply(p, kTun4, kTun6);
    ASSERT_TRUE(r);
    auto prohibited = policyReply(p, kTun4, kTun6, true);
    ASSERT_TRUE(prohibited);
    const std::size_t m = four ? 20 : 40;
    expectValidReply(*r, four ? 1 : 58, four ? icmpReplySource() : icmpv6ReplySource(), four ? kTun4 : kTun6);
    EXPECT_EQ((*r)[m], four ? 3 : 1);
    EXPECT_EQ((*r)[m + 1], 0);
    Bytes a = *r, b = prohibited->packet;
    a[m + 1] = b[m + 1] = 0;
    a[m + 2] = a[m + 3] = b[m + 2] = b[m + 3] = 0;
    EXPECT_EQ(a, b) << "only the code and its checksum differ";
  }
  const Bytes syn = ipv4(kTun4, kFar4, 6, tcp(kTun4, kFar4, 9, 0, 0x02));
  EXPECT_EQ(DirectRouteFailureReply(syn, kTun4, kTun6), policyReply(syn, kTun4, kTun6, true)->packet);
}

TEST(PolicyReply, NoRouteFormNeedsBothRealTunnelAddresses) {
  const Bytes udp4 = ipv4(kTun4, kFar4, 17, udp(kTun4, kFar4, 30));
  const Bytes syn6 = ipv6(kTun6, kFar6, 6, tcp(kTun6, kFar6, 9, 0, 0x02));
  struct Case {
    IpAddr v4, v6;
    const char* why;
  };
  const Case cases[] = {
      {kTun4, IpAddr(), "IPv6 address absent"},
      {kTun4, ip("::"), "IPv6 zero address"},
      {kTun4, ip("::ffff:10.77.0.2"), "IPv6 address mapped from IPv4"},
      {kTun4, kTun4, "IPv6 slot holding an IPv4 address"},
      {IpAddr(), kTun6, "IPv4 address absent"},
      {kTun6, kTun6, "IPv4 slot holding an IPv6 address"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DirectRouteFailureReply(udp4, c.v4, c.v6)) << c.why << " (IPv4 packet)";
    EXPECT_FALSE(DirectRouteFailureReply(syn6, c.v4, c.v6)) << c.why << " (IPv6 packet)";
  }
}

TEST(PolicyReply, TransportChecksumMatchesAnIndependentSum) {
  const Bytes data = {0xde, 0xad, 0xbe, 0xef, 0x01};
  EXPECT_EQ(transportChecksum(kTun4, kFar4, 17, data), refTransport(kTun4, kFar4, 17, data));
  EXPECT_EQ(transportChecksum(kTun6, kFar6, 58, data), refTransport(kTun6, kFar6, 58, data));
  Bytes seg = tcp(kTun6, kFar6, 1, 2, 0x10, 7);
  EXPECT_EQ(transportChecksum(kTun6, kFar6, 6, seg), 0) << "a segment with a valid checksum sums to 0";
}

}  // namespace
}  // namespace kv::tun
