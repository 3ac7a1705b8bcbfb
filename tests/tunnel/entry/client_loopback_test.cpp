// The tunnel client against the testbed's gateway on loopback: packets both ways through an
// in-memory device, the gateway's Welcome checked key by key, gateway renewal on the manual clock,
// the back-off, parallel lanes and their fallback, heartbeat loss and a stalled device.

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "host/tunnel/dataplane/packets.h"
#include "host/tunnel/entry/run_client.h"
#include "tests/tunnel/entry/tunnel_fixture.h"

namespace kv::tunnel::test {
namespace {

using namespace std::chrono_literals;
using testbed::TunnelFaults;

class TunnelLoopback : public tunnelFixture {
 protected:
  // One lane whose gateway stops reading once the path switch is acknowledged, and more packets
  // on the device than the connection's buffers hold, so that a lane write stays unfinished.
  void stallTheOnlyLane() {
    startGateway({.maxLanes = 1});
    TunnelFaults f;
    f.stallAfterSwitch = true;
    gateway().setFaults(f);
    runUntilForwarding(config());
    for (int i = 0; i < 20000; ++i) device->inject(udpFromTunnel(static_cast<std::uint16_t>(40000 + i % 64), 9000, 1200));
  }

  // Sends `flows` UDP flows through the tunnel and checks every packet comes back reflected.
  void roundTrip(int flows) {
    for (int i = 0; i < flows; ++i) device->inject(udpFromTunnel(static_cast<std::uint16_t>(40000 + i), 9000));
    std::set<std::uint16_t> seen;
    for (int i = 0; i < flows; ++i) {
      auto p = device->written();
      ASSERT_TRUE(p) << "packet " << i << " did not come back; last error: " << reports.lastError();
      auto a = ipPacket(*p);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->destination.toString(), kTunnelIPv4);
      EXPECT_EQ(a->source.toString(), "198.51.100.7");
      seen.insert(static_cast<std::uint16_t>((*p)[22] << 8 | (*p)[23]));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(flows));
  }

  void runUntilForwarding(ClientConfig cfg) {
    run(std::move(cfg));
    ASSERT_TRUE(stepUntil([&] { return reports.forwarding(); }, 20s)) << "last error: " << reports.lastError();
  }

  // The first session error, or RunClient's own result when it ended without retrying.
  std::string firstFailure() {
    std::string failure;
    stepUntil(
        [&] {
          std::lock_guard lock(reports.mu);
          if (!reports.errors.empty()) {
            failure = reports.errors.front();
            return true;
          }
          if (auto r = finished(0ms)) {
            failure = "final: " + *r;
            return true;
          }
          return false;
        },
        120s);
    return failure;
  }
};

TEST_F(TunnelLoopback, PacketsCrossOneLaneBothWays) {
  startGateway({.maxLanes = 1});
  runUntilForwarding(config());
  roundTrip(20);
  EXPECT_EQ(gateway().counters().sessions.load(), 1u);
  EXPECT_EQ(gateway().counters().lanes.load(), 0u);
  ASSERT_TRUE(stepUntil([&] { return reports.down.load() > 0 && reports.up.load() > 0; }, 5s));
  auto record = reports.lastRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Channels, 1);
  EXPECT_TRUE(record->Valid());
  std::lock_guard lock(reports.mu);
  ASSERT_FALSE(reports.startup.empty());
  EXPECT_EQ(reports.startup.front().Phase, "primary_handshake");
  EXPECT_EQ(reports.startup.front().State, "begin");
}

