// Proves that the per-packet work of the flow structures allocates nothing in steady state: the
// flow key and lane hash, binding capture in both directions with the packet holding its binding
// through a queue, and the heartbeat record's probe, echo and checks. Global operator new is
// counted.

#include <gtest/gtest.h>

#include "host/tunnel/dataplane/flow_binding.h"
#include "host/tunnel/dataplane/heartbeat.h"
#include "host/tunnel/dataplane/packet_buffer.h"
#include "tests/support/counting_allocator.h"
#include "tests/tunnel/dataplane/flow_packets.h"

namespace kv::tunnel {
namespace {

using namespace test;

long newsDuring(const auto& body) { return static_cast<long>(kv::test::allocationsDuring(body)); }

TEST(FlowAllocations, CountingIsLive) {
  // Through a volatile pointer: the compiler may drop an allocation whose pointer nothing reads.
  EXPECT_GE(newsDuring([] {
              int* volatile p = new int(1);
              delete p;
            }),
            1);
}

TEST(FlowAllocations, NoneInSteadyState) {
  ManualClock clock;
  serverRecyclableBindings table(clock);
  packetPool pool(kDevicePacketSize);
  const std::array<std::uint8_t, 16> session{9, 8, 7, 6, 5, 4, 3, 2, 1};
  const wssFlowHashSeed seed(session);
  std::vector<std::vector<std::uint8_t>> uplink, downlink;
  for (std::uint16_t i = 0; i < 16; ++i) {
    flowPacket p{.sport = static_cast<std::uint16_t>(50000 + i), .seq = 100, .ack = 200, .flags = kAck | kPsh,
                 .payload = 1000};
    if (i % 2) p = v6(p);
    ASSERT_TRUE(table.lock().bind(*tcpWSSFlowKey(build(p), true), i % 4, 0));
    uplink.push_back(build(p));
    downlink.push_back(build(reply(p)));
  }
  uplink.push_back(build({.protocol = 17, .payload = 200}));  // no binding: passes as it is

  clientPrimaryHealth health;
  heartbeatToken token{};
  std::vector<outbound> queue;
  queue.reserve(64);
  int lanes = 0;
  auto packets = [&](int rounds) {
    for (int r = 0; r < rounds; ++r) {
      for (const auto& bytes : uplink) {
        packetPayload p = pool.copy(bytes);
        lanes += WSSFlowLane(p.data, true, 3, seed);
        auto c = table.capture(p.data, true);
        p.flow = c.entry;
        queue.push_back(outbound::from(std::move(p)));
      }
      // Written or dropped: buffers and references go back. A pool keeps kIdleBuffersKept idle
      // buffers, so no more than that may be out at once for the path to stay free of allocations.
      queue.clear();
      for (const auto& bytes : downlink) {
        packetPayload p = pool.copy(bytes);
        lanes += WSSFlowLane(p.data, false, 3, seed);
        p.flow = table.capture(p.data, false).entry;
        queue.push_back(outbound::from(std::move(p)));
      }
      queue.clear();
      token[0] = static_cast<std::uint8_t>(r);
      health.offer(token);
      health.sent(clock.now(), token);
      clock.advance(std::chrono::milliseconds(20));
      health.addProgress();
      (void)health.expired(clock.now(), false);
      health.offer(token);
      (void)health.ack(token, clock.now());
      (void)health.budget(clock.now());
    }
  };
  packets(2);  // the pool's idle buffers fill up
  EXPECT_EQ(newsDuring([&] { packets(2000); }), 0);
  EXPECT_GT(lanes, 0);
  EXPECT_EQ(table.stale(), 0u);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(table.lock().slot(i).refs.load(), 0);
}

}  // namespace
}  // namespace kv::tunnel
