// The merge rules of the device's batch writes: which packets of a batch become one TCP segment,
// in what order the writes leave, and that a merged segment, once the system completes its
// checksum, is exactly the large segment its members add up to.
#include "host/tun/coalesce.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tun/packets.h"

namespace kv::tun {
namespace {

using namespace kv::tun::testing;

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kEce = 0x40;

enum class Kind { Tcp, Udp, Fragment };

// One packet of a case; flow 0 and 1 differ in the source port.
struct Seg {
  int flow = 0;
  std::uint32_t seq = 0;  // relative to the flow's start
  std::size_t len = 1000;
  std::uint8_t flags = kAck;
  std::uint32_t ack = 1;
  std::uint8_t ttl = 64;
  std::uint32_t tsval = 7;  // the timestamp option
  bool badChecksum = false;
  std::uint16_t fragment = 0x4000;
  std::uint16_t id = 0x1234;
  Kind kind = Kind::Tcp;
};

const IpAddr kFrom4 = ip("198.51.100.7"), kTo4 = ip("10.77.0.2");
const IpAddr kFrom6 = ip("2001:db8::7"), kTo6 = ip("fd77:7674::2");
constexpr std::uint32_t kIsn = 0xfffff000;  // the sequence numbers wrap within the cases

std::uint8_t payloadByte(int flow, std::uint32_t at) { return static_cast<std::uint8_t>(at * 7 + flow); }

// A TCP segment with the timestamp option; its payload bytes follow from their sequence numbers,
// so consecutive members add up to the large segment's payload.
Bytes tcpSegment(bool v6, int flow, std::uint32_t seq, std::size_t len, std::uint8_t flags, std::uint32_t ack,
                 std::uint32_t tsval) {
  const IpAddr& from = v6 ? kFrom6 : kFrom4;
  const IpAddr& to = v6 ? kTo6 : kTo4;
  Bytes t(32 + len);
  set16(t, 0, static_cast<std::uint32_t>(443 + flow));
  set16(t, 2, 51000);
  set32(t, 4, kIsn + seq);
  set32(t, 8, ack);
  t[12] = 0x80;
  t[13] = flags;
  set16(t, 14, 501);
  t[20] = 1;
  t[21] = 1;
  t[22] = 8;
  t[23] = 10;
  set32(t, 24, tsval);
  set32(t, 28, 99);
  for (std::size_t i = 0; i < len; ++i) t[32 + i] = payloadByte(flow, kIsn + seq + static_cast<std::uint32_t>(i));
  set16(t, 16, refTransport(from, to, 6, t));
  return t;
}

Bytes build(bool v6, const Seg& s) {
  const IpAddr& from = v6 ? kFrom6 : kFrom4;
  const IpAddr& to = v6 ? kTo6 : kTo4;
  if (s.kind == Kind::Udp) return ipPacket(from, to, 17, udp(from, to, s.len));
  Bytes t = tcpSegment(v6, s.flow, s.seq, s.len, s.flags, s.ack, s.tsval);
  if (s.badChecksum) t[40] ^= 1;
  if (v6) return ipv6(from, to, 6, t);
  Ip4Options o;
  o.fragment = s.kind == Kind::Fragment ? 0x2000 : s.fragment;
  Bytes p = ipv4(from, to, 6, t, o);
  set16(p, 4, s.id);
  p[8] = s.ttl;
  set16(p, 10, 0);
  set16(p, 10, refChecksum(Bytes(p.begin(), p.begin() + 20)));
  return p;
}

// `n` full segments of flow 0 one after the other.
std::vector<Seg> run(std::size_t n, std::size_t len) {
  std::vector<Seg> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(Seg{.seq = static_cast<std::uint32_t>(i * len), .len = len});
  return v;
}

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

struct Case {
  std::string why;
  bool v6 = false;
  std::vector<Seg> segs;
  std::vector<std::vector<int>> writes;  // the members of each write, in order
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"a flight merges", false, run(3, 1000), {{0, 1, 2}}});
  c.push_back({"a flight merges over IPv6", true, run(3, 1000), {{0, 1, 2}}});
  c.push_back({"a short last segment ends the flight",
               false,
               {{.seq = 0}, {.seq = 1000, .len = 400}, {.seq = 1400}},
               {{0, 1}, {2}}});
  c.push_back({"a longer segment than the first does not join", false, {{.seq = 0, .len = 500}, {.seq = 500}}, {{0}, {1}}});
  c.push_back({"a gap in the sequence", false, {{.seq = 0}, {.seq = 2000}}, {{0}, {1}}});
  c.push_back({"out of order", false, {{.seq = 1000}, {.seq = 0}}, {{0}, {1}}});
  c.push_back({"a retransmission", false, {{.seq = 0}, {.seq = 0}}, {{0}, {1}}});
  c.push_back({"PSH on the last joins and ends the flight",
               false,
               {{.seq = 0}, {.seq = 1000, .flags = kAck | kPsh}, {.seq = 2000}},
               {{0, 1}, {2}}});
  c.push_back({"PSH on the first ends it", false, {{.seq = 0, .flags = kAck | kPsh}, {.seq = 1000}}, {{0}, {1}}});
  c.push_back({"FIN stays alone", false, {{.seq = 0}, {.seq = 1000, .flags = kAck | kFin}, {.seq = 2000}}, {{0}, {1}, {2}}});
  c.push_back({"RST stays alone", false, {{.seq = 0}, {.seq = 1000, .flags = kAck | kRst}}, {{0}, {1}}});
  c.push_back({"SYN stays alone", false, {{.seq = 0, .flags = kSyn | kAck}, {.seq = 1000}}, {{0}, {1}}});
  c.push_back({"an ECN echo differs", false, {{.seq = 0}, {.seq = 1000, .flags = kAck | kEce}}, {{0}, {1}}});
  c.push_back({"another acknowledgement", false, {{.seq = 0}, {.seq = 1000, .ack = 2}}, {{0}, {1}}});
  c.push_back({"another timestamp", false, {{.seq = 0}, {.seq = 1000, .tsval = 8}}, {{0}, {1}}});
  c.push_back({"another time to live", false, {{.seq = 0}, {.seq = 1000, .ttl = 63}}, {{0}, {1}}});
  c.push_back({"a checksum that fails", false, {{.seq = 0}, {.seq = 1000, .badChecksum = true}}, {{0}, {1}}});
  {
    // The spoiled member goes alone; those before and after it still merge, in the flight's place.
    Case mid{"a checksum that fails within a flight", false, run(5, 1000), {{0, 1}, {2}, {3, 4}}};
    mid.segs[2].badChecksum = true;
    c.push_back(mid);
    Case first{"a checksum that fails first", true, run(3, 1000), {{0}, {1, 2}}};
    first.segs[0].badChecksum = true;
    c.push_back(first);
    Case other{"a spoiled member keeps its flight before the other flow", false,
               {{.flow = 0, .seq = 0}, {.flow = 1, .seq = 0}, {.flow = 0, .seq = 1000, .badChecksum = true},
                {.flow = 0, .seq = 2000}, {.flow = 1, .seq = 1000}},
               {{0}, {2}, {3}, {1, 4}}};
    c.push_back(other);
  }
  c.push_back({"fragmentable packets whose identification counts on",
               false,
               {{.seq = 0, .fragment = 0, .id = 9}, {.seq = 1000, .fragment = 0, .id = 10}},
               {{0, 1}}});
  c.push_back({"fragmentable packets with one identification",
               false,
               {{.seq = 0, .fragment = 0, .id = 9}, {.seq = 1000, .fragment = 0, .id = 9}},
               {{0}, {1}}});
  c.push_back({"a pure acknowledgement of the flow between", false,
               {{.seq = 0}, {.seq = 1000, .len = 0}, {.seq = 1000}}, {{0}, {1}, {2}}});
  c.push_back({"two flows interleaved: each merges, in the order each began",
               false,
               {{.flow = 0, .seq = 0}, {.flow = 1, .seq = 0}, {.flow = 0, .seq = 1000}, {.flow = 1, .seq = 1000}},
               {{0, 2}, {1, 3}}});
  c.push_back({"a datagram of another flow is passed",
               false,
               {{.seq = 0}, {.len = 30, .kind = Kind::Udp}, {.seq = 1000}},
               {{0, 2}, {1}}});
  c.push_back({"nothing passes a fragment, whose flow is unknown",
               false,
               {{.seq = 0}, {.flow = 1, .len = 100, .kind = Kind::Fragment}, {.seq = 1000}},
               {{0}, {1}, {2}}});
  {
    // 52 bytes of headers and 52 members of 1,240 bytes fit in 65,535; a 53rd would not.
    Case big{"the byte limit", false, run(60, 1240), {range(0, 52), range(52, 60)}};
    c.push_back(big);
  }
  c.push_back({"the packet limit", false, run(70, 100), {range(0, 64), range(64, 70)}});
  return c;
}