// Once the gateway has confirmed the path, packets the device gives while the owner commits the
// adapter wait in the packet queue for forwarding instead of being dropped.
TEST_F(TunnelLoopback, PacketsReadWhileTheAdapterIsCommittedWaitForForwarding) {
  startGateway({.maxLanes = 1});
  ClientConfig cfg = config();
  auto committing = std::make_shared<std::atomic<bool>>(false);
  auto committed = std::make_shared<Event>();
  cfg.OnReadyContext = [committing, committed](const Context& ctx) -> boost::asio::awaitable<Err> {
    committing->store(true);
    co_return co_await committed->wait(ctx);
  };
  run(std::move(cfg));
  ASSERT_TRUE(stepUntil([&] { return committing->load(); }, 20s)) << reports.lastError();
  for (std::uint16_t i = 0; i < 5; ++i) device->inject(udpFromTunnel(static_cast<std::uint16_t>(40100 + i), 9000));
  ASSERT_TRUE(eventually([&] { return device->unread() == 0; })) << "the tunnel stopped reading the device";
  committed->set();
  std::set<std::uint16_t> back;
  for (int i = 0; i < 5; ++i) {
    auto p = device->written(5s);
    if (!p) break;
    back.insert(static_cast<std::uint16_t>((*p)[22] << 8 | (*p)[23]));
  }
  EXPECT_EQ(back, (std::set<std::uint16_t>{40100, 40101, 40102, 40103, 40104})) << reports.lastError();
}

TEST_F(TunnelLoopback, ThreeLanesCarryFlowsByTheirHash) {
  runUntilForwarding(config());
  EXPECT_EQ(gateway().counters().lanes.load(), 2u);
  EXPECT_EQ(gateway().counters().commits.load(), 1u);
  // Every reflected packet passes the client's check that it came on its flow's lane.
  roundTrip(60);
  int uplinkLanes = 0;
  int downlinkLanes = 0;
  for (int i = 0; i < 3; ++i) {
    uplinkLanes += gateway().counters().uplinkByLane[static_cast<std::size_t>(i)].load() > 0;
    downlinkLanes += gateway().counters().downlinkByLane[static_cast<std::size_t>(i)].load() > 0;
  }
  EXPECT_EQ(uplinkLanes, 3);
  EXPECT_EQ(downlinkLanes, 3);
  auto record = reports.lastRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Channels, 3);
  EXPECT_TRUE(record->Valid());
  EXPECT_EQ(reports.errorCount(), 0u);
}

TEST_F(TunnelLoopback, DownlinkOnAnotherLaneEndsTheSession) {
  TunnelFaults f;
  f.misplaceDownlink = true;
  gateway().setFaults(f);
  runUntilForwarding(config());
  device->inject(udpFromTunnel(40000, 9000));
  EXPECT_EQ(firstFailure(), "downlink lane mismatch");
}

