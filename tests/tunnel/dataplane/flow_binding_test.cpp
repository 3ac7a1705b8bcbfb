/*
 * Checks the table that ties a TCP connection to a binding with a lane, a reference count and a
 * view of its FIN and reset state. Packets go through capture(), which looks the binding up and
 * hands back a counted reference that the test has to release. Binding, freezing, retiring and
 * look-up by key go through the object that lock() returns. A binding leaves in a fixed order:
 * freeze it, let its references fall to zero, then retire it, which frees its slot for a later
 * bind.
 */
#include "host/tunnel/dataplane/flow_binding.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/tunnel/dataplane/flow_packets.h"

namespace kv::tunnel {
namespace {

using namespace test;

constexpr std::uint32_t kA = 1000;  // the device's initial sequence number
constexpr std::uint32_t kB = 5000;  // the remote side's

// Spreads n over the two port fields of an otherwise fixed key: the low 16 bits fill bytes 33 and
// 34, the next 8 fill byte 35. Numbers below 2^24 therefore give distinct keys; 100017, which is
// 0x186b1, puts 0x86, 0xb1 and 0x01 there.
wssFlowKey keyNumber(std::uint32_t n) {
  wssFlowKey k;
  k.bytes[0] = 4;
  k.bytes[1] = 10;
  k.bytes[17] = 93;
  k.bytes[33] = static_cast<std::uint8_t>(n >> 8);
  k.bytes[34] = static_cast<std::uint8_t>(n);
  k.bytes[35] = static_cast<std::uint8_t>(n >> 16);
  k.bytes[36] = 0xbb;
  return k;
}

class FlowBindings : public ::testing::Test {
 protected:
  ManualClock clock;
  serverRecyclableBindings table{clock};
  const flowPacket conn{.sport = 51000, .dport = 443};

  // Binds the connection of p, seen as outgoing, to lane 1. The object from lock() lives to the
  // end of its statement, so the caller gets the entry with the lock already given back and may
  // take it again.
  recyclableServerEntry& bindConn(const flowPacket& p) {
    auto key = tcpWSSFlowKey(build(p), true);
    EXPECT_TRUE(key);
    auto e = table.lock().bind(*key, 1, 0);
    EXPECT_TRUE(e) << e.error().message();
    return **e;
  }

