/*
 * Checks how packets are sorted into flows and in what order a bounded downstreamQueue hands them
 * back. The first two tests give raw bytes to the classifiers; the others push packets and pop
 * them singly or in batches. Queued packets carry a small id in the IP header, which packetId
 * reads back to tell which one was served. Packets that get no scheduling flow keep their place in
 * line, and between them the TCP flows take turns, with acknowledgement-only flows ahead once
 * setAckPriority is on. The packet pool is declared before the queue in every test, so the queue
 * is destroyed first.
 */
#include "host/tunnel/dataplane/downstream_queue.h"

#include <map>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_loop.h"
#include "tests/tunnel/dataplane/downstream_queue_packets.h"

namespace kv::tunnel {
namespace {

using namespace kv::tunnel::packets;

TEST(DownstreamFlowKey, ClassifiesPackets) {
  // Bytes 6 and 7 of an IPv4 header hold the flags and the fragment offset: 0x2000 is "more
  // fragments", 0x4000 "don't fragment", and the low 13 bits are the offset.
  auto frag = [](std::uint16_t field) {
    auto b = data4(50000, 1);
    put16(b, 6, field);
    return b;
  };
  // Overwrites only the header's total length. The data4 packet used below really has 20 + 20 +
  // 100 = 140 bytes, so 130 claims too few and 141 too many.
  auto withLength = [](std::vector<std::uint8_t> b, std::size_t field) {
    put16(b, 2, field);
    return b;
  };
  // The TCP data offset counts 32-bit words in the upper half of byte 12. On a 40-byte ACK, 4
  // words give 16 bytes, below TCP's minimum of 20, while 6 words give 24, past the 20 that are
  // there.
  auto withDataOffset = [](std::vector<std::uint8_t> b, std::uint8_t words) {
    b[20 + 12] = static_cast<std::uint8_t>(words << 4);
    return b;
  };
  auto ipv6ExtensionHeader = [] {
    auto b = tcp6({.flags = kACK, .payload = 0});
    b[6] = 0;  // hop-by-hop options in front of TCP
    return b;
  };
  auto icmp = ip4(1, 1, 16);
  // The low half of byte 0 is the header length in words; 4 words are 16 bytes, less than the 20
  // every IPv4 header has.
  auto shortIhl = data4(50000, 1);
  shortIhl[0] = 0x44;
  // The three flags are separate answers: `scheduled` means clientSchedulingFlow gives a key,
  // `keyed` that downstreamPacketFlow does. A packet can be keyed without being scheduled, as UDP
  // is.
  struct Case {
    const char* why;
    std::vector<std::uint8_t> packet;
    bool scheduled;
    bool pureAck;
    bool keyed;
  };
  // The size rows sit on either side of the scheduling limit: 40 header bytes plus 1,240 of
  // payload make 1,280 and are scheduled, one byte more is not, yet both keep a flow key.
  const Case cases[] = {
      {"TCP data", data4(50000, 1), true, false, true},
      {"pure ACK", ack4(50000, 1), true, true, true},
      {"ACK with ECE and CWR", tcp4({.flags = kACK | kECE | kCWR, .payload = 0}), true, true, true},
      {"ACK with PSH, no payload", tcp4({.flags = kACK | kPSH, .payload = 0}), true, false, true},
      {"ACK with one payload byte", tcp4({.flags = kACK, .payload = 1}), true, false, true},
      {"SYN", tcp4({.flags = kSYN, .payload = 0}), true, false, true},
      {"FIN ACK", tcp4({.flags = kFIN | kACK, .payload = 0}), true, false, true},
      {"RST ACK", tcp4({.flags = kRST | kACK, .payload = 0}), true, false, true},
      {"ACK with URG", tcp4({.flags = kACK | kURG, .payload = 0}), true, false, true},
      {"IPv6 pure ACK", tcp6({.flags = kACK, .payload = 0}), true, true, true},
      {"IPv6 TCP data", tcp6({.payload = 1200}), true, false, true},
      {"IPv6 extension header", ipv6ExtensionHeader(), false, false, false},
      {"more fragments", frag(0x2000), false, false, false},
      {"fragment offset", frag(0x0001), false, false, false},
      {"don't-fragment only", frag(0x4000), true, false, true},
      {"UDP", udp4(5353, 5353, 1), false, false, true},
      {"ICMP", icmp, false, false, false},
      {"1,280 bytes", data4(50000, 1, 1240), true, false, true},
      {"1,281 bytes", data4(50000, 1, 1241), false, false, true},
      {"total length short of the packet", withLength(data4(50000, 1), 130), false, false, true},
      {"total length beyond the packet", withLength(data4(50000, 1), 141), false, false, false},
      {"data offset 4", withDataOffset(ack4(50000, 1), 4), false, false, true},
      {"data offset past the end", withDataOffset(ack4(50000, 1), 6), false, false, true},
      {"header length 16", shortIhl, false, false, false},
      {"39 bytes", [] { auto b = ack4(50000, 1); b.pop_back(); return b; }(), false, false, false},
      {"empty", {}, false, false, false},
      {"version 5", [] { auto b = data4(50000, 1); b[0] = 0x55; return b; }(), false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!clientSchedulingFlow(c.packet).zero(), c.scheduled) << c.why;
    EXPECT_EQ(clientPureACK(c.packet), c.pureAck) << c.why;
    EXPECT_EQ(!downstreamPacketFlow(c.packet).zero(), c.keyed) << c.why;
  }
}

// The key holds version, protocol, 16 bytes of source address, 16 of destination, then the two
// ports in network order. The source stays first, as in the packet, so the ends are not sorted
// into a common order.
TEST(DownstreamFlowKey, LayoutAndDirection) {
  auto out = data4(51000, 1);
  downstreamFlow k = downstreamPacketFlow(out);
  EXPECT_EQ(k.bytes[0], 4);
  EXPECT_EQ(k.bytes[1], 6);
  EXPECT_EQ(k.bytes[2], 10);
  EXPECT_EQ(k.bytes[6], 0) << "IPv4 addresses are padded with zeros";
  EXPECT_EQ(k.bytes[18], 93);
  EXPECT_EQ(k.bytes[34] << 8 | k.bytes[35], 51000);
  EXPECT_EQ(k.bytes[36] << 8 | k.bytes[37], 443);
  EXPECT_EQ(clientSchedulingFlow(out), k);
  EXPECT_EQ(downstreamPacketFlow(data4(51000, 2, 7)), k) << "the id and the length do not matter";
  EXPECT_NE(downstreamPacketFlow(data4(51001, 1)), k);
  EXPECT_NE(downstreamPacketFlow(tcp6({.sport = 51000})), k);
}

// Service order cases. Tokens: an upper-case letter is TCP data of that flow, the lower-case
// letter a pure ACK of the same flow (X to Z are IPv6 flows), '#' a UDP packet and '~' an IPv4
// fragment; the digits only name the packet.
std::vector<std::uint8_t> packetFor(const std::string& token, std::uint16_t id) {
  char c = token[0];
  if (c == '#') return udp4(5353, 53, id);
  if (c == '~') {
    auto b = data4(40000, id);
    put16(b, 6, 0x2000);
    return b;
  }
  // The case of the letter picks the packet type only; both cases fold to one letter and so to one
  // port, which puts `a2` in the same flow as `A1`. The casts are needed because the ctype
  // functions are undefined for negative char values.
  bool ack = std::islower(static_cast<unsigned char>(c)) != 0;
  char flow = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The letter's character code sets the port: 'A' is 65, so flow A uses 50065.
  tcpShape s{.sport = static_cast<std::uint16_t>(50000 + flow), .flags = ack ? kACK : std::uint8_t(kACK | kPSH),
             .payload = ack ? 0u : 100u, .id = id};
  return flow >= 'X' ? tcp6(s) : tcp4(s);
}

std::vector<std::string> tokens(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

TEST(DownstreamQueue, ServiceOrder) {
  struct Case {
    const char* pushed;
    const char* served;
    const char* why;
  };
  // Tracing "D1 D2 k1 ... k6": k1 to k4 go first, the limit of four lets D1 through, the count
  // starts again, k5 and k6 pass, and D2 is left. In "A1 a2 b1" flow A has data at its head, so a2
  // must wait behind it and only b1 jumps ahead.
  constexpr Case kCases[] = {
      {"A1 A2 A3 B1 B2", "A1 B1 A2 B2 A3", "TCP flows take turns, one packet each"},
      {"X1 X2 A1 A2", "X1 A1 X2 A2", "IPv6 flows rotate too"},
      {"T1 #1 T2", "T1 #1 T2", "a UDP packet keeps its place; T2 starts a new segment"},
      {"A1 #1 B1 A2", "A1 #1 B1 A2", "flows after a control packet are served in their own segment"},
      {"A1 ~1 A2", "A1 ~1 A2", "a fragment has no flow key and keeps its place"},
      {"D1 k1", "k1 D1", "an acknowledgement-only flow overtakes data"},
      {"D1 k1 l1 m1 n1 o1 p1", "k1 l1 m1 n1 D1 o1 p1", "four acknowledgements, then data"},
      {"D1 D2 k1 k2 k3 k4 k5 k6", "k1 k2 k3 k4 D1 k5 k6 D2", "one flow's run of ACKs yields to data after four"},
      {"A1 a2 b1", "b1 A1 a2", "an ACK never passes data of its own flow"},
      {"k1 l1 m1 n1 #1 D2 o1", "k1 l1 m1 n1 #1 o1 D2", "a control packet ends the run of ACKs"},
      {"k1 l1 m1 n1 o1 p1", "k1 l1 m1 n1 o1 p1", "acknowledgements alone are served past four"},
      {"#1 #2 #3", "#1 #2 #3", "non-TCP packets stay in arrival order"},
  };
  packetPool pool(kRecordBufferSize);
  for (const auto& c : kCases) {
    downstreamQueue q(64);
    q.setAckPriority(true);
    auto in = tokens(c.pushed);
    for (std::size_t i = 0; i < in.size(); ++i) {
      // Ids start at 1, so a served packet's token is found at in[id - 1].
      outbound p = queued(pool, packetFor(in[i], static_cast<std::uint16_t>(i + 1)));
      ASSERT_TRUE(q.push(p).accepted) << c.why;
      EXPECT_EQ(q.depth(), i + 1);
    }
    std::string served;
    outbound out;
    while (q.pop(out)) {
      served += (served.empty() ? "" : " ") + in[packetId(out.payload) - 1];
      out.release();
    }
    EXPECT_EQ(served, c.served) << c.why;
    EXPECT_EQ(q.depth(), 0u);
  }
}

// With the priority never switched on, k1 does not overtake D1. Flows D and K simply alternate,
// which here equals arrival order; with the priority on, k1 would come out first.
TEST(DownstreamQueue, WithoutAckPriorityFlowsOnlyRotate) {
  packetPool pool(kRecordBufferSize);
  downstreamQueue q(8);
  auto in = tokens("D1 k1 D2");
  for (std::size_t i = 0; i < in.size(); ++i) {
    outbound p = queued(pool, packetFor(in[i], static_cast<std::uint16_t>(i + 1)));
    ASSERT_TRUE(q.push(p).accepted);
  }
  std::vector<std::uint16_t> ids;
  for (outbound out; q.pop(out);) ids.push_back(packetId(out.payload));
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{1, 2, 3}));
}

TEST(DownstreamQueue, FullQueueRefusesAndStaysUnchanged) {
  packetPool pool(kRecordBufferSize);
  flowReference flow;
  downstreamQueue q(3);
  for (std::uint16_t id = 1; id <= 3; ++id) {
    outbound p = queued(pool, data4(50000, id));
    auto r = q.push(p);
    EXPECT_TRUE(r.accepted);
    // The reported size counts the packet just added, so it matches the ids 1 to 3.
    EXPECT_EQ(r.size, id);
    EXPECT_EQ(p.owner, nullptr) << "an accepted packet is taken over";
  }
  outbound extra = queued(pool, data4(50001, 4), &flow);
  auto r = q.push(extra);
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.size, 3u);
  EXPECT_NE(extra.owner, nullptr) << "a refused packet stays with the caller";
  EXPECT_EQ(packetId(extra.payload), 4);
  // queued() took one reference on `flow`. The count must be zero after this release, which shows
  // that the refused push left no extra reference behind.
  extra.release();
  EXPECT_EQ(flow.refs.load(), 0);
  std::vector<std::uint16_t> ids;
  for (outbound out; q.pop(out);) ids.push_back(packetId(out.payload));
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{1, 2, 3}));
  outbound none;
  EXPECT_FALSE(q.pop(none));
  EXPECT_EQ(q.popClientBatch(std::span<outbound>()), 0u);
}