// Each check of the Welcome, in its order, with the error it gives.
TEST_F(TunnelLoopback, EveryWelcomeMismatchGivesItsOwnError) {
  struct Case {
    const char* why;
    std::function<void(TunnelFaults&)> fault;
    bool lease = false;
    bool ipv6 = false;
    const char* want;  // "" : the session forwards
  };
  const Case cases[] = {
      {"echo missing", [](TunnelFaults& f) { f.omitLeaseEcho = true; }, true, false,
       "connection lease welcome mismatch"},
      {"echo of another generation", [](TunnelFaults& f) { f.leaseEchoMismatch = true; }, true, false,
       "connection lease welcome mismatch"},
      {"renewal for another session", [](TunnelFaults& f) { f.renewalForeignSession = true; }, true, false,
       "final: invalid gateway renewal evidence"},
      {"rekey scheme", [](TunnelFaults& f) { f.rekey = "epoch-hkdf-sha512-v1"; }, false, false,
       "rekey capability mismatch"},
      {"rekey records", [](TunnelFaults& f) { f.rekeyRecords = 65536; }, false, false, "rekey capability mismatch"},
      {"v2 with rekey", [](TunnelFaults& f) { f.v2Only = true, f.rekeyRecords = 1048576; }, false, false,
       "unnegotiated rekey capability"},
      {"v2 without rekey", [](TunnelFaults& f) { f.v2Only = true; }, false, false, ""},
      {"version", [](TunnelFaults& f) { f.version = 3; }, false, false, "unexpected server configuration"},
      {"mtu", [](TunnelFaults& f) { f.mtu = 1500; }, false, false, "unexpected server configuration"},
      {"ipv4", [](TunnelFaults& f) { f.ipv4 = "10.77.0.3"; }, false, false, "unexpected server configuration"},
      {"ipv4 not canonical", [](TunnelFaults& f) { f.ipv4 = "10.77.0.02"; }, false, false,
       "unexpected server configuration"},
      {"lifetime 600", [](TunnelFaults& f) { f.lifetime = 600; }, false, false, "unexpected server configuration"},
      {"lifetime 0", [](TunnelFaults& f) { f.lifetime = 0; }, false, false, ""},
      {"ipv6 checked", [](TunnelFaults& f) { f.ipv6 = "fd77:7674::9"; }, false, true,
       "unexpected server configuration"},
      {"ipv6 ignored", [](TunnelFaults& f) { f.ipv6 = "fd77:7674::9"; }, false, false, ""},
      {"session", [](TunnelFaults& f) { f.session = std::string(32, 'z'); }, false, false, "invalid session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TunnelFaults f;
    c.fault(f);
    gateway().setFaults(f);
    ClientConfig cfg = config();
    if (c.lease) cfg.ConnectionLease = grantLease();
    cfg.EnableIPv6 = c.ipv6;
    run(cfg);
    if (*c.want == 0) {
      EXPECT_TRUE(stepUntil([&] { return reports.forwarding(); }, 20s)) << reports.lastError();
    } else {
      EXPECT_EQ(firstFailure(), c.want);
    }
    stopClient();
    reports.errors.clear();
    reports.modes.clear();
    device = std::make_shared<memoryDevice>();
  }
}

TEST_F(TunnelLoopback, RenewalRunsCycleAfterCycle) {
  // No switch acknowledgement: the session stays before forwarding, where only renewal runs.
  // One lane: before forwarding nothing but the primary hears the gateway, and an idle parallel lane
  // would end the session at its read deadline.
  startGateway({.maxLanes = 1});
  TunnelFaults f;
  f.noSwitchAck = true;
  gateway().setFaults(f);
  ClientConfig cfg = config();
  cfg.ConnectionLease = grantLease();
  auto managed = cfg.GatewayManaged;
  run(cfg);
  auto& c = gateway().counters();
  ASSERT_TRUE(stepUntil([&] { return c.renewalAcks.load() >= 4; }, 150s)) << reports.lastError();
  EXPECT_TRUE(managed->load());
  // Each renewal was answered at its first send: none had to be sent again.
  EXPECT_EQ(c.renewals.load(), c.renewalAcks.load());
  EXPECT_EQ(reports.errorCount(), 0u) << reports.lastError();
  EXPECT_FALSE(finished(0ms));
  // The query told the gateway what the session offers to speak, keys in order.
  auto q = gateway().queries();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0], "connection_attempt=" + cfg.ConnectionLease->Attempt +
                      "&connection_protocol=connection-lease-v1&gateway_renewal=gateway-renewal-v1");
}