  // One segment of `conn` in the given direction; its reference is given back at once.
  serverRecyclableBindings::captured segment(bool outgoing, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack,
                                             std::size_t payload = 0) {
    flowPacket p = conn;
    p.flags = flags;
    p.seq = seq;
    p.ack = ack;
    p.payload = payload;
    auto c = table.capture(build(outgoing ? p : reply(p)), outgoing);
    // The pointer in the result serves afterwards for comparison. Without this release each
    // segment would leave a count behind and the binding could not be retired.
    if (c.entry) c.entry->releaseRef();
    return c;
  }
};

TEST_F(FlowBindings, CaptureOutcomes) {
  recyclableServerEntry& bound = bindConn(conn);
  struct Case {
    const char* why;
    std::vector<std::uint8_t> packet;
    bool outgoing;
    // Three outcomes occur: a binding with ok, no binding with ok for packets the table does not
    // track, and no binding without ok, which adds one to the stale count.
    bool entry, ok, stale;
  };
  const Case kCases[] = {
      {"UDP passes without a binding", build({.protocol = 17, .payload = 10}), true, false, true, false},
      {"TCP to port 53 passes without a binding", build({.dport = 53}), true, false, true, false},
      {"a malformed packet passes without a binding", build({.lengthField = 60}), true, false, true, false},
      {"an IPv4 fragment passes without a binding", build({.payload = 8, .fragment = 0x2000}), true, false, true, false},
      {"the bound connection, outgoing", build(conn), true, true, true, false},
      {"the bound connection, incoming", build(reply(conn)), false, true, true, false},
      {"the reply read as outgoing is another key", build(reply(conn)), true, false, false, true},
      {"a TCP packet of no binding", build({.sport = 51001}), true, false, false, true},
  };
  for (const auto& c : kCases) {
    const auto before = table.stale();
    auto got = table.capture(c.packet, c.outgoing);
    EXPECT_EQ(got.entry != nullptr, c.entry) << c.why;
    EXPECT_EQ(got.ok, c.ok) << c.why;
    EXPECT_EQ(table.stale(), before + (c.stale ? 1 : 0)) << c.why;
    if (got.entry) {
      EXPECT_EQ(got.entry, &bound) << c.why;
      EXPECT_EQ(bound.refs.load(), 1) << c.why;
      got.entry->releaseRef();
    }
  }
  EXPECT_EQ(bound.refs.load(), 0);
}

TEST_F(FlowBindings, PacketsHoldTheirBindingUntilReleased) {
  recyclableServerEntry& e = bindConn(conn);
  packetPool pool(kDevicePacketSize);
  std::vector<packetPayload> inFlight;
  for (int i = 0; i < 3; ++i) {
    const auto bytes = build(conn);
    auto c = table.capture(bytes, true);
    ASSERT_EQ(c.entry, &e);
    // The payload takes over the reference from capture, and destroying it gives the reference
    // back. Moving it into the vector must not release anything, or the count below would not be
    // 3.
    packetPayload p = pool.copy(bytes);
    p.flow = c.entry;
    inFlight.push_back(std::move(p));
  }
  EXPECT_EQ(e.refs.load(), 3);
  inFlight.pop_back();  // dropped from a queue
  EXPECT_EQ(e.refs.load(), 2);
  inFlight.clear();
  EXPECT_EQ(e.refs.load(), 0);
}

// Frozen, then retired once no packet holds it; the key's next connection gets a new binding in
// the same slot one generation on.
TEST_F(FlowBindings, RetirementStates) {
  recyclableServerEntry& e = bindConn(conn);
  const std::uint16_t slot = e.slot;
  EXPECT_EQ(e.generation, 1u);
  auto held = table.capture(build(conn), true);
  ASSERT_EQ(held.entry, &e);

  // retire() refuses until the binding is frozen and its count is zero. Here neither holds; after
  // the freeze only the held reference stands in the way.
  EXPECT_FALSE(table.lock().retire(e)) << "a live binding is not retired";
  table.lock().freeze(e);
  const auto before = table.stale();
  auto refused = table.capture(build(reply(conn)), false);
  EXPECT_EQ(refused.entry, nullptr);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(table.stale(), before + 1);
  EXPECT_EQ(table.capture(build(conn), true, false).entry, nullptr) << "a look-up that goes on the slow way";
  EXPECT_EQ(table.stale(), before + 1) << "is not counted";
  EXPECT_EQ(table.lock().find(e.key), &e) << "a frozen binding keeps its key";
  EXPECT_FALSE(table.lock().retire(e)) << "a packet still holds it";

  held.entry->releaseRef();
  {
    auto l = table.lock();
    EXPECT_TRUE(l.retire(e));
    EXPECT_TRUE(e.retired);
    EXPECT_FALSE(l.retire(e)) << "once";
    EXPECT_EQ(l.find(e.key), nullptr);
    EXPECT_EQ(l.size(), 0u);
    // Freezing an entry that is already retired must not bring it back: the next capture is still
    // refused and counts as the second stale packet.
    l.freeze(e);
  }
  EXPECT_FALSE(table.capture(build(conn), true).ok);
  EXPECT_EQ(table.stale(), before + 2);

  recyclableServerEntry& again = bindConn(conn);
  EXPECT_EQ(again.slot, slot);
  EXPECT_EQ(again.generation, 2u);
  EXPECT_FALSE(again.frozen || again.retired);
  EXPECT_EQ(table.capture(build(conn), true).entry, &again);
  again.releaseRef();
}

TEST_F(FlowBindings, CapacityAndSlotReuse) {
  auto l = table.lock();
  std::vector<recyclableServerEntry*> entries;
  for (std::uint32_t i = 0; i < kFlowBindingSlots; ++i) {
    auto e = l.bind(keyNumber(i), static_cast<int>(i % 4), 0);
    ASSERT_TRUE(e) << i;
    ASSERT_EQ((*e)->slot, i) << "the lowest free slot";
    entries.push_back(*e);
  }
  auto full = l.bind(keyNumber(kFlowBindingSlots), 0, 0);
  ASSERT_FALSE(full);
  EXPECT_TRUE(is(full.error(), errFlowBindingCapacity));
  EXPECT_EQ(full.error().message(), "flow binding capacity");
  // Key 8 was bound to lane 8 % 4 = 0, so asking for lane 3 now must change nothing.
  auto same = l.bind(keyNumber(8), 3, 0);
  ASSERT_TRUE(same) << "a live key gets its binding back, even with every slot taken";
  EXPECT_EQ(*same, entries[8]);
  EXPECT_EQ((*same)->lane, 0) << "and keeps its lane";

  // The slots are freed in the order 100, 17, 2000 but must be handed out as 17, 100, 2000: the
  // choice goes by lowest number, not by time of release.
  for (std::size_t s : {100u, 17u, 2000u}) {
    l.freeze(*entries[s]);
    ASSERT_TRUE(l.retire(*entries[s]));
  }
  EXPECT_EQ(l.size(), kFlowBindingSlots - 3);
  for (std::size_t s : {17u, 100u, 2000u}) {
    auto e = l.bind(keyNumber(100000 + static_cast<std::uint32_t>(s)), 2, 3);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)->slot, s);
    EXPECT_EQ((*e)->generation, 2u);
    EXPECT_EQ((*e)->lane, 2);
    EXPECT_EQ((*e)->poolChild, 3);
  }
  EXPECT_FALSE(l.bind(keyNumber(200000), 0, 0)) << "full again";
  for (std::uint32_t i = 0; i < kFlowBindingSlots; ++i) {
    const std::uint32_t k = (i == 17 || i == 100 || i == 2000) ? 100000 + i : i;
    ASSERT_EQ(l.find(keyNumber(k)), &l.slot(i)) << i;
  }
}

