/*
 * Checks how a raw IP packet is turned into a connection key and into a lane number. Both
 * functions turn away malformed packets, fragments and port 53, but the key exists for TCP alone
 * while the hash also covers UDP. The direction argument says which end is the device, so a packet
 * and its reply must agree in key and in lane. The lane also depends on the session id, and a
 * table of expected lanes pins the hash itself.
 */
#include "host/tunnel/dataplane/flow_key.h"

#include <set>

#include <gtest/gtest.h>

#include "tests/tunnel/dataplane/flow_packets.h"

namespace kv::tunnel {
namespace {

using test::build;
using test::flowPacket;
using test::reply;
using test::v6;

constexpr std::array<std::uint8_t, 16> kSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The 40 payload bytes make a UDP length of 48 with the 8-byte header; the bad-length cases set
// 47, 49 and 0 against it.
flowPacket udp(flowPacket p = {}) {
  p.protocol = 17;
  p.sport = 40000;
  p.dport = 4500;
  p.payload = 40;
  return p;
}

flowPacket withPayload(flowPacket p, std::size_t n) {
  p.payload = n;
  return p;
}

template <class F>
flowPacket edit(flowPacket p, F f) {
  f(p);
  return p;
}

// key and lane part ways for UDP, which is hashed but gets no key; no case has a key without a
// lane.
struct Case {
  const char* why;
  std::vector<std::uint8_t> packet;
  bool key;   // tcpWSSFlowKey gives a key
  bool lane;  // WSSFlowLane hashes it (rather than giving 0 unconditionally)
};

// Several cases sit right at a limit. 40 header bytes and 1,240 of payload make 1,280, the largest
// size accepted; one more byte loses both key and lane. An ihlWords of 6 means 24 bytes and leaves
// 16 of 40, too few for a TCP header. A tcpWords of 10 means 40 bytes, which fit with 20 bytes of
// payload and fail with 19.
std::vector<Case> classification() {
  auto truncated = build(withPayload({}, 100));
  // build() makes the length fields agree with the packet, so resizing afterwards breaks that:
  // here the header says 140 bytes and 139 are left, and in padded it says 40 against 41.
  truncated.resize(truncated.size() - 1);
  auto padded = build({});
  padded.push_back(0);
  auto v6truncated = build(v6({}));
  v6truncated.resize(59);
  auto headerOnly = build({});
  headerOnly.resize(20);
  return {
      {"IPv4 TCP, 40 bytes", build({}), true, true},
      {"IPv4 TCP with options on both headers", build({.payload = 10, .ipOptions = 8, .tcpOptions = 12}), true, true},
      {"IPv4 TCP of 1,280 bytes", build(withPayload({}, 1240)), true, true},
      {"IPv4 TCP of 1,281 bytes", build(withPayload({}, 1241)), false, false},
      {"IPv6 TCP, 60 bytes", build(v6({})), true, true},
      {"IPv6 TCP of 1,280 bytes", build(v6(withPayload({}, 1220))), true, true},
      {"IPv4 UDP", build(udp()), false, true},
      {"IPv4 UDP, header only", build(withPayload(udp(), 0)), false, true},
      {"IPv6 UDP, 48 bytes", build(v6(withPayload(udp(), 0))), false, true},
      {"IPv4 ICMP", build({.protocol = 1, .payload = 32}), false, false},
      {"IPv6 ICMPv6", build(v6({.protocol = 58, .payload = 32})), false, false},
      {"TCP from port 53", build({.sport = 53}), false, false},
      {"TCP to port 53", build({.dport = 53}), false, false},
      {"UDP to port 53", build(edit(udp(), [](auto& p) { p.dport = 53; })), false, false},
      {"IPv4 more-fragments flag", build({.payload = 20, .fragment = 0x2000}), false, false},
      {"IPv4 fragment offset", build({.payload = 20, .fragment = 0x0004}), false, false},
      {"IPv4 don't-fragment flag is no fragment", build({.fragment = 0x4000}), true, true},
      {"IPv6 hop-by-hop header before TCP", build(v6({.payload = 20, .hopByHop = true})), false, false},
      {"IPv6 hop-by-hop header before UDP", build(v6(edit(udp(), [](auto& p) { p.hopByHop = true; }))), false, false},
      {"IP version 5", build({.version = 5}), false, false},
      {"IP version 0", build({.version = 0}), false, false},
      {"IPv4 header length 16", build({.ihlWords = 4}), false, false},
      {"IPv4 header length past the packet", build({.ihlWords = 15}), false, false},
      {"IPv4 header length leaves 16 TCP bytes", build({.ihlWords = 6}), false, false},
      {"IPv4 total length short", build({.payload = 10, .lengthField = 45}), false, false},
      {"IPv4 total length long", build({.lengthField = 41}), false, false},
      {"IPv4 total length zero", build({.lengthField = 0}), false, false},
      {"IPv4 packet cut short", truncated, false, false},
      {"IPv4 packet with a trailing byte", padded, false, false},
      {"IPv6 payload length long", build(v6({.lengthField = 21})), false, false},
      {"IPv6 payload length short", build(v6({.payload = 4, .lengthField = 20})), false, false},
      {"IPv6 of 59 bytes", v6truncated, false, false},
      {"TCP data offset 4", build({.tcpWords = 4}), false, false},
      {"TCP data offset past the packet", build({.payload = 19, .tcpWords = 10}), false, false},
      {"TCP data offset to the last byte", build({.payload = 20, .tcpWords = 10}), true, true},
      {"UDP length short", build(edit(udp(), [](auto& p) { p.udpLength = 47; })), false, false},
      {"UDP length long", build(edit(udp(), [](auto& p) { p.udpLength = 49; })), false, false},
      {"UDP length zero", build(edit(udp(), [](auto& p) { p.udpLength = 0; })), false, false},
      {"empty", {}, false, false},
      {"one byte", {0x45}, false, false},
      {"IPv4 header only", headerOnly, false, false},
  };
}

TEST(FlowKey, ClassifiesGoodAndBadPackets) {
  for (const auto& c : classification()) {
    for (bool outgoing : {true, false}) {
      EXPECT_EQ(tcpWSSFlowKey(c.packet, outgoing).has_value(), c.key) << c.why;
    }
    // A packet that is hashed lands on some lane for some session; one that is not, always on 0.
    bool anyLane = false;
    // A hashed packet may well fall on lane 0 for a given session, so one result proves nothing.
    // The first session byte is varied until another lane turns up, at most 64 times.
    for (int s = 0; s < 64 && !anyLane; ++s) {
      auto session = kSession;
      session[0] = static_cast<std::uint8_t>(s);
      anyLane = WSSFlowLane(c.packet, true, 4, session) != 0;
    }
    EXPECT_EQ(anyLane, c.lane) << c.why;
  }
}

// Every prefix of a valid packet, and every packet with one header byte changed, is read within
// its bounds (the sanitizer build checks) and never yields a key whose length checks fail.
TEST(FlowKey, PrefixesAndFlippedBytesStayInBounds) {
  for (const auto& base : {build(withPayload({}, 30)), build(v6(withPayload({}, 30))), build(udp()),
                           build(v6(udp()))}) {
    for (std::size_t n = 0; n < base.size(); ++n) {
      std::vector<std::uint8_t> cut(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_FALSE(tcpWSSFlowKey(cut, true)) << n;
      EXPECT_EQ(WSSFlowLane(cut, true, 3, kSession), 0) << n;
    }
    // The smallest base packet has 68 bytes, so the first 64 exist in each, and they cover the
    // IPv6 and TCP headers, 60 bytes together, whole.
    for (std::size_t i = 0; i < 64; ++i) {
      for (std::uint8_t x : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
        auto p = base;
        // The results below are dropped: a changed address or port can still make a valid packet,
        // so only the reads matter here.
        p[i] ^= x;
        (void)tcpWSSFlowKey(p, true);
        (void)WSSFlowLane(p, false, 4, kSession);
      }
    }
  }
}

TEST(FlowKey, BothDirectionsOfAConnectionGiveOneKey) {
  const flowPacket out{.sport = 51000, .dport = 443, .flags = test::kSyn};
  auto key = tcpWSSFlowKey(build(out), true);
  ASSERT_TRUE(key);
  // The version, then 16 bytes for the device's address and 16 for the remote one, where IPv4 uses
  // the first 4 and leaves zeros, then both ports in network order: 0xc738 is 51000, 0x01bb is
  // 443.
  const std::array<std::uint8_t, 37> want = {4,  10, 77, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  93, 184,
                                             216, 34, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xc7, 0x38, 0x01, 0xbb};
  EXPECT_EQ(key->bytes, want);
  EXPECT_EQ(tcpWSSFlowKey(build(reply(out)), false), key);
  EXPECT_NE(tcpWSSFlowKey(build(reply(out)), true), key) << "the reply read as outgoing names the other side";

  auto key6 = tcpWSSFlowKey(build(v6(out)), true);
  ASSERT_TRUE(key6);
  EXPECT_EQ(key6->bytes[0], 6);
  // Byte 16 ends the device's address and byte 17 starts the remote one, so this catches a shift
  // between them.
  EXPECT_EQ(key6->bytes[16], 2);
  EXPECT_EQ(key6->bytes[17], 0x20);
  EXPECT_EQ(tcpWSSFlowKey(build(reply(v6(out))), false), key6);
}

// The gateway places downlink packets by the same hash, so its value is part of the protocol.
TEST(FlowKey, LaneHashMatchesTheProtocol) {
  struct Want {
    const char* why;
    flowPacket p;
    std::array<int, 3> lanes;  // for 2, 3 and 4 lanes
  };
  const Want kWant[] = {
      {"IPv4 TCP", {}, {0, 1, 0}},
      {"IPv4 UDP 51000 to 443", {.protocol = 17, .payload = 10}, {1, 1, 1}},
      {"IPv6 TCP", v6({}), {1, 1, 3}},
  };
  // A seed prepared once from the session must give the same lanes as passing the session id on
  // every call.
  const wssFlowHashSeed seed(kSession);
  for (const auto& w : kWant) {
    for (int n = 2; n <= 4; ++n) {
      EXPECT_EQ(WSSFlowLane(build(w.p), true, n, kSession), w.lanes[n - 2]) << w.why << " " << n;
      EXPECT_EQ(WSSFlowLane(build(w.p), true, n, seed), w.lanes[n - 2]) << w.why << " " << n;
      EXPECT_EQ(WSSFlowLane(build(reply(w.p)), false, n, kSession), w.lanes[n - 2]) << w.why << " reply " << n;
    }
  }
}

TEST(FlowKey, LanesOfFlowsAndSessions) {
  auto other = kSession;
  // Only the last byte changes, so the hash has to depend on the end of the id too.
  other[15] ^= 0x5a;
  std::set<int> seen;
  int moved = 0;
  for (std::uint16_t port = 40000; port < 40200; ++port) {
    for (const flowPacket& p : {flowPacket{.sport = port}, udp(flowPacket{.sport = port}), v6({.sport = port})}) {
      const auto out = build(p), back = build(reply(p));
      // Lane counts outside 2 to 4 put every packet on lane 0.
      for (int lanes : {1, 5, 0, -1}) {
        EXPECT_EQ(WSSFlowLane(out, true, lanes, kSession), 0) << lanes;
      }
      for (int lanes = 2; lanes <= 4; ++lanes) {
        const int lane = WSSFlowLane(out, true, lanes, kSession);
        ASSERT_GE(lane, 0);
        ASSERT_LT(lane, lanes);
        EXPECT_EQ(WSSFlowLane(back, false, lanes, kSession), lane) << port;
        if (lanes == 4) seen.insert(lane);
      }
      moved += WSSFlowLane(out, true, 4, kSession) != WSSFlowLane(out, true, 4, other);
    }
  }
  EXPECT_EQ(seen.size(), 4u) << "flows spread over every lane";
  // 200 ports times three packets make 600 comparisons, and more than half must change lane.
  EXPECT_GT(moved, 300) << "another session id spreads the same flows differently";
}

}  // namespace
}  // namespace kv::tunnel