TEST(DownstreamQueue, BatchPopLimits) {
  packetPool pool(kRecordBufferSize);
  struct Case {
    std::size_t packets;
    std::size_t payload;
    std::vector<std::size_t> batches;
    const char* why;
  };
  // The first row implies 50 bytes charged per packet on top of its 1,280. Sixty-byte packets cost
  // 110 each, so 32 of them come to 3,520 and the packet count is what stops the batch. Two
  // packets of 16,000 cannot share 16,384.
  const Case cases[] = {
      {13, 1280, {12, 1}, "12 x 1,330 = 15,960; a 13th would pass 16,384"},
      {40, 60, {32, 8}, "at most 32 packets"},
      {1, 16000, {1}, "one packet is always taken, whatever its size"},
      {3, 16000, {1, 1, 1}, "every oversized packet goes alone"},
  };
  for (const auto& c : cases) {
    downstreamQueue q(64);
    q.setAckPriority(true);
    for (std::size_t i = 0; i < c.packets; ++i) {
      // The 28 bytes taken off are the IPv4 and UDP headers, so the whole packet is c.payload
      // bytes long.
      auto bytes = udp4(5000, 5001, static_cast<std::uint16_t>(i + 1), c.payload - 28);
      outbound p = queued(pool, bytes);  // 16,000 bytes: owner-less, bytes of its own
      ASSERT_TRUE(q.push(p).accepted);
    }
    std::array<outbound, 2 * kBatchPackets> room;  // more room than one batch may use
    std::vector<std::size_t> batches;
    std::uint16_t next = 1;
    while (std::size_t n = q.popClientBatch(room)) {
      batches.push_back(n);
      // `next` has not yet moved past this batch, so next - 1 packets left earlier. With 13
      // packets the first batch of 12 leaves 13 - 0 - 12 = 1.
      EXPECT_EQ(q.depth(), c.packets - (next - 1) - n);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(packetId(room[i].payload), next++) << c.why;
        room[i].release();
      }
    }
    EXPECT_EQ(batches, c.batches) << c.why;
  }
}