// Random binds and retirements against a plain map: the index must find exactly the live keys
// after any mix of insertions and removals.
TEST_F(FlowBindings, IndexFollowsChurn) {
  std::mt19937 rng(7);
  std::map<std::uint32_t, recyclableServerEntry*> live;
  auto l = table.lock();
  for (int step = 0; step < 60000; ++step) {
    const std::uint32_t k = rng() % 6000;
    // Two steps in three bind, one retires. Binding a live key adds nothing, so growth levels off
    // near 3000 of the 6000 keys, where half of the binds are repeats, unless the slots run out
    // sooner.
    if (rng() % 3 != 0 || live.empty()) {
      auto e = l.bind(keyNumber(k), 0, 0);
      if (live.size() == kFlowBindingSlots && !live.count(k)) {
        ASSERT_FALSE(e);
        continue;
      }
      ASSERT_TRUE(e);
      if (live.count(k)) {
        ASSERT_EQ(live[k], *e);
      }
      live[k] = *e;
    } else {
      // Picks the first live key at or above k and wraps to the smallest when there is none; the
      // map is not empty on this branch.
      auto it = live.lower_bound(k);
      if (it == live.end()) it = live.begin();
      l.freeze(*it->second);
      ASSERT_TRUE(l.retire(*it->second));
      live.erase(it);
    }
    // A full sweep costs 6000 look-ups, so it is not done on every step. It asks for absent keys
    // too, which catches entries that a removal left behind.
    if (step % 5000 == 0 || step == 59999) {
      ASSERT_EQ(l.size(), live.size());
      for (std::uint32_t q = 0; q < 6000; ++q) {
        auto it = live.find(q);
        ASSERT_EQ(l.find(keyNumber(q)), it == live.end() ? nullptr : it->second) << "key " << q << " step " << step;
      }
    }
  }
}

// One segment and the state expected right after it. fins is a bit mask: 1 stands for a counted
// FIN from the device, 2 for one from the remote side, 3 for both.
struct Step {
  bool out;
  std::uint8_t flags;
  std::uint32_t seq, ack;
  std::size_t payload;
  int fins;
  bool reset;
};

struct Scenario {
  const char* why;
  std::vector<Step> steps;
};

// A SYN takes up one sequence number, so the device goes on at a + 1 and the remote side at kB +
// 1. The parameter lets a caller start just below the wrap.
std::vector<Step> handshake(std::uint32_t a = kA) {
  return {{true, kSyn, a, 0, 0, 0, false}, {false, kSyn | kAck, kB, a + 1, 0, 0, false},
          {true, kAck, a + 1, kB + 1, 0, 0, false}};
}

Scenario after(std::vector<Step> first, const char* why, std::vector<Step> then) {
  first.insert(first.end(), then.begin(), then.end());
  return {why, std::move(first)};
}

