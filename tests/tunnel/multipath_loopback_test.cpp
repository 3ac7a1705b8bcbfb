// The multipath session against the testbed's gateway on loopback: the upgrade, four WebSocket
// lanes with TCP flows spread over them and announced before their first packet, closed flows
// retired together with the gateway on the manual clock, a killed lane rebuilt with its back-off
// while traffic goes on, and a gateway that never offers the session.

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "host/tunnel/packets.h"
#include "host/tunnel/run_client.h"
#include "tests/tunnel/flow_packets.h"
#include "tests/tunnel/tunnel_fixture.h"

namespace kv::tunnel::test {
namespace {

using namespace std::chrono_literals;

class MultipathLoopback : public tunnelFixture {
 protected:
  struct events {
    std::mutex mu;
    std::vector<ClientSessionEvent> all;  // every event but the snapshots
    std::optional<ClientSessionEvent> last;
  };

  ClientConfig modernConfig() {
    ClientConfig c = config();
    c.ModernSession = true;
    auto* e = &events_;
    c.OnSessionEvent = [e](const ClientSessionEvent& ev) {
      std::lock_guard lock(e->mu);
      if (ev.Phase != "snapshot") e->all.push_back(ev);
      e->last = ev;
    };
    return c;
  }

  // Moves the manual clock in `step`s until `done` holds, each step only once the process has
  // settled: a heartbeat's echo or a rebuild's TLS handshakes must finish within their budgets of
  // manual time, which a clock moved without pause would overtake on a busy machine.
  bool advanceUntil(const std::function<bool()>& done, Duration limit = 30s, Duration step = 200ms) {
    for (Duration moved{0}; moved <= limit; moved += step) {
      if (eventually(done, 20ms)) return true;
      settle();
      clock.advance(step);
    }
    return done();
  }

  // Runs until the primary forwards and the three auxiliary lanes are committed.
  void runWithFourLanes() {
    run(modernConfig());
    // Small steps: a rebuild has 8 s of manual time for two TLS handshakes in real time.
    ASSERT_TRUE(advanceUntil([&] { return reports.forwarding() && allActive(); }, 60s, 50ms))
        << "last error: " << reports.lastError() << ", rebuilds " << gateway().counters().rebuilds.load();
    EXPECT_EQ(gateway().counters().multipathSessions.load(), 1u);
  }

  bool allActive() {
    std::lock_guard lock(events_.mu);
    if (!events_.last) return false;
    for (int w = 0; w < 4; ++w) {
      if (!events_.last->Active[static_cast<std::size_t>(w)]) return false;
    }
    return true;
  }

  std::vector<ClientSessionEvent> named(std::string_view phase) {
    std::lock_guard lock(events_.mu);
    std::vector<ClientSessionEvent> out;
    for (const auto& e : events_.all) {
      if (e.Phase == phase) out.push_back(e);
    }
    return out;
  }

  // A TCP segment of the device's flow from `port`; it comes back reflected.
  static std::vector<std::uint8_t> tcp(std::uint16_t port, std::uint8_t flags, std::uint32_t seq = 1000) {
    flowPacket p;
    p.sport = port;
    p.seq = seq;
    p.flags = flags;
    return build(p);
  }

  // Packets the device gets back until `count` arrived; their destination ports.
  std::multiset<std::uint16_t> collect(std::size_t count) {
    std::multiset<std::uint16_t> ports;
    while (ports.size() < count) {
      auto p = device->written();
      if (!p) break;
      ports.insert(static_cast<std::uint16_t>((*p)[22] << 8 | (*p)[23]));
    }
    return ports;
  }

  std::array<std::uint64_t, 4> uplinkByLane() {
    std::array<std::uint64_t, 4> n{};
    for (std::size_t i = 0; i < 4; ++i) n[i] = gateway().counters().uplinkByLane[i].load();
    return n;
  }

