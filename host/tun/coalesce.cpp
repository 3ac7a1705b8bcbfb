#include "host/tun/coalesce.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "host/base/byte_order.h"

namespace kv::tun {
namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kIcmpv6 = 58;
constexpr std::uint8_t kNoNextHeader = 59;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpAck = 0x10;
constexpr std::uint16_t kIpDontFragment = 0x4000;
constexpr std::uint8_t kGsoTcpV4 = 1;
constexpr std::uint8_t kGsoTcpV6 = 4;
constexpr std::uint16_t kTcpChecksumAt = 16;

std::uint64_t fold64(std::uint64_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return s;
}

// The pseudo-header's sum for a TCP segment of `length` bytes in packet `p`.
std::uint64_t pseudoSum(const std::uint8_t* p, bool four, std::size_t length) {
  const std::size_t at = four ? 12 : 8;
  const std::size_t n = four ? 8 : 32;
  return onesSum(std::span<const std::uint8_t>(p + at, n), kTcp + (length >> 16) + (length & 0xffff));
}

}  // namespace

std::uint16_t onesSum(std::span<const std::uint8_t> data, std::uint64_t initial) {
  // Words in the machine's order, swapped once at the end: the one's-complement sum does not
  // depend on the order of the bytes within its words.
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint64_t sum = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    sum += a;
    sum += b;
  }
  if (n >= 4) {
    std::uint32_t a;
    std::memcpy(&a, p, 4);
    sum += a;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t a;
    std::memcpy(&a, p, 2);
    sum += a;
    p += 2;
    n -= 2;
  }
  if (n) {
    std::uint16_t a = 0;
    std::memcpy(&a, p, 1);  // the odd byte is the high byte of a big-endian word
    sum += a;
  }
  auto folded = static_cast<std::uint16_t>(fold64(sum));
  if constexpr (std::endian::native == std::endian::little) folded = __builtin_bswap16(folded);
  return static_cast<std::uint16_t>(fold64(folded + fold64(initial)));
}

namespace {

// Reads what the plan needs of `p`: the flow for TCP, and whether the kernel's own coalescing
// would take the segment (no IP options or extension headers, no fragment, lengths that match,
// data with only ACK and perhaps PSH set). Checksums are left to checksumsHold, for the members
// of a merged segment alone.
template <class Segment>
Segment parse(std::span<const std::uint8_t> packet) {
  Segment s;
  const std::uint8_t* p = packet.data();
  const std::size_t n = packet.size();
  if (n < 20) return s;
  const int version = p[0] >> 4;
  if (version == 4) {
    s.four = true;
    s.ipLength = std::size_t{p[0] & 0x0fu} * 4;
    if (s.ipLength < 20 || n < s.ipLength || p[9] != kTcp) return s;
    if ((be16(p + 6) & 0x3fff) != 0) {  // a fragment: its flow cannot be told
      s.barrier = true;
      return s;
    }
  } else if (version == 6) {
    s.ipLength = 40;
    if (n < 40) return s;
    if (p[6] != kTcp) {
      // Anything but the plain transports may carry TCP behind extension headers.
      s.barrier = p[6] != kUdp && p[6] != kIcmpv6 && p[6] != kNoNextHeader;
      return s;
    }
  } else {
    return s;
  }
  if (n < s.ipLength + 4) {
    s.barrier = true;
    return s;
  }
  s.tcp = true;
  if (n < s.ipLength + 20) return s;
  const std::uint8_t* tcp = p + s.ipLength;
  s.tcpLength = std::size_t{static_cast<std::uint8_t>(tcp[12] >> 4)} * 4;
  s.flags = tcp[13];
  s.seq = be32(tcp + 4);
  if (s.tcpLength < 20 || s.ipLength + s.tcpLength > n) return s;
  s.payload = n - s.ipLength - s.tcpLength;
  const bool lengthMatches = s.four ? be16(p + 2) == n : std::size_t{be16(p + 4)} + 40 == n;
  if (!lengthMatches || (s.four && s.ipLength != 20) || s.payload == 0) return s;
  if (s.flags != kTcpAck && s.flags != (kTcpAck | kTcpPsh)) return s;
  s.candidate = true;
  return s;
}

// Whether a merge candidate's checksums verify. A packet written as it is goes to the system with
// its checksums, which the system checks itself; a merged segment goes with the checksum left for
// the system to complete, which it then trusts, so every member's must hold before it joins. The
// record's authentication does not stand in for this: it covers only the gateway's hop, while the
// transport checksum comes from the far end and catches a packet spoiled before the gateway sealed
// it.
bool checksumsHold(std::span<const std::uint8_t> packet, bool four, std::size_t ipLength) {
  if (four && onesSum(packet.first(20)) != 0xffff) return false;
  const std::size_t segmentLength = packet.size() - ipLength;
  return onesSum(packet.subspan(ipLength), pseudoSum(packet.data(), four, segmentLength)) == 0xffff;
}

bool sameFlow(const std::uint8_t* a, const std::uint8_t* b, bool four, std::size_t ipLengthA, std::size_t ipLengthB) {
  if (four ? std::memcmp(a + 12, b + 12, 8) != 0 : std::memcmp(a + 8, b + 8, 32) != 0) return false;
  return std::memcmp(a + ipLengthA, b + ipLengthB, 4) == 0;
}

}  // namespace