// A FIN counts at once when it is in sequence: after 100 bytes from 1001 the device's FIN belongs
// at 1101. One that comes early, at 1201, is remembered and counts when an in-order segment from
// the other side acknowledges exactly 1202; an acknowledgement of 1250 drops it. A FIN follows its
// data, so 50 bytes at 5001 put it at 5051, acknowledged as 5052. In the wrapping case 0xffffff01
// plus 0x200 gives 0x101, so comparisons have to work modulo 2^32.
std::vector<Scenario> scenarios() {
  // Both sides have closed here: the device's FIN at 1001 is acknowledged as 1002, and fins stands
  // at 3. The cases built on it show that an outgoing SYN without ACK clears that state, while the
  // other SYNs leave it.
  const std::vector<Step> closed = after(handshake(), "", {{true, kFin | kAck, kA + 1, kB + 1, 0, 1, false},
                                                           {false, kFin | kAck, kB + 1, kA + 2, 0, 3, false}})
                                       .steps;
  return {
      after(handshake(), "orderly close, device first",
            {{true, kPsh | kAck, kA + 1, kB + 1, 100, 0, false},
             {false, kAck, kB + 1, kA + 101, 0, 0, false},
             {true, kFin | kAck, kA + 101, kB + 1, 0, 1, false},
             {false, kFin | kAck, kB + 1, kA + 102, 0, 3, false}}),
      after(handshake(), "orderly close, remote first with data on its FIN",
            {{false, kFin | kPsh | kAck, kB + 1, kA + 1, 50, 2, false},
             {true, kFin | kAck, kA + 1, kB + 52, 0, 3, false}}),
      after(handshake(), "a FIN out of order counts once acknowledged exactly by an in-order segment",
            {{true, kPsh | kAck, kA + 1, kB + 1, 100, 0, false},
             {true, kFin | kAck, kA + 201, kB + 1, 0, 0, false},   // 100 bytes missing before it
             {false, kAck, kB + 1, kA + 101, 0, 0, false},         // acknowledges only the data
             {false, kAck, kB + 9, kA + 202, 0, 0, false},         // the right ack, but out of order
             {false, kAck, kB + 1, kA + 202, 0, 1, false}}),
      after(handshake(), "an acknowledgement beyond an early FIN forgets it",
            {{true, kFin | kAck, kA + 201, kB + 1, 0, 0, false},
             {false, kAck, kB + 1, kA + 250, 0, 0, false},
             {false, kAck, kB + 1, kA + 202, 0, 0, false}}),
      after(handshake(), "of two early FINs the earlier wins",
            {{true, kFin | kAck, kA + 301, kB + 1, 0, 0, false},
             {true, kFin | kAck, kA + 201, kB + 1, 0, 0, false},
             {true, kFin | kAck, kA + 401, kB + 1, 0, 0, false},
             {false, kAck, kB + 1, kA + 202, 0, 1, false}}),
      after(handshake(), "a reset off the expected sequence is ignored, one on it accepted",
            {{false, kRst, kB + 50, 0, 0, 0, false}, {false, kRst, kB + 1, 0, 0, 0, true}}),
      after(handshake(), "a reset from the device at its sequence",
            {{true, kRst | kAck, kA + 1, kB + 1, 0, 0, true}}),
      {"a refusal acknowledging the SYN is accepted",
       {{true, kSyn, kA, 0, 0, 0, false}, {false, kRst | kAck, 0, kA + 1, 0, 0, true}}},
      {"a refusal acknowledging something else is not",
       {{true, kSyn, kA, 0, 0, 0, false}, {false, kRst | kAck, 0, kA + 5, 0, 0, false}}},
      {"a reset without ACK before the remote sequence is known is not",
       {{true, kSyn, kA, 0, 0, 0, false}, {false, kRst, 0, 0, 0, 0, false}}},
      after(closed, "a fresh SYN from the device starts over",
            {{true, kSyn, 9000, 0, 0, 0, false}, {false, kSyn | kAck, 7000, 9001, 0, 0, false}}),
      after(closed, "an incoming SYN does not", {{false, kSyn, 7000, 0, 0, 3, false}}),
      after(closed, "nor does an outgoing SYN with ACK", {{true, kSyn | kAck, 9000, 7001, 0, 3, false}}),
      after(handshake(), "a fresh SYN clears a reset",
            {{false, kRst, kB + 1, 0, 0, 0, true}, {true, kSyn, 9000, 0, 0, 0, false}}),
      after(handshake(0xffffff00u), "sequence numbers wrap",
            {{true, kPsh | kAck, 0xffffff01u, kB + 1, 0x200, 0, false},
             {true, kFin | kAck, 0x101u, kB + 1, 0, 1, false},
             {false, kFin | kAck, kB + 1, 0x102u, 0, 3, false}}),
  };
}