TEST(DownstreamQueue, BatchFollowsServiceOrderAndStopsAtOtherKinds) {
  packetPool pool(kRecordBufferSize);
  downstreamQueue q(16);
  q.setAckPriority(true);
  auto in = tokens("D1 k1 E1 F1 F2 F3");
  for (std::size_t i = 0; i < in.size(); ++i) {
    outbound p = queued(pool, packetFor(in[i], static_cast<std::uint16_t>(i + 1)));
    // The kind belongs to the outbound record, not to its bytes, so E1 is still ordered as TCP
    // data of flow E and only batching treats it differently.
    if (in[i] == "E1") p.kind = 2;
    ASSERT_TRUE(q.push(p).accepted);
  }
  std::array<outbound, 4> room;
  auto batch = [&](std::size_t most) {
    std::string names;
    std::size_t n = q.popClientBatch(std::span<outbound>(room).first(most));
    for (std::size_t i = 0; i < n; ++i) {
      names += (names.empty() ? "" : " ") + in[packetId(room[i].payload) - 1];
      room[i].release();
    }
    return names;
  };
  // Service order is k1 D1 E1 F1 F2 F3. The calls must stay in this sequence, since each continues
  // where the previous batch stopped.
  EXPECT_EQ(batch(4), "k1 D1") << "in service order, stopping before a record that is not data";
  EXPECT_EQ(batch(4), "E1") << "a record of another kind goes alone";
  EXPECT_EQ(batch(2), "F1 F2") << "the room bounds the batch";
  EXPECT_EQ(batch(4), "F3");
}