tcpCoalescer::tcpCoalescer(std::size_t maxPackets) : max_(maxPackets) {
  segments_.reserve(max_);
  groups_.reserve(max_);
  open_.reserve(max_);
  members_.reserve(max_);
  writes_.reserve(max_);
}

std::span<const std::uint8_t> tcpCoalescer::payload(std::size_t index) const {
  const segment& s = segments_[index];
  return packets_[index].subspan(s.ipLength + s.tcpLength);
}

// Whether `s` continues group `g` as the kernel would merge it: the same flow and header fields as
// the first member (whose headers the merged segment keeps), the sequence number right after the
// last member, members of one size but the last, PSH only on the last, and within the limits.
bool tcpCoalescer::joins(const group& g, const segment& s) const {
  const segment& f = segments_[g.first];
  const segment& l = segments_[g.last];
  if (!s.candidate || s.four != f.four || s.tcpLength != f.tcpLength) return false;
  if ((l.flags & kTcpPsh) || l.payload != f.payload || s.payload > f.payload) return false;
  if (s.seq != l.seq + static_cast<std::uint32_t>(l.payload)) return false;
  if (g.count >= kMaxCoalescedPackets || f.ipLength + f.tcpLength + g.payload + s.payload > kMaxCoalescedBytes) {
    return false;
  }
  const std::size_t i = static_cast<std::size_t>(&s - segments_.data());
  const std::uint8_t* a = packets_[g.first].data();
  const std::uint8_t* b = packets_[i].data();
  if (f.four) {
    // Type of service (ECN marks included), fragment field and time to live as the first's; the
    // identification counts on unless the packets may not be fragmented.
    if (a[1] != b[1] || be16(a + 6) != be16(b + 6) || a[8] != b[8]) return false;
    const std::uint8_t* lp = packets_[g.last].data();
    if (!(be16(a + 6) & kIpDontFragment) && be16(b + 4) != static_cast<std::uint16_t>(be16(lp + 4) + 1)) return false;
  } else if (std::memcmp(a, b, 4) != 0 || a[7] != b[7]) {  // traffic class, flow label, hop limit
    return false;
  }
  const std::uint8_t* ta = a + f.ipLength;
  const std::uint8_t* tb = b + s.ipLength;
  // Acknowledgement, window and urgent pointer, and the options byte for byte (timestamps too).
  if (std::memcmp(ta + 8, tb + 8, 4) != 0 || std::memcmp(ta + 14, tb + 14, 2) != 0 ||
      std::memcmp(ta + 18, tb + 18, 2) != 0) {
    return false;
  }
  return std::memcmp(ta + 20, tb + 20, f.tcpLength - 20) == 0;
}

