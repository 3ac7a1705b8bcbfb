// The multipath session's primary handoff against the testbed's gateway on loopback: the primary
// connection dies mid-transfer and the session goes on over a resumed one with the same record
// state, which the gateway's record receiver checks; a gateway that cannot resume ends the run.

#include <gtest/gtest.h>

#include "host/tunnel/dataplane/packets.h"
#include "testbed/service_config.h"
#include "tests/tunnel/entry/tunnel_fixture.h"

namespace kv::tunnel::test {
namespace {

using namespace std::chrono_literals;
using testbed::TunnelFaults;

class PrimaryResumeLoopback : public tunnelFixture {
 protected:
  void SetUp() override {
    tunnelFixture::SetUp();
    auto service = testbed::builtinServiceConfig();
    ASSERT_TRUE(service);
    label_ = service->labels.primaryResumeMac;
    testbed::TunnelOptions options;
    options.maxLanes = 4;
    options.resumeLabel = label_;
    startGateway(options);
  }

  ClientConfig modernConfig() {
    ClientConfig c = config();
    c.ModernSession = true;
    c.PrimaryResumeLabel = label_;
    return c;
  }

  void startForwarding() {
    run(modernConfig());
    ASSERT_TRUE(stepUntil([&] { return reports.forwarding(); }, 20s)) << "last error: " << reports.lastError();
  }

  // UDP rides the primary: `n` packets go out and come back reflected.
  void roundTrip(int n, std::uint16_t port) {
    for (int i = 0; i < n; ++i) device->inject(udpFromTunnel(static_cast<std::uint16_t>(port + i), 9000));
    for (int i = 0; i < n; ++i) {
      std::optional<memoryDevice::Packet> p;
      ASSERT_TRUE(stepUntil([&] { return (p = device->written(0ms)).has_value(); }, 30s))
          << "packet " << i << " did not come back; last error: " << reports.lastError();
      auto a = ipPacket(*p);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->destination.toString(), kTunnelIPv4);
    }
  }

  std::string label_;
};

TEST_F(PrimaryResumeLoopback, LostPrimaryResumesOnTheSameRecordState) {
  startForwarding();
  roundTrip(10, 41000);
  const auto before = gateway().counters().uplink.load();

  // Packets in flight while the connection dies wait for the resumed primary.
  for (int i = 0; i < 5; ++i) device->inject(udpFromTunnel(static_cast<std::uint16_t>(42000 + i), 9000));
  // The manual clock stands still meanwhile: the handoff needs no timer, only real work.
  gateway().killLane(0);
  ASSERT_TRUE(eventually([&] { return gateway().counters().resumes.load() == 1; }))
      << "last error: " << reports.lastError();
  roundTrip(10, 43000);

  // Every record after the resume opened at the gateway: none reused a sequence of the old
  // connection, and the session was never started again. (Packets the host wrote into the dying
  // connection are lost with it.)
  EXPECT_GE(gateway().counters().uplink.load(), before + 10);
  EXPECT_EQ(gateway().counters().refused.load(), 0u);
  EXPECT_EQ(gateway().counters().sessions.load(), 1u);
  EXPECT_EQ(reports.errorCount(), 0u) << reports.lastError();
  EXPECT_FALSE(finished(0ms));
  {
    std::lock_guard lock(reports.mu);
    ASSERT_GE(reports.modes.size(), 3u);
    EXPECT_EQ(reports.modes[reports.modes.size() - 2], path::Mode::None);
    EXPECT_EQ(reports.modes.back(), path::Mode::Wss);
  }
  stopClient();
}

TEST_F(PrimaryResumeLoopback, UnavailableResumeIsFinal) {
  startForwarding();
  TunnelFaults f;
  f.resumeUnavailable = true;
  gateway().setFaults(f);
  gateway().killLane(0);
  auto result = finished(10s);
  ASSERT_TRUE(result) << reports.lastError();
  EXPECT_EQ(*result, "primary resume unavailable");
  EXPECT_EQ(gateway().counters().sessions.load(), 1u);
  EXPECT_EQ(gateway().counters().resumes.load(), 0u);
}

TEST_F(PrimaryResumeLoopback, WrongAnswerIsRetriedUntilTheWindowEnds) {
  startForwarding();
  TunnelFaults f;
  f.resumeBadAnswer = true;
  gateway().setFaults(f);
  gateway().killLane(0);
  ASSERT_TRUE(stepUntil([&] { return reports.errorCount() > 0; }, 40s));
  // The last attempt's error ends the session, or, when the window ends between attempts or while
  // one is still dialling or committing, the window's own end does (as the deadline, or as the
  // cancellation of the attempt it cut short).
  const std::string last = reports.lastError();
  EXPECT_TRUE(last == "primary resume rejected" || last == "context deadline exceeded" ||
              last == "context canceled" || last == "primary heartbeat timeout")
      << last;
  EXPECT_EQ(gateway().counters().resumes.load(), 0u);
  // Not final: the run starts a new session.
  gateway().setFaults({});
  EXPECT_TRUE(stepUntil([&] { return gateway().counters().sessions.load() == 2; }, 40s));
  stopClient();
}

}  // namespace
}  // namespace kv::tunnel::test