// The merged segment as the system sees it once it has completed the checksum it was left.
Bytes completed(const coalescedWrite& w, const tcpCoalescer& c) {
  Bytes p(w.header.begin(), w.header.begin() + static_cast<long>(w.headerLength));
  for (std::uint16_t m : c.members(w)) {
    auto payload = c.payload(m);
    p.insert(p.end(), payload.begin(), payload.end());
  }
  const std::size_t at = w.offload.checksumStart + w.offload.checksumOffset;
  set16(p, at, static_cast<std::uint16_t>(~onesSum(std::span(p).subspan(w.offload.checksumStart))));
  return p;
}

TEST(Coalesce, MergeRules) {
  tcpCoalescer coalescer(128);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.why);
    std::vector<Bytes> packets;
    for (const Seg& s : c.segs) packets.push_back(build(c.v6, s));
    std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
    auto writes = coalescer.plan(views);
    std::vector<std::vector<int>> got;
    for (const auto& w : writes) {
      auto m = coalescer.members(w);
      got.emplace_back(m.begin(), m.end());
    }
    ASSERT_EQ(got, c.writes);
    for (const auto& w : writes) {
      const auto m = coalescer.members(w);
      std::size_t bytes = 0;
      for (auto i : m) bytes += packets[i].size();
      EXPECT_EQ(w.bytes, bytes);
      if (!w.merged()) continue;
      const Seg& first = c.segs[m.front()];
      const Seg& last = c.segs[m.back()];
      std::size_t len = 0;
      for (auto i : m) len += c.segs[i].len;
      Seg whole = first;
      whole.len = len;
      whole.flags = static_cast<std::uint8_t>(first.flags | (last.flags & kPsh));
      EXPECT_EQ(completed(w, coalescer), build(c.v6, whole));
      EXPECT_EQ(w.offload.gsoType, c.v6 ? 4 : 1);
      EXPECT_EQ(w.offload.segmentSize, first.len);
      EXPECT_EQ(w.offload.headerLength, (c.v6 ? 40 : 20) + 32);
      EXPECT_EQ(w.offload.checksumStart, c.v6 ? 40 : 20);
      EXPECT_EQ(w.offload.checksumOffset, 16);
    }
  }
}

TEST(Coalesce, OnesSumOfAnyLengthAndAlignment) {
  Bytes data(301);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 17);
  for (std::size_t from : {0u, 1u, 3u}) {
    for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 64u, 297u}) {
      Bytes part(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + n));
      const std::uint16_t want = static_cast<std::uint16_t>(~refChecksum(part));
      EXPECT_EQ(onesSum(std::span(data).subspan(from, n)), n == 0 ? 0 : want) << from << " " << n;
    }
  }
  EXPECT_EQ(onesSum({}, 0x1fffe), 0xffff);  // the start value folds too
}

}  // namespace
}  // namespace kv::tun