TEST_F(TunnelLoopback, EveryRenewalFailureEndsTheRunWithItsIdentity) {
  struct Case {
    const char* why;
    std::function<void(TunnelFaults&)> fault;
    bool lease;
    const char* want;
  };
  startGateway({.maxLanes = 1});
  const Case cases[] = {
      {"no acknowledgement", [](TunnelFaults& f) { f.renewalNoAck = true; }, true, "gateway authorization expired"},
      {"out of scope", [](TunnelFaults& f) { f.renewalAckOutOfScope = true; }, true,
       "invalid gateway renewal evidence"},
      {"too late", [](TunnelFaults& f) { f.renewalAckTinyWindow = true; }, true, "gateway authorization expired"},
      {"never offered", [](TunnelFaults& f) { f.renewalAckUnoffered = true; }, false,
       "invalid gateway renewal evidence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TunnelFaults f;
    f.noSwitchAck = true;
    c.fault(f);
    gateway().setFaults(f);
    ClientConfig cfg = config();
    if (c.lease) cfg.ConnectionLease = grantLease();
    run(cfg);
    std::optional<std::string> result;
    EXPECT_TRUE(stepUntil([&] { return (result = finished(0ms)).has_value(); }, 90s));
    EXPECT_EQ(result.value_or("still running"), c.want);
    EXPECT_EQ(reports.errorCount(), 0u) << "a renewal failure is not retried: " << reports.lastError();
    EXPECT_TRUE(device->closed());
    device = std::make_shared<memoryDevice>();
  }
}

TEST_F(TunnelLoopback, RenewalOfferAlreadyOverEndsTheRun) {
  TunnelFaults f;
  f.renewalTinyWindow = true;
  f.holdWelcome = std::make_shared<Event>();
  gateway().setFaults(f);
  ClientConfig cfg = config();
  cfg.ConnectionLease = grantLease();
  run(cfg);
  // The client reads the Welcome once the only timer it waits for is the frame read deadline.
  ASSERT_TRUE(eventually([&] {
    MonoTime next{};
    return clock.nextDue(next) && next == clock.now() + std::chrono::seconds(35);
  }));
  clock.advance(10ms);
  f.holdWelcome->set();
  auto result = finished();
  EXPECT_EQ(result.value_or("still running"), "gateway authorization expired");
}

TEST_F(TunnelLoopback, FailedSessionsBackOff) {
  TunnelFaults f;
  f.version = 3;
  gateway().setFaults(f);
  run(config());
  const Duration expected[] = {1s, 2s, 4s, 8s, 15s, 15s};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(eventually([&] { return reports.errorCount() == i + 1; })) << reports.lastError();
    // The run loop sleeps for its delay and nothing else: the next timer is the back-off's.
    MonoTime next{};
    ASSERT_TRUE(eventually([&] { return clock.nextDue(next) && next > clock.now(); }));
    EXPECT_EQ(next - clock.now(), expected[i]);
    if (i + 1 == std::size(expected)) {
      // The next session hangs before its Welcome until the frame stream's 35 s read limit: a
      // session that ran longer than 30 s is followed by the shortest delay again.
      f.silentBeforeWelcome = true;
      gateway().setFaults(f);
    }
    clock.advance(next - clock.now());
  }
  MonoTime readDeadline{};
  ASSERT_TRUE(eventually([&] {
    return clock.nextDue(readDeadline) && readDeadline == clock.now() + std::chrono::seconds(35);
  }));
  clock.advance(35s);
  ASSERT_TRUE(eventually([&] { return reports.errorCount() == std::size(expected) + 1; }));
  EXPECT_EQ(reports.lastError(), "i/o timeout");
  MonoTime next{};
  ASSERT_TRUE(eventually([&] { return clock.nextDue(next) && next > clock.now(); }));
  EXPECT_EQ(next - clock.now(), Duration(1s));
}

TEST_F(TunnelLoopback, LaneThatFailsToOpenLeavesThePrimaryAlone) {
  struct Case {
    const char* why;
    std::function<void(TunnelFaults&)> fault;
  };
  const Case cases[] = {
      {"upgrade refused", [](TunnelFaults& f) { f.laneRefuseUpgrade = true; }},
      {"binding of another lane count", [](TunnelFaults& f) { f.laneBadBinding = true; }},
      {"the primary's session id", [](TunnelFaults& f) { f.lanePrimarySession = true; }},
      {"two lanes, one session id", [](TunnelFaults& f) { f.laneSameSession = true; }},
      {"never ready", [](TunnelFaults& f) { f.laneNoReady = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TunnelFaults f;
    c.fault(f);
    gateway().setFaults(f);
    std::mutex mu;
    std::map<std::string, std::int64_t> timings;
    ClientConfig cfg = config();
    cfg.OnProgress = [&](const SessionProgress& p) {
      std::lock_guard lock(mu);
      timings = p.Timings;
    };
    runUntilForwarding(cfg);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(timings["parallel_fallback"], 1);
    }
    auto record = reports.lastRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Channels, 1);
    roundTrip(8);
    stopClient();
    reports.modes.clear();
    reports.records.clear();
    device = std::make_shared<memoryDevice>();
  }
}