std::span<const coalescedWrite> tcpCoalescer::plan(std::span<const std::span<const std::uint8_t>> packets) {
  packets_ = packets.first(std::min(packets.size(), max_));
  segments_.clear();
  groups_.clear();
  open_.clear();
  members_.clear();
  writes_.clear();
  for (std::size_t i = 0; i < packets_.size(); ++i) {
    segments_.push_back(parse<segment>(packets_[i]));
    segment& s = segments_.back();
    if (s.barrier) open_.clear();
    if (!s.tcp) {
      groups_.push_back(group{i, i, 1, s.payload, packets_[i].size()});
      continue;
    }
    // The open group of this flow, if any: at most one per flow.
    auto it = std::find_if(open_.begin(), open_.end(), [&](std::size_t gi) {
      const group& g = groups_[gi];
      return s.four == segments_[g.first].four &&
             sameFlow(packets_[g.first].data(), packets_[i].data(), s.four, segments_[g.first].ipLength, s.ipLength);
    });
    if (it != open_.end()) {
      group& g = groups_[*it];
      if (joins(g, s)) {
        segments_[g.last].next = static_cast<int>(i);
        g.last = i;
        ++g.count;
        g.payload += s.payload;
        g.bytes += packets_[i].size();
        // A short or pushed segment ends the flight, as it ends the system's own merging.
        if ((s.flags & kTcpPsh) || s.payload < segments_[g.first].payload) open_.erase(it);
        continue;
      }
      // A packet of the flow that does not join ends the group: nothing of the flow may pass it.
      open_.erase(it);
    }
    groups_.push_back(group{i, i, 1, s.payload, packets_[i].size()});
    if (s.candidate && !(s.flags & kTcpPsh)) open_.push_back(groups_.size() - 1);
  }
  for (const group& g : groups_) {
    if (g.count == 1) {
      coalescedWrite w;
      w.membersAt = members_.size();
      w.count = 1;
      w.bytes = g.bytes;
      members_.push_back(static_cast<std::uint16_t>(g.first));
      writes_.push_back(w);
      continue;
    }
    // A member whose checksums fail goes alone, and the members on either side of it merge
    // without it, in the group's place: the flow's order stays, and so does every other flow's
    // place relative to it.
    coalescedWrite w;
    w.membersAt = members_.size();
    auto close = [&] {
      if (w.count == 0) return;
      if (w.merged()) finish(w);
      writes_.push_back(w);
      w = coalescedWrite{};
      w.membersAt = members_.size();
    };
    for (int m = static_cast<int>(g.first); m >= 0; m = segments_[static_cast<std::size_t>(m)].next) {
      const auto i = static_cast<std::size_t>(m);
      const segment& s = segments_[i];
      const bool holds = checksumsHold(packets_[i], s.four, s.ipLength);
      if (!holds) close();
      members_.push_back(static_cast<std::uint16_t>(m));
      ++w.count;
      w.bytes += packets_[i].size();
      if (!holds) close();
    }
    close();
  }
  return writes_;
}

// The merged segment's headers: the first member's, with the merged lengths, a fresh IPv4 header
// checksum, the last member's PSH, and in the TCP checksum field the pseudo-header's sum, which the
// system completes over the whole segment (or over each packet it cuts it into).
void tcpCoalescer::finish(coalescedWrite& w) {
  const std::size_t firstIndex = members_[w.membersAt];
  const std::size_t lastIndex = members_[w.membersAt + w.count - 1];
  const segment& f = segments_[firstIndex];
  const std::uint8_t* p = packets_[firstIndex].data();
  const std::size_t headers = f.ipLength + f.tcpLength;
  std::size_t payload = 0;
  for (std::size_t k = 0; k < w.count; ++k) payload += segments_[members_[w.membersAt + k]].payload;
  std::uint8_t* h = w.header.data();
  std::memcpy(h, p, headers);
  w.headerLength = headers;
  const std::size_t total = headers + payload;
  if (f.four) {
    put16(h + 2, total);
    put16(h + 10, 0);
    put16(h + 10, static_cast<std::uint16_t>(~onesSum(std::span<const std::uint8_t>(h, f.ipLength))));
  } else {
    put16(h + 4, total - 40);
  }
  std::uint8_t* tcp = h + f.ipLength;
  tcp[13] = static_cast<std::uint8_t>(tcp[13] | (segments_[lastIndex].flags & kTcpPsh));
  put16(tcp + kTcpChecksumAt, onesSum({}, pseudoSum(h, f.four, total - f.ipLength)));
  w.offload.gsoType = f.four ? kGsoTcpV4 : kGsoTcpV6;
  w.offload.headerLength = static_cast<std::uint16_t>(headers);
  w.offload.segmentSize = static_cast<std::uint16_t>(f.payload);
  w.offload.checksumStart = static_cast<std::uint16_t>(f.ipLength);
  w.offload.checksumOffset = kTcpChecksumAt;
}

}  // namespace kv::tun
