// The multipath session against the testbed's gateway on loopback: the upgrade, four WebSocket
// lanes with TCP flows spread over them and announced before their first packet, closed flows
// retired together with the gateway on the manual clock, a killed lane rebuilt with its back-off
// while traffic goes on, a gateway that never offers the session, and slot 3's QUIC promotion
// against the gateway's QUIC endpoint on loopback.

#include <malloc.h>

#include <map>
#include <set>

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "host/tunnel/dataplane/packets.h"
#include "host/tunnel/entry/run_client.h"
#include "host/tunnel/multipath/multipath_session.h"
#include "testbed/gateway/quic_endpoint.h"
#include "tests/tunnel/dataplane/flow_packets.h"
#include "tests/support/sanitizers.h"
#include "tests/tunnel/entry/tunnel_fixture.h"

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

  // With the QUIC path: a loopback UDP socket toward the gateway's QUIC endpoint.
  ClientConfig quicConfig() {
    ClientConfig c = modernConfig();
    c.QUICSocket = [](const Context&, std::string address) -> boost::asio::awaitable<Result<ClientQUICSocket>> {
      namespace ip = boost::asio::ip;
      const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
      ip::udp::socket socket(co_await boost::asio::this_coro::executor);
      boost::system::error_code ec;
      socket.open(ip::udp::v4(), ec);
      if (ec) co_return Err::fromCode(ec);
      co_return ClientQUICSocket{std::move(socket), ip::udp::endpoint(ip::make_address("127.0.0.1"), port)};
    };
    c.PrimaryResumeLabel = testbed::builtinServiceConfig()->labels.primaryResumeMac;
    return c;
  }

  testbed::quicEndpoint& quic() { return *gateway().quic(); }

  // `n` ticks of the main loop, each run to its end.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      clock.advance(200ms);
      quiesce();
    }
  }

  // Events of slot 3 with their QUIC flag, in order, as "name/quic".
  std::vector<std::string> slotThree() {
    std::lock_guard lock(events_.mu);
    std::vector<std::string> out;
    for (const auto& e : events_.all) {
      if (e.Lane == 3 && e.Phase != "quic_echo") out.push_back(e.Phase + (e.QUIC ? "/quic" : "/wss"));
    }
    return out;
  }

  // The event `phase` of slot 3 with this QUIC flag, the (skip + 1)th of them.
  std::optional<ClientSessionEvent> nth(std::string_view phase, bool quic, std::size_t skip = 0) {
    std::lock_guard lock(events_.mu);
    for (const auto& e : events_.all) {
      if (e.Phase != phase || e.Lane != 3 || e.QUIC != quic) continue;
      if (skip-- == 0) return e;
    }
    return std::nullopt;
  }
  std::size_t count(std::string_view phase, bool quic) {
    std::size_t n = 0;
    while (nth(phase, quic, n)) ++n;
    return n;
  }

  static Duration between(const ClientSessionEvent& a, const ClientSessionEvent& b) {
    return std::chrono::microseconds(b.AtUS - a.AtUS);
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

  // As collect, but the manual clock moves while nothing comes: the QUIC pool's pacing and its
  // loss recovery run on that clock, so a packet held by either waits for it to move.
  std::multiset<std::uint16_t> collectAdvancing(std::size_t count, Duration limit = 10s) {
    std::multiset<std::uint16_t> ports;
    advanceUntil(
        [&] {
          while (ports.size() < count) {
            auto p = device->written(std::chrono::milliseconds(0));
            if (!p) break;
            ports.insert(static_cast<std::uint16_t>((*p)[22] << 8 | (*p)[23]));
          }
          return ports.size() >= count;
        },
        limit, 5ms);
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

// On a flaky network lanes die all session long. Each death is rebuilt, and the dead lane's owner
// with its connections' buffers is let go once it has stopped, not kept until the session ends.
TEST_F(MultipathLoopback, LaneThatDiesAgainAndAgainLeavesNothingBehind) {
  runWithFourLanes();
  const auto killAndRebuild = [&](int slot) {
    const std::uint64_t rebuilt = gateway().counters().rebuilds.load();
    gateway().killLane(slot);
    return advanceUntil([&] { return gateway().counters().rebuilds.load() > rebuilt && allActive(); }, 30s, 50ms);
  };
  const auto heapInUse = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  // A few deaths first, so that pools and caches have grown to their working size.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(killAndRebuild(1 + i % 2)) << reports.lastError();
  [[maybe_unused]] const std::size_t heapBefore = heapInUse();  // not read under the address sanitizer
  constexpr int kDeaths = 30;
  for (int i = 0; i < kDeaths; ++i) {
    ASSERT_TRUE(killAndRebuild(1 + i % 2)) << "death " << i << ": " << reports.lastError();
  }
  // Four slots' owners, and the last dead one if it is still stopping.
  EXPECT_LE(modernOwner::alive(), 5u);
#if !KV_ADDRESS_SANITIZER
  // A kept owner holds about a quarter of a megabyte.
  const std::size_t grown = heapInUse() > heapBefore ? heapInUse() - heapBefore : 0;
  EXPECT_LT(grown, std::size_t{kDeaths} * 32 * 1024) << "the heap grew by " << grown << " bytes";
#endif
  device->inject(udpFromTunnel(40004, 9000));
  EXPECT_EQ(collect(1).size(), 1u);
  EXPECT_EQ(reports.errorCount(), 0u) << reports.lastError();
}

TEST_F(MultipathLoopback, StalledLaneIsDroppedAndRebuilt) {
  runWithFourLanes();
  const std::uint64_t rebuilt = gateway().counters().rebuilds.load();
  gateway().switches().setStall(1, true);
  // The stalled lane's reads run into the frame stream's read limit; the lane is rebuilt.
  ASSERT_TRUE(advanceUntil([&] { return gateway().counters().rebuilds.load() > rebuilt; }, 60s, 500ms));
  gateway().switches().setStall(1, false);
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


// The lane selector names the QUIC stream pool exactly when the Welcome offers it; the gateway
// takes only the one its offer calls for, so a wrong one ends the session before it forwards.
class MultipathSelector : public MultipathLoopback, public ::testing::WithParamInterface<bool> {};

TEST_P(MultipathSelector, LaneSelectorFollowsThePoolOffer) {
  const bool poolOffered = GetParam();
  startGateway({.quic = poolOffered});
  run(modernConfig());
  ASSERT_TRUE(advanceUntil([&] { return reports.forwarding(); }, 20s, 50ms)) << reports.lastError();
  EXPECT_EQ(gateway().counters().poolSelectors.load(), poolOffered ? 1u : 0u);
  EXPECT_EQ(gateway().counters().multipathSessions.load(), 1u);
  EXPECT_EQ(reports.errorCount(), 0u) << reports.lastError();
}

INSTANTIATE_TEST_SUITE_P(PoolOffer, MultipathSelector, ::testing::Bool());

// The gateway refuses the qualification: slot 3 is built as a WebSocket lane only once the first
// qualification has failed, and the next one starts 30 s after the first.
class MultipathQuicRefused : public MultipathLoopback, public ::testing::WithParamInterface<const char*> {};

TEST_P(MultipathQuicRefused, FailedQualificationLeavesSlotThreeOnWebSocket) {
  startGateway({.quic = true});
  const std::string sw = GetParam();
  (sw == "wrongToken" ? quic().switches().wrongToken : quic().switches().echoMismatch) = true;
  run(quicConfig());
  ASSERT_TRUE(advanceUntil([&] { return nth("auxiliary_ready", false).has_value(); }, 30s, 50ms))
      << reports.lastError();
  ASSERT_TRUE(advanceUntil([&] { return nth("quic_probe_failed", true, 1).has_value(); }, 40s, 100ms));
  const auto three = slotThree();
  ASSERT_GE(three.size(), 3u);
  EXPECT_EQ(three[0], "quic_probe_failed/quic");
  EXPECT_EQ(three[1], "auxiliary_ready/wss");
  // Timed from the first one's start, which comes before its failure by the run's own length.
  const auto gap = between(*nth("quic_probe_failed", true), *nth("quic_probe_failed", true, 1));
  EXPECT_GE(gap, 28s);
  EXPECT_LT(gap, 33s);
  EXPECT_EQ(quic().hellos(), sw == "wrongToken" ? 0 : 2);
  EXPECT_EQ(count("quic_qualified", true), 0u);
  EXPECT_EQ(count("auxiliary_retry", true), 0u);
  EXPECT_EQ(reports.errorCount(), 0u) << reports.lastError();
}

INSTANTIATE_TEST_SUITE_P(Switches, MultipathQuicRefused, ::testing::Values("wrongToken", "echoMismatch"));

// Qualification runs before slot 3 exists; while the device writer is stuck the promotion guard
// refuses, which is no failure; a pool that fails to open puts a WebSocket lane in slot 3 at once
// and the path is qualified again only 30 s later.
TEST_F(MultipathLoopback, QualifiedPathIsPromotedOnlyThroughTheGuardAndFallsBackToWebSocket) {
  startGateway({.quic = true});
  quic().switches().poolRefused = true;
  run(quicConfig());
  // Probe 7 of 8 answered: the device's next write is held until the guard has been tried.
  ASSERT_TRUE(advanceUntil([&] { return named("quic_echo").size() >= 7; }, 20s, 50ms)) << reports.lastError();
  device->stallWrites(true);
  device->inject(udpFromTunnel(40010, 9000));
  ASSERT_TRUE(eventually([&] { return device->stalledWriters() == 1; }));
  ASSERT_TRUE(advanceUntil([&] { return nth("quic_qualified", true).has_value(); }, 3s, 50ms));
  EXPECT_EQ(named("quic_echo").size(), 8u);
  ticks(10);
  EXPECT_EQ(slotThree(), std::vector<std::string>{"quic_qualified/quic"}) << "slot 3 was touched while the guard refused";
  device->stallWrites(false);
  ASSERT_EQ(collect(1).size(), 1u);

  ASSERT_TRUE(advanceUntil([&] { return nth("auxiliary_ready", false).has_value(); }, 20s, 50ms))
      << reports.lastError();
  const auto failed = nth("auxiliary_retry", true);
  ASSERT_TRUE(failed);
  EXPECT_LT(between(*failed, *nth("auxiliary_ready", false)), 2s) << "slot 3 waited for a back-off";
  ASSERT_TRUE(advanceUntil([&] { return nth("quic_qualified", true, 1).has_value(); }, 40s, 50ms));
  EXPECT_GE(between(*failed, *nth("quic_qualified", true, 1)), 30s);
  EXPECT_EQ(count("auxiliary_retry", true), 1u) << "qualified stayed set after the failed promotion";
  EXPECT_EQ(reports.errorCount(), 0u) << reports.lastError();
}

// A long-lived TCP flow holds slot 3: the block is reported once per qualification, and slot 3
// is promoted only after that flow has been retired.
TEST_F(MultipathLoopback, FlowOnSlotThreeHoldsThePromotionUntilItIsRetired) {
  startGateway({.quic = true});
  quic().switches().poolRefused = true;
  quic().switches().wrongToken = true;
  run(quicConfig());
  ASSERT_TRUE(advanceUntil([&] { return allActive(); }, 30s, 50ms)) << reports.lastError();
  for (std::uint16_t i = 0; i < 4; ++i) {
    device->inject(tcp(static_cast<std::uint16_t>(50500 + i), kSyn));
    ASSERT_EQ(collect(1).size(), 1u);
  }
  ASSERT_EQ(uplinkByLane()[3], 1u);
  quic().switches().wrongToken = false;
  ASSERT_TRUE(advanceUntil([&] { return count("quic_blocked_wss3_bindings", false) == 1; }, 40s, 50ms));
  // The qualification lapses 30 s later with slot 3 still held, and the next one reports again.
  ASSERT_TRUE(advanceUntil([&] { return count("quic_qualified", true) == 2; }, 40s, 100ms));
  ticks(10);
  EXPECT_EQ(count("quic_blocked_wss3_bindings", false), 2u) << "one report per qualification";
  EXPECT_EQ(count("auxiliary_retry", true), 0u) << "promoted while a flow was bound to slot 3";

  // The flows close; once retired after their quiet time, slot 3 is promoted.
  for (std::uint16_t i = 0; i < 4; ++i) device->inject(tcp(static_cast<std::uint16_t>(50500 + i), kRst | kAck, 1001));
  ASSERT_EQ(collect(4).size(), 4u);
  // The client retires a binding on the gateway's answer, and may promote at once, within the
  // step that sees the gateway's count: a promotion is a fault only if seen before any
  // retirement (read in this order, a retirement in between can only hide one).
  bool early = false;
  ASSERT_TRUE(advanceUntil(
      [&] {
        const bool promoted = count("auxiliary_retry", true) > 0;
        const auto retired = gateway().counters().retiredBindings.load();
        if (promoted && retired == 0) early = true;
        return retired == 4;
      },
      125s, 200ms));
  EXPECT_FALSE(early) << "promoted before the flow on slot 3 was retired";
  ASSERT_TRUE(advanceUntil([&] { return count("auxiliary_retry", true) == 1; }, 40s, 50ms)) << reports.lastError();
  EXPECT_EQ(gateway().counters().bindingViolations.load(), 0u);
  EXPECT_EQ(reports.errorCount(), 0u) << reports.lastError();
}

// Each resume of the primary qualifies the path anew, but no more than twice within 30 s; the
// qualification of the first primary does not count.
TEST_F(MultipathLoopback, QualificationsAfterResumesAreBudgeted) {
  startGateway({.quic = true});
  quic().switches().echoMismatch = true;
  run(quicConfig());
  ASSERT_TRUE(advanceUntil([&] { return count("quic_probe_failed", true) == 1; }, 20s, 50ms)) << reports.lastError();
  const auto resume = [&](std::uint64_t n) {
    gateway().killLane(0);
    ASSERT_TRUE(eventually([&] { return gateway().counters().resumes.load() == n; })) << reports.lastError();
  };
  for (std::uint64_t n = 1; n <= 2; ++n) {
    resume(n);
    ASSERT_TRUE(advanceUntil([&] { return count("quic_probe_failed", true) == n + 1; }, 5s, 50ms)) << n;
  }
  resume(3);
  ASSERT_TRUE(advanceUntil([&] { return count("quic_probe_budget", false) == 1; }, 5s, 50ms));
  EXPECT_EQ(count("quic_probe_failed", true), 3u);
  // The budget frees up 30 s after the first of the two.
  ASSERT_TRUE(advanceUntil([&] { return count("quic_probe_failed", true) == 4; }, 35s, 100ms));
  // Timed from that one's start, a moment before its failure.
  EXPECT_GE(between(*nth("quic_probe_failed", true, 1), *nth("quic_probe_failed", true, 3)), 28s);
  EXPECT_EQ(count("quic_probe_budget", false), 1u);
  EXPECT_EQ(quic().lastHelloEpoch(), 4);
  EXPECT_EQ(gateway().counters().sessions.load(), 1u);
}

// Qualified and clear, slot 3 becomes the pool of four QUIC streams: new flows prefer its streams,
// each bound to one of them at the gateway too. A pool that ends puts a WebSocket lane in slot 3,
// which carries the pool's flows on, announced there again.
TEST_F(MultipathLoopback, SlotThreeBecomesTheQuicPoolAndFallsBackToWebSocket) {
  startGateway({.quic = true});
  run(quicConfig());
  ASSERT_TRUE(advanceUntil([&] { return nth("auxiliary_ready", true).has_value(); }, 30s, 50ms))
      << reports.lastError() << ", slot 3: " << slotThree().size();
  EXPECT_EQ(slotThree(), (std::vector<std::string>{"quic_qualified/quic", "auxiliary_ready/quic"}));
  ASSERT_EQ(gateway().counters().pools.load(), 1u);
  const auto counts = [&](const std::array<std::atomic<std::uint64_t>, 7>& by) {
    std::array<std::uint64_t, 7> n{};
    for (std::size_t w = 0; w < n.size(); ++w) n[w] = by[w].load();
    return n;
  };
  const auto up = counts(gateway().counters().uplinkByLane);
  for (std::uint16_t i = 0; i < 8; ++i) {
    device->inject(tcp(static_cast<std::uint16_t>(50600 + i), kSyn));
    ASSERT_EQ(collectAdvancing(1).size(), 1u) << "flow " << i << "; last error: " << reports.lastError();
  }
  // Idle lanes: the streams win every tie, two flows each by the rotating start.
  auto moved = counts(gateway().counters().uplinkByLane);
  for (std::size_t w = 0; w < 7; ++w) moved[w] -= up[w];
  EXPECT_EQ(moved, (std::array<std::uint64_t, 7>{0, 0, 0, 2, 2, 2, 2}));
  const auto down = counts(gateway().counters().downlinkByLane);
  EXPECT_EQ(down[4], down[3]) << "downlink left the flow's stream";
  EXPECT_EQ(gateway().counters().bindingNotices.load(), 8u);
  // The gateway serves the pool's lanes on its own threads; each of their reads and writes must
  // reach the QUIC connection on the endpoint's strand, or it races the receive loop in ngtcp2.
  EXPECT_EQ(quic().offStrandFlushes(), 0) << "the pool's lanes touched their QUIC connection off its strand";

  // The pool dies as a path would; slot 3 is a WebSocket lane again at once.
  gateway().killLane(3);
  ASSERT_TRUE(advanceUntil([&] { return nth("auxiliary_ready", false).has_value(); }, 20s, 50ms))
      << reports.lastError();
  device->inject(tcp(50601, kAck, 2000));
  EXPECT_EQ(collect(1).count(50601), 1u) << "a flow of the pool did not go on; " << reports.lastError();
  EXPECT_EQ(gateway().counters().bindingViolations.load(), 0u);
  EXPECT_EQ(reports.errorCount(), 0u) << reports.lastError();
}

// A datagram of the pool lost on its way to the gateway: the client sends its data again once its
// loss timer fires, on the manual clock, so the flow arrives only while the test moves that clock.
TEST_F(MultipathLoopback, PoolFlowArrivesAfterADatagramIsLost) {
  startGateway({.quic = true});
  run(quicConfig());
  ASSERT_TRUE(advanceUntil([&] { return nth("auxiliary_ready", true).has_value(); }, 30s, 50ms))
      << reports.lastError() << ", slot 3: " << slotThree().size();
  quiesce();
  quic().switches().dropReceived = 1;
  device->inject(tcp(50650, kSyn));
  EXPECT_EQ(collectAdvancing(1).count(50650), 1u) << reports.lastError();
  EXPECT_EQ(quic().switches().dropReceived.load(), 0) << "no datagram was lost";
  EXPECT_EQ(reports.errorCount(), 0u) << reports.lastError();
}

// One stream of a fresh pool is reset by the gateway: the whole pool goes, slot 3 is a WebSocket
// lane again, and traffic goes on.
TEST_F(MultipathLoopback, ResetStreamPutsSlotThreeBackOnWebSocket) {
  startGateway({.quic = true});
  quic().switches().streamReset = true;
  run(quicConfig());
  ASSERT_TRUE(advanceUntil([&] { return nth("auxiliary_ready", false).has_value(); }, 40s, 50ms))
      << reports.lastError() << "; slot 3: " << ::testing::PrintToString(slotThree());
  EXPECT_EQ(slotThree(), (std::vector<std::string>{"quic_qualified/quic", "auxiliary_ready/quic", "auxiliary_ready/wss"}));
  for (std::uint16_t i = 0; i < 4; ++i) device->inject(tcp(static_cast<std::uint16_t>(50700 + i), kSyn));
  device->inject(udpFromTunnel(40030, 9000));
  EXPECT_EQ(collect(5).size(), 5u) << reports.lastError();
  EXPECT_EQ(gateway().counters().uplinkByLane[3].load(), 1u) << "slot 3 carries no flow";
  EXPECT_EQ(gateway().counters().bindingViolations.load(), 0u);
  EXPECT_EQ(reports.errorCount(), 0u) << reports.lastError();
}

}  // namespace
}  // namespace kv::tunnel::test