// A lane write that does not complete within its limit ends the session with the write's own
// time-out, not with the error its reader meets once the time-out has closed the connection.
TEST_F(TunnelLoopback, LaneWriteThatTimesOutEndsTheSessionWithItsTimeout) {
  stallTheOnlyLane();
  EXPECT_EQ(firstFailure(), "i/o timeout");
}

// A lane that takes nothing more: the dispatcher stops taking packets from the device once the
// lane holds its backlog (64, and at most one dispatch batch more), so what is read after that
// waits on the device side instead of standing in the tunnel in front of later packets.
TEST_F(TunnelLoopback, AStalledLaneHoldsNoMoreThanItsBacklog) {
  stallTheOnlyLane();
  EXPECT_EQ(firstFailure(), "i/o timeout");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(reports.mu);
    return !reports.records.empty();
  }));
  std::int64_t peak = 0;
  {
    std::lock_guard lock(reports.mu);
    for (const auto& r : reports.records) peak = std::max(peak, r.AdmissionPeak);
  }
  EXPECT_GT(peak, 0);
  EXPECT_LE(peak, 64 + 32);
  EXPECT_GT(device->unread(), 10000u) << "the rest stayed on the device";
}

// With more lanes than one, a lane that holds its backlog takes no more packets and the others go
// on: the gateway stops reading the primary, whose writes then stay unfinished, and still the
// whole device is read and the other lanes' flows cross (the stalled lane's packets beyond its
// backlog are dropped), instead of every packet waiting behind the first one for the stalled lane.
// The packets come in rounds of one per flow, each round once lanes 1 and 2 have carried a quarter
// of all so far, as a device fed at the pace its tunnel carries: the stalled lane's share passes its
// backlog within a few rounds and what all the lanes may hold together (992) well before the end,
// and a dispatcher that waited for it would stop every lane there.
TEST_F(TunnelLoopback, AStalledLaneDoesNotHoldUpTheOthers) {
  TunnelFaults f;
  f.stallAfterSwitch = true;
  gateway().setFaults(f);
  runUntilForwarding(config());
  auto& counters = gateway().counters();
  const std::uint64_t before = counters.uplinkByLane[1].load() + counters.uplinkByLane[2].load();
  auto carried = [&] { return counters.uplinkByLane[1].load() + counters.uplinkByLane[2].load() - before; };
  constexpr int kFlows = 64, kRounds = 120;  // the stalled lane's third of the flows: ~2,500 packets
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kFlows; ++i) device->inject(udpFromTunnel(static_cast<std::uint16_t>(40000 + i), 9000, 1200));
    // Of 64 flows over three lanes, the two lanes still read carry far more than a quarter.
    const std::uint64_t due = static_cast<std::uint64_t>((round + 1) * kFlows / 4);
    ASSERT_TRUE(eventually([&] { return carried() >= due; }, 30s))
        << "round " << round << ": lanes 1 and 2 carried " << carried() << " of " << (round + 1) * kFlows;
  }
  EXPECT_TRUE(eventually([&] { return device->unread() == 0; }, 30s)) << "the tunnel stopped reading the device";
  EXPECT_EQ(reports.errorCount(), 0u) << reports.lastError();
  // The stalled lane's drops reach the traffic reports.
  EXPECT_TRUE(eventually([&] { return reports.dropped.load() > 0; }, 30s)) << "no drop was reported";
  EXPECT_LE(reports.dropped.load(), static_cast<std::uint64_t>(kFlows * kRounds) - carried());
}