TEST_F(FlowBindings, TracksTcpState) {
  for (const auto& s : scenarios()) {
    recyclableServerEntry& e = bindConn(conn);
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      const Step& st = s.steps[i];
      auto c = segment(st.out, st.flags, st.seq, st.ack, st.payload);
      ASSERT_EQ(c.entry, &e) << s.why << " step " << i;
      EXPECT_EQ(e.fins, st.fins) << s.why << " step " << i;
      EXPECT_EQ(e.reset, st.reset) << s.why << " step " << i;
    }
    EXPECT_EQ(e.refs.load(), 0);
    auto l = table.lock();
    // Retiring frees the key. Without it the next bindConn would get this binding back, with the
    // FINs and reset of the finished scenario.
    l.freeze(e);
    ASSERT_TRUE(l.retire(e));
  }
}

// Follows last through a close. The clock moves before each closing segment, so an old stamp
// cannot pass for a new one; the stamps fall 3, 8 and 9 seconds after the start.
TEST_F(FlowBindings, StampsTheLastClosingPacket) {
  recyclableServerEntry& e = bindConn(conn);
  for (const Step& st : handshake()) segment(st.out, st.flags, st.seq, st.ack);
  EXPECT_EQ(e.last, MonoTime{}) << "an open connection is not stamped";
  clock.advance(std::chrono::seconds(3));
  segment(true, kFin | kAck, kA + 1, kB + 1);
  EXPECT_EQ(e.last, clock.now());
  EXPECT_FALSE(e.closing());
  clock.advance(std::chrono::seconds(5));
  segment(false, kAck, kB + 1, kA + 2);
  EXPECT_EQ(e.last, clock.now()) << "every packet after a FIN moves it";
  clock.advance(std::chrono::seconds(1));
  segment(false, kFin | kAck, kB + 1, kA + 2);
  EXPECT_TRUE(e.closing());
  EXPECT_EQ(e.last, clock.now());
}

// Captures in both directions on several threads, each capture's reference given back on another
// thread while captures go on: every capture finds its binding, and every count returns to zero.
TEST_F(FlowBindings, ConcurrentCaptureAndRelease) {
  std::vector<recyclableServerEntry*> entries;
  std::vector<std::vector<std::uint8_t>> outgoing, incoming;
  for (std::uint16_t i = 0; i < 8; ++i) {
    flowPacket p = conn;
    p.sport = static_cast<std::uint16_t>(52000 + i);
    p.flags = kAck | kPsh;
    p.payload = 100;
    entries.push_back(&bindConn(p));
    outgoing.push_back(build(p));
    incoming.push_back(build(reply(p)));
  }
  constexpr int kCapturers = 4;
  constexpr int kRounds = 20000;
  // Each capturer hands its references to a releaser of its own through a small mailbox.
  struct Mailbox {
    std::mutex mu;
    std::vector<recyclableServerEntry*> held;
    // Set under mu after the last push, so a releaser that reads it as true has taken the final
    // references in the same locked section.
    bool done = false;
  };
  std::array<Mailbox, kCapturers> boxes;
  std::atomic<std::int64_t> captured{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCapturers; ++t) {
    threads.emplace_back([&, t] {
      const bool out = t % 2 == 0;
      const auto& packets = out ? outgoing : incoming;
      Mailbox& box = boxes[static_cast<std::size_t>(t)];
      for (int i = 0; i < kRounds; ++i) {
        auto c = table.capture(packets[static_cast<std::size_t>(i + t) % packets.size()], out);
        if (!c.entry) continue;
        // Relaxed order is enough: the total is read after join(), which already orders it after
        // the additions.
        captured.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(box.mu);
        box.held.push_back(c.entry);
      }
      std::lock_guard lock(box.mu);
      box.done = true;
    });
    threads.emplace_back([&, t] {
      Mailbox& box = boxes[static_cast<std::size_t>(t)];
      std::vector<recyclableServerEntry*> mine;
      // The loop ends after a pass that saw done, and that pass still releases what it swapped
      // out.
      for (bool last = false; !last;) {
        {
          std::lock_guard lock(box.mu);
          mine.swap(box.held);
          last = box.done;
        }
        for (auto* e : mine) e->releaseRef();
        if (mine.empty() && !last) std::this_thread::yield();
        // The next swap hands this vector to the capturer, so pointers left in it would be
        // released twice.
        mine.clear();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(captured.load(), std::int64_t{kCapturers} * kRounds);
  EXPECT_EQ(table.stale(), 0u);
  for (auto* e : entries) EXPECT_EQ(e->refs.load(), 0);
}

}  // namespace
}  // namespace kv::tunnel