  events events_;
};

TEST_F(MultipathLoopback, FlowsSpreadOverFourLanesEachAnnouncedFirst) {
  runWithFourLanes();
  // Eight connections on four idle lanes: the rotating start puts two on every lane.
  for (std::uint16_t i = 0; i < 8; ++i) {
    device->inject(tcp(static_cast<std::uint16_t>(50000 + i), kSyn));
    ASSERT_EQ(collect(1).size(), 1u) << "flow " << i << "; last error: " << reports.lastError();
  }
  // UDP and DNS over TCP ride the primary without a binding.
  device->inject(udpFromTunnel(40000, 9000));
  flowPacket dns;
  dns.dport = 53;
  dns.flags = kSyn;
  device->inject(build(dns));
  ASSERT_EQ(collect(2).size(), 2u);

  const auto lanes = uplinkByLane();
  EXPECT_EQ(lanes, (std::array<std::uint64_t, 4>{4, 2, 2, 2})) << "the primary also took the UDP and DNS packets";
  EXPECT_EQ(gateway().counters().bindingNotices.load(), 8u);
  EXPECT_EQ(gateway().counters().bindingViolations.load(), 0u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(gateway().counters().downlinkByLane[i].load(), lanes[i]) << i;
  ASSERT_TRUE(advanceUntil([&] {
    std::lock_guard lock(events_.mu);
    return events_.last && events_.last->Bindings[0] + events_.last->Bindings[1] + events_.last->Bindings[2] +
                                   events_.last->Bindings[3] ==
                               8;
  }));
  EXPECT_EQ(reports.errorCount(), 0u);
}

TEST_F(MultipathLoopback, ClosedFlowIsRetiredWithTheGatewayAfterItsQuietTime) {
  runWithFourLanes();
  device->inject(tcp(50100, kSyn, 1000));
  device->inject(tcp(50100, kRst | kAck, 1001));
  ASSERT_EQ(collect(2).size(), 2u);
  // Quiet for 119 s: still bound. From 120 s it is frozen, offered and retired by the reply.
  ASSERT_FALSE(advanceUntil([&] { return gateway().counters().retiredBindings.load() > 0; }, 118s, 500ms));
  ASSERT_TRUE(advanceUntil([&] { return gateway().counters().retiredBindings.load() == 1; }, 4s, 200ms));
  // The same connection again takes a new binding (the next generation) that the gateway accepts.
  // Until the gateway's reply has reached this side the binding is still frozen and its packets are
  // dropped, so the SYN is sent again as TCP would.
  bool answered = false;
  for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
    device->inject(tcp(50100, kSyn, 5000));
    answered = device->written(100ms).has_value();
  }
  ASSERT_TRUE(answered) << "last error: " << reports.lastError();
  EXPECT_EQ(gateway().counters().bindingNotices.load(), 2u);
  EXPECT_EQ(gateway().counters().bindingViolations.load(), 0u);
  EXPECT_EQ(reports.errorCount(), 0u);
}

TEST_F(MultipathLoopback, PacketOfAFrozenFlowHoldsUpNoOtherTraffic) {
  runWithFourLanes();
  device->inject(tcp(50150, kSyn, 1000));
  device->inject(tcp(50150, kRst | kAck, 1001));
  ASSERT_EQ(collect(2).size(), 2u);
  // The gateway leaves the retirement unanswered: the binding stays frozen.
  gateway().switches().ignoreRetire = true;
  ASSERT_TRUE(advanceUntil([&] { return gateway().counters().retireRequests.load() > 0; }, 125s, 500ms));
  device->inject(tcp(50150, kRst | kAck, 1001));
  device->inject(udpFromTunnel(40003, 9000));
  auto back = collect(1);
  EXPECT_EQ(back.count(40003), 1u) << "the uplink waits for the frozen flow";
  EXPECT_EQ(reports.errorCount(), 0u) << reports.lastError();
}

TEST_F(MultipathLoopback, KilledLaneIsRebuiltWithBackOffWhileTrafficGoesOn) {
  runWithFourLanes();
  for (std::uint16_t i = 0; i < 4; ++i) {
    device->inject(tcp(static_cast<std::uint16_t>(50200 + i), kSyn));
    ASSERT_EQ(collect(1).size(), 1u);
  }
  const auto before = uplinkByLane();
  ASSERT_EQ(before, (std::array<std::uint64_t, 4>{1, 1, 1, 1}));
  const std::uint64_t rebuilt = gateway().counters().rebuilds.load();
  const std::uint64_t notices = gateway().counters().bindingNotices.load();

  // Three refused rebuilds (each gives up after 8 s), retried after 1, 2 and 4 s; retries of the
  // start-up (a slow machine's) do not count.
  const std::size_t earlier = named("auxiliary_retry").size();
  const auto retriesOfLane2 = [&] {
    std::vector<ClientSessionEvent> out;
    const auto all = named("auxiliary_retry");
    for (std::size_t i = earlier; i < all.size(); ++i) {
      if (all[i].Lane == 2) out.push_back(all[i]);
    }
    return out;
  };
  gateway().switches().refuseRebuild = true;
  gateway().killLane(2);
  ASSERT_TRUE(advanceUntil([&] { return retriesOfLane2().size() >= 3; }, 60s)) << retriesOfLane2().size();
  auto retries = retriesOfLane2();
  const auto gap = [&](std::size_t i) { return std::chrono::microseconds(retries[i].AtUS - retries[i - 1].AtUS); };
  // A retry's rebuild runs for its 8 s, after the back-off (a busy machine only adds to either).
  EXPECT_GE(gap(1), 9s);
  EXPECT_GE(gap(2), 10s);

  // Meanwhile the other lanes carry traffic, new flows avoid the dead lane, and packets of the
  // flow bound to it do not hold up anyone else.
  for (int i = 0; i < 1200; ++i) device->inject(tcp(50202, kAck, 1001 + static_cast<std::uint32_t>(i)));
  device->inject(udpFromTunnel(40001, 9000));
  for (std::uint16_t i = 0; i < 3; ++i) device->inject(tcp(static_cast<std::uint16_t>(50300 + i), kSyn));
  auto back = collect(4);
  EXPECT_EQ(back.size(), 4u) << "traffic stalled behind the dead lane";
  EXPECT_EQ(back.count(50202), 0u);

  gateway().switches().refuseRebuild = false;
  // Small steps, as at the start: the accepted rebuild's two TLS handshakes run in real time
  // within its 8 s, after a back-off of up to 16 s and a refused attempt still running.
  ASSERT_TRUE(
      advanceUntil([&] { return gateway().counters().rebuilds.load() == rebuilt + 1 && allActive(); }, 60s, 50ms))
      << "last error: " << reports.lastError() << ", rebuilds " << gateway().counters().rebuilds.load() - rebuilt;
  // The flow bound to lane 2 goes on over the new connection, announced there again first.
  device->inject(tcp(50202, kAck, 9000));
  auto again = collect(1);
  ASSERT_EQ(again.count(50202), 1u) << "last error: " << reports.lastError();
  EXPECT_EQ(gateway().counters().bindingNotices.load(), notices + 3 + 1);
  EXPECT_EQ(gateway().counters().bindingViolations.load(), 0u);
  EXPECT_EQ(reports.errorCount(), 0u) << reports.lastError();
}

TEST_F(MultipathLoopback, StalledLaneIsDroppedAndRebuilt) {
  runWithFourLanes();
  const std::uint64_t rebuilt = gateway().counters().rebuilds.load();
  gateway().switches().stall[1] = true;
  // The stalled lane's reads run into the frame stream's read limit; the lane is rebuilt.
  ASSERT_TRUE(advanceUntil([&] { return gateway().counters().rebuilds.load() > rebuilt; }, 60s, 500ms));
  gateway().switches().stall[1] = false;
  ASSERT_TRUE(advanceUntil([&] { return allActive(); }, 20s));
  device->inject(udpFromTunnel(40002, 9000));
  EXPECT_EQ(collect(1).size(), 1u);
  EXPECT_EQ(reports.errorCount(), 0u) << reports.lastError();
}

TEST_F(MultipathLoopback, GatewayWithoutTheOfferIsServedByTheClassicSession) {
  startGateway({.multipath = false});
  run(modernConfig());
  ASSERT_TRUE(advanceUntil([&] { return reports.forwarding(); }, 20s)) << reports.lastError();
  for (std::uint16_t i = 0; i < 6; ++i) device->inject(tcp(static_cast<std::uint16_t>(50400 + i), kSyn));
  EXPECT_EQ(collect(6).size(), 6u);
  EXPECT_EQ(gateway().counters().multipathSessions.load(), 0u);
  EXPECT_EQ(gateway().counters().commits.load(), 1u);
  EXPECT_EQ(gateway().counters().bindingNotices.load(), 0u);
  std::lock_guard lock(events_.mu);
  EXPECT_TRUE(events_.all.empty());
  EXPECT_FALSE(events_.last);
}

}  // namespace
}  // namespace kv::tunnel::test