TEST_F(TunnelLoopback, LostHeartbeatsEndTheSession) {
  TunnelFaults f;
  f.noHeartbeatEcho = true;
  gateway().setFaults(f);
  runUntilForwarding(config());
  EXPECT_EQ(firstFailure(), "primary heartbeat timeout");
}

TEST_F(TunnelLoopback, StalledDeviceWriteIsDetected) {
  runUntilForwarding(config());
  device->stallWrites(true);
  device->inject(udpFromTunnel(40000, 9000));
  ASSERT_TRUE(eventually([&] { return device->stalledWriters() == 1; }));
  const MonoTime stalled = clock.now();
  EXPECT_EQ(firstFailure(), "client packet delivery stalled");
  EXPECT_GE(clock.now() - stalled, Duration(5s));
  device->stallWrites(false);
}

TEST_F(TunnelLoopback, SilentGatewayRunsOutOfTheWelcomeBudget) {
  TunnelFaults f;
  f.silentBeforeWelcome = true;
  gateway().setFaults(f);
  ClientConfig cfg = config();
  std::atomic<bool> welcomePhase{false};
  cfg.OnProgress = [&](const SessionProgress& p) {
    if (p.Stage == "gateway_welcome") welcomePhase = true;
  };
  run(cfg);
  ASSERT_TRUE(eventually([&] { return welcomePhase.load(); }));
  // The phase's budget and its read limit are all the session waits for now.
  MonoTime next{};
  ASSERT_TRUE(eventually([&] { return clock.pendingTimers() == 3 && clock.nextDue(next); }));
  EXPECT_EQ(next - clock.now(), Duration(8s));
  clock.advance(8s - 1ms);
  EXPECT_FALSE(eventually([&] { return reports.errorCount() > 0; }, 50ms));
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return reports.errorCount() > 0; }));
  EXPECT_EQ(reports.lastError(), "context deadline exceeded");
}

TEST_F(TunnelLoopback, DeviceReadErrorEndsTheRun) {
  runUntilForwarding(config());
  device->failReads(Err::make("adapter gone"));
  EXPECT_EQ(finished().value_or("still running"), "TUN device error: adapter gone");
  EXPECT_EQ(reports.errorCount(), 0u);
}

TEST_F(TunnelLoopback, BadConfigurationIsRefusedBeforeAnyDial) {
  struct Case {
    const char* why;
    std::function<void(ClientConfig&)> change;
    const char* want;
  };
  const Case cases[] = {
      {"ws scheme", [](ClientConfig& c) { c.URL = "ws://localhost:1/v1/tunnel"; },
       "a wss URL without userinfo is required"},
      {"user information", [](ClientConfig& c) { c.URL = "wss://user:pw@localhost:1/v1/tunnel"; },
       "a wss URL without userinfo is required"},
      {"no host", [](ClientConfig& c) { c.URL = "wss:///v1/tunnel"; }, "a wss URL without userinfo is required"},
      {"IPv6 tunnel address", [](ClientConfig& c) { c.ExpectedIP = *IpAddr::parse("fd77:7674::2"); },
       "inner TLS identity and expected IPv4 required"},
      {"mapped IPv4 address", [](ClientConfig& c) { c.ExpectedIP = *IpAddr::parse("::ffff:10.77.0.2"); },
       "inner TLS identity and expected IPv4 required"},
      {"no server name", [](ClientConfig& c) { c.InnerTLS->serverName.clear(); },
       "inner TLS identity and expected IPv4 required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ClientConfig cfg = config();
    c.change(cfg);
    run(cfg);
    EXPECT_EQ(finished().value_or("still running"), c.want);
    EXPECT_TRUE(device->closed());
    device = std::make_shared<memoryDevice>();
  }
  EXPECT_TRUE(gateway().queries().empty());
}

}  // namespace
}  // namespace kv::tunnel::test
