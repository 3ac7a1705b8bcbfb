/*
 * Judges one raw IP packet and, if the checks pass, builds the packet that refuses it. policyReply
 * tests the IP header, then the TCP or UDP part, and hands TCP to tcpReset and UDP to icmpMessage;
 * replyIP puts the IP header in front of either result. DirectRouteFailureReply runs the same path
 * and then rewrites the ICMP code and checksum in the finished packet. No state is kept between
 * calls. The byte readers index their spans without checking, so a length test has to come before
 * the reads it covers.
 */
#include "host/tun/policy_reply.h"

#include <algorithm>
#include <array>

#include "host/tun/coalesce.h"

namespace kv::tun {
namespace {

constexpr std::uint8_t kProtoIcmp = 1;
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kProtoIcmpv6 = 58;
constexpr std::uint8_t kReplyHopLimit = 64;
constexpr std::uint8_t kTcpRst = 0x04;
constexpr std::uint8_t kTcpAck = 0x10;
constexpr std::uint8_t kTcpSyn = 0x02;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::size_t kIcmpHeader = 8;

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
// Writes only the low 16 bits of `v`; put32 relies on this when it passes the whole value for the
// second half.
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

// The one's-complement sum of `data` as 16-bit big-endian words, added to `sum`.
std::uint64_t sumWords(std::span<const std::uint8_t> data, std::uint64_t sum = 0) { return onesSum(data, sum); }

// Carries above bit 15 are added back until none remain, as one pass can produce a new one:
// 0x2fffe becomes 0x10000, then 1, and the result is 0xfffe.
std::uint16_t foldComplement(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

IpAddr addr4(std::span<const std::uint8_t> b) { return IpAddr::v4({b[0], b[1], b[2], b[3]}); }
IpAddr addr16(std::span<const std::uint8_t> b) {
  std::array<std::uint8_t, 16> a{};
  std::copy_n(b.begin(), 16, a.begin());
  return IpAddr::v6(a);
}

// The address bytes of `a` in the pseudo-header's family.
std::span<const std::uint8_t> familyBytes(const IpAddr& a, bool four) {
  if (four) return {a.bytes16().data() + 12, 4};
  return {a.bytes16().data(), 16};
}

// `from` is the refused packet's destination and `to` its sender, so the ports are swapped as
// well. If the segment had ACK set, the reset takes its acknowledgment number as sequence number.
// Otherwise the sequence stays 0 and the reset acknowledges all that the segment occupied: a bare
// SYN with sequence 1000 gets 1001, as SYN and FIN count as one each.
std::vector<std::uint8_t> tcpReset(std::span<const std::uint8_t> seg, std::size_t dataOffset, const IpAddr& from,
                                   const IpAddr& to) {
  const std::uint8_t flags = seg[13];
  const bool ack = (flags & kTcpAck) != 0;
  std::array<std::uint8_t, 20> rst{};
  rst[0] = seg[2];
  rst[1] = seg[3];
  rst[2] = seg[0];
  rst[3] = seg[1];
  if (ack) {
    put32(&rst[4], get32(seg, 8));
  } else {
    std::uint32_t next = get32(seg, 4) + static_cast<std::uint32_t>(seg.size() - dataOffset);
    if (flags & kTcpSyn) ++next;
    if (flags & kTcpFin) ++next;
    put32(&rst[8], next);
  }
  rst[12] = 0x50;
  rst[13] = ack ? kTcpRst : static_cast<std::uint8_t>(kTcpRst | kTcpAck);
  // The checksum field is still zero here, as the sum requires.
  put16(&rst[16], transportChecksum(from, to, kProtoTcp, rst));
  return replyIP(from, to, kProtoTcp, rst);
}

std::vector<std::uint8_t> icmpMessage(std::uint8_t type, std::uint8_t code, std::span<const std::uint8_t> quote) {
  // The checksum stays zero for the caller to fill in, since ICMPv6 covers the pseudo-header and
  // ICMP does not.
  std::vector<std::uint8_t> msg(kIcmpHeader + quote.size());
  msg[0] = type;
  msg[1] = code;
  std::copy(quote.begin(), quote.end(), msg.begin() + kIcmpHeader);
  return msg;
}

}  // namespace

IpAddr icmpReplySource() { return IpAddr::v4({10, 77, 0, 1}); }
IpAddr icmpv6ReplySource() { return IpAddr::v6({0xfd, 0x77, 0x76, 0x74, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}); }

std::uint16_t internetChecksum(std::span<const std::uint8_t> data) { return foldComplement(sumWords(data)); }

std::uint16_t transportChecksum(const IpAddr& source, const IpAddr& destination, std::uint8_t protocol,
                                std::span<const std::uint8_t> data) {
  const bool four = source.is4();
  std::uint64_t sum = sumWords(familyBytes(source, four));
  sum = sumWords(familyBytes(destination, four), sum);
  const std::uint64_t length = data.size();
  // The length goes in as two 16-bit halves; the upper is zero below 65536 bytes, so one
  // expression serves both families.
  sum += protocol + (length >> 16) + (length & 0xffff);
  return foldComplement(sumWords(data, sum));
}

std::vector<std::uint8_t> replyIP(const IpAddr& source, const IpAddr& destination, std::uint8_t protocol,
                                  std::span<const std::uint8_t> payload) {
  if (source.is4()) {
    std::vector<std::uint8_t> p(20 + payload.size());
    p[0] = 0x45;
    put16(&p[2], static_cast<std::uint32_t>(p.size()));
    p[8] = kReplyHopLimit;
    p[9] = protocol;
    auto src = familyBytes(source, true);
    auto dst = familyBytes(destination, true);
    std::copy(src.begin(), src.end(), p.begin() + 12);
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    // Must follow the other header fields, with its own field still zero.
    put16(&p[10], internetChecksum({p.data(), 20}));
    std::copy(payload.begin(), payload.end(), p.begin() + 20);
    return p;
  }
  std::vector<std::uint8_t> p(40 + payload.size());
  p[0] = 0x60;
  put16(&p[4], static_cast<std::uint32_t>(payload.size()));
  p[6] = protocol;
  p[7] = kReplyHopLimit;
  auto src = familyBytes(source, false);
  auto dst = familyBytes(destination, false);
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  return p;
}

std::optional<PolicyRefusal> policyReply(std::span<const std::uint8_t> packet, const IpAddr& tunnelV4,
                                         const IpAddr& tunnelV6, bool ipv6Allowed) {
  if (packet.size() < kMinReplyCandidate || packet.size() > kMaxReplyCandidate) return std::nullopt;
  const int version = packet[0] >> 4;
  IpAddr src, dst;
  std::uint8_t protocol = 0;
  std::size_t headerLen = 0;
  if (version == 4) {
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    headerLen = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    if (headerLen < 20 || headerLen > packet.size()) return std::nullopt;
    if (get16(packet, 2) != packet.size()) return std::nullopt;
    // The mask leaves out the don't-fragment bit, so 0x4000 passes.
    if ((get16(packet, 6) & 0x3fff) != 0) return std::nullopt;  // more fragments or an offset
    // A sum that includes a correct checksum folds to 0.
    if (internetChecksum(packet.first(headerLen)) != 0) return std::nullopt;
    src = addr4(packet.subspan(12, 4));
    dst = addr4(packet.subspan(16, 4));
    // The reply goes back to the source address, so only the tunnel's own is accepted.
    if (!tunnelV4.is4() || src != tunnelV4) return std::nullopt;
    if (dst == IpAddr::v4({255, 255, 255, 255}) || packet[16] == 0) return std::nullopt;
    protocol = packet[9];
  } else if (version == 6 && ipv6Allowed) {
    headerLen = 40;
    if (packet.size() < headerLen || get16(packet, 4) + headerLen != packet.size()) return std::nullopt;
    src = addr16(packet.subspan(8, 16));
    dst = addr16(packet.subspan(24, 16));
    if (!tunnelV6.is6() || src != tunnelV6) return std::nullopt;
    if (dst.is4in6()) return std::nullopt;
    // Extension headers are not followed: such packets simply get no refusal.
    protocol = packet[6];
  } else {
    return std::nullopt;
  }
  if (dst.isUnspecified() || dst.isMulticast()) return std::nullopt;

  const auto seg = packet.subspan(headerLen);
  if (protocol == kProtoTcp) {
    if (seg.size() < 20) return std::nullopt;
    const std::size_t dataOffset = static_cast<std::size_t>(seg[12] >> 4) * 4;
    // tcpReset subtracts this offset from the segment size, which would wrap if the offset were
    // larger.
    if (dataOffset < 20 || dataOffset > seg.size()) return std::nullopt;
    if (seg[13] & kTcpRst) return std::nullopt;  // never answer a reset with a reset
    if (transportChecksum(src, dst, kProtoTcp, seg) != 0) return std::nullopt;
    return PolicyRefusal{tcpReset(seg, dataOffset, dst, src), true};
  }
  if (protocol != kProtoUdp) return std::nullopt;
  if (seg.size() < 8 || get16(seg, 4) != seg.size()) return std::nullopt;
  // Over IPv4 a zero field means that the sender computed no checksum, so there is nothing to
  // verify.
  if (get16(seg, 6) == 0) {
    if (version == 6) return std::nullopt;  // a zero UDP checksum is not allowed over IPv6
  } else if (transportChecksum(src, dst, kProtoUdp, seg) != 0) {
    return std::nullopt;
  }
  if (version == 4) {
    // Quotes the IP header and the eight bytes of UDP header, which the length test above
    // guarantees.
    auto msg = icmpMessage(3, 13, packet.first(headerLen + 8));
    put16(&msg[2], internetChecksum(msg));
    return PolicyRefusal{replyIP(icmpReplySource(), src, kProtoIcmp, msg), false};
  }
  // A 1280-byte packet is cut to 1232 quoted bytes so that the reply stays at 1280.
  auto msg = icmpMessage(1, 1, packet.first(std::min(packet.size(), kMaxIcmpv6Quote)));
  // The source has to be the one given to replyIP, because the checksum covers it.
  put16(&msg[2], transportChecksum(icmpv6ReplySource(), src, kProtoIcmpv6, msg));
  return PolicyRefusal{replyIP(icmpv6ReplySource(), src, kProtoIcmpv6, msg), false};
}

std::optional<std::vector<std::uint8_t>> DirectRouteFailureReply(std::span<const std::uint8_t> packet,
                                                                 const IpAddr& tunnelV4, const IpAddr& tunnelV6) {
  if (!tunnelV4.is4() || !tunnelV6.is6() || tunnelV6.isUnspecified() || tunnelV6.is4in6()) return std::nullopt;
  auto refusal = policyReply(packet, tunnelV4, tunnelV6, true);
  if (!refusal) return std::nullopt;
  if (refusal->isReset) return std::move(refusal->packet);
  auto& p = refusal->packet;
  if ((p[0] >> 4) == 4) {
    std::span<std::uint8_t> msg(p.data() + 20, p.size() - 20);
    msg[1] = 0;
    // The old checksum must be cleared first, or it would be summed into the new one. The IP
    // header stays valid, as neither its length nor its addresses change.
    put16(&msg[2], 0);
    put16(&msg[2], internetChecksum(msg));
  } else {
    std::span<std::uint8_t> msg(p.data() + 40, p.size() - 40);
    msg[1] = 0;
    put16(&msg[2], 0);
    const std::span<const std::uint8_t> whole(p);
    put16(&msg[2], transportChecksum(addr16(whole.subspan(8, 16)), addr16(whole.subspan(24, 16)), kProtoIcmpv6, msg));
  }
  return std::move(p);
}

}  // namespace kv::tun