TEST(DownstreamQueue, ReadyRaisedWhenTheQueueFills) {
  kv::test::TestLoop loop;
  packetPool pool(kRecordBufferSize);
  downstreamQueue q(4);
  WithCancel wc = withCancel(Context());
  // Builds a waiter that ends either when ready is raised or when the context is cancelled; the
  // result is dropped because only the wake-up matters.
  auto waitReady = [&] { return [&]() -> boost::asio::awaitable<void> { (void)co_await q.ready().wait(wc.ctx); }; };
  auto woken = loop.start(waitReady());
  EXPECT_FALSE(*woken);
  outbound a = queued(pool, data4(50000, 1));
  q.push(a);
  loop.settle();
  EXPECT_TRUE(*woken) << "empty to one packet raises ready";
  outbound b = queued(pool, data4(50000, 2));
  q.push(b);
  // The wait begins after the second push, so a signal left raised by that push would end it at
  // once.
  auto again = loop.start(waitReady());
  EXPECT_FALSE(*again) << "a push onto a non-empty queue does not";
  // Ends the second wait while the queue and context it refers to are still alive.
  wc.cancel();
  loop.settle();
  EXPECT_TRUE(*again);
}

// Random traffic over many flows, pushes and pops interleaved: every packet comes out once, each
// flow's packets stay in order, and a packet without a flow key is never passed by a later packet
// nor passes an earlier one. Shakes out the free lists and the flow table's deletions.
TEST(DownstreamQueue, RandomTrafficKeepsEveryOrderingPromise) {
  packetPool pool(kRecordBufferSize);
  // A fixed seed makes every run produce the same traffic, so a failure can be repeated.
  std::mt19937 rng(7);
  downstreamQueue q(256);
  q.setAckPriority(true);
  // `seq` is the arrival number, starting at 1. The checks compare it rather than the id, and the
  // zero defaults of the trackers lie below every real value.
  struct Pushed {
    int flow;  // -1: no flow key
    std::uint64_t seq;
  };
  std::map<std::uint16_t, Pushed> live;
  std::map<int, std::uint64_t> lastServed;
  std::uint64_t seq = 0;
  std::uint64_t lastControlSeq = 0;
  std::uint64_t highestServed = 0;
  std::uint16_t nextId = 1;
  std::size_t served = 0;
  for (int step = 0; step < 60000; ++step) {
    // At most 200 packets are live, under the queue's 256, so no push may be refused. An empty
    // queue forces a push, so a pop always has something to return.
    bool doPush = live.size() < 200 && (rng() % 100 < 52 || live.empty());
    if (doPush) {
      // Out of 20 kinds, 0 is UDP, 1 to 7 are pure ACKs and 8 to 19 are data, spread over 97
      // flows.
      int kind = static_cast<int>(rng() % 20);
      int flow = static_cast<int>(rng() % 97);
      std::uint16_t id = nextId++;
      if (nextId == 0) nextId = 1;
      std::vector<std::uint8_t> bytes;
      if (kind == 0) {
        bytes = udp4(7000, 7001, id);
        flow = -1;
      } else if (kind < 8) {
        bytes = ack4(static_cast<std::uint16_t>(20000 + flow), id);
      } else {
        bytes = data4(static_cast<std::uint16_t>(20000 + flow), id, 10 + rng() % 200);
      }
      outbound p = queued(pool, bytes);
      ASSERT_TRUE(q.push(p).accepted);
      live[id] = {flow, ++seq};
    } else {
      outbound out;
      ASSERT_TRUE(q.pop(out));
      auto it = live.find(packetId(out.payload));
      ASSERT_NE(it, live.end()) << "served once";
      Pushed p = it->second;
      live.erase(it);
      ++served;
      if (p.flow >= 0) {
        EXPECT_GT(p.seq, lastServed[p.flow]) << "flow " << p.flow << " out of order";
        lastServed[p.flow] = p.seq;
        // A lower number here would mean this packet arrived before the last UDP packet served but
        // came out after it.
        EXPECT_GT(p.seq, lastControlSeq) << "a packet overtook a control packet ahead of it";
      } else {
        // Nothing served so far may have arrived later than this UDP packet.
        EXPECT_GT(p.seq, highestServed) << "a control packet was passed by a later packet";
        lastControlSeq = p.seq;
      }
      highestServed = std::max(highestServed, p.seq);
      out.release();
    }
    ASSERT_EQ(q.depth(), live.size());
    // EXPECT failures do not stop the test, so leaving here avoids a flood of follow-on messages.
    if (HasFailure()) return;
  }
  // Each step pushes or pops and at most 200 packets remain, so a full run serves at least (60,000
  // - 200) / 2 = 29,900.
  EXPECT_GT(served, 20000u);
}

}  // namespace
}  // namespace kv::tunnel
