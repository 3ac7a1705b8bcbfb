// The multipath session's retirement pass on the manual clock: which bindings it offers to the
// gateway, when, on which lane, and what the gateway's reply retires.

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "host/tunnel/multipath/multipath_session.h"
#include "tests/tunnel/dataplane/flow_packets.h"

namespace kv::tunnel::test {
namespace {

using namespace std::chrono_literals;

class MultipathRetire : public ::testing::Test {
 protected:
  MultipathRetire() {
    ClientConfig cfg;
    cfg.clock = &clock;
    cfg.ExpectedIP = *IpAddr::parse("10.77.0.2");
    client = std::make_shared<modernClient>(Context(), cfg, clientLane{}, parallelOffer{}, primaryResumeOffer{},
                                            std::nullopt, io.get_executor());
  }

  // A binding on `lane` for the device's connection from `port`, one packet through it.
  recyclableServerEntry* bind(std::uint16_t port, int lane, std::uint8_t flags = kSyn) {
    flowPacket p;
    p.sport = port;
    p.flags = flags;
    const auto packet = build(p);
    auto key = tcpWSSFlowKey(packet, true);
    recyclableServerEntry* b = nullptr;
    {
      auto t = client->flows.lock();
      b = *t.bind(*key, lane, 0);
    }
    send(port, flags, 1000);
    return b;
  }

  void send(std::uint16_t port, std::uint8_t flags, std::uint32_t seq) {
    flowPacket p;
    p.sport = port;
    p.flags = flags;
    p.seq = seq;
    auto got = client->flows.capture(build(p), true);
    ASSERT_TRUE(got.ok && got.entry);
    got.entry->releaseRef();
  }

  // The retire request the last pass queued on writer lane `lane`, if any.
  std::optional<std::vector<std::uint8_t>> request(int lane) {
    auto r = client->controls[static_cast<std::size_t>(lane)]->tryReceive();
    if (!r) return std::nullopt;
    return r->body;
  }

  boost::asio::io_context io;
  ManualClock clock;
  std::shared_ptr<modernClient> client;
};

TEST_F(MultipathRetire, SilentFlowIsOfferedOnceANatWouldHaveForgottenIt) {
  recyclableServerEntry* silent = bind(50000, 1);
  recyclableServerEntry* talking = bind(50001, 2);
  // The pass runs once a second; the talking flow sends a packet every hour.
  for (auto moved = 0s; moved < kRetireAbandoned - 1s; moved += 1s) {
    if (moved % 1h == 0s) send(50001, kAck, 1001);
    client->retireClosed();
    ASSERT_FALSE(request(1)) << "offered after " << moved.count() << " s";
    clock.advance(1s);
  }
  clock.advance(2s);
  client->retireClosed();
  auto offered = request(1);
  ASSERT_TRUE(offered);
  EXPECT_EQ(*offered, retireRequest(std::vector<retireEntry>{{silent->slot, silent->generation}}));
  EXPECT_FALSE(request(2));
  EXPECT_TRUE(silent->frozen);
  EXPECT_FALSE(talking->frozen);

  // The gateway's reply on lane 1 retires it; the same reply on another lane would not have.
  const auto reply = *offered;
  client->retired(reply, 2);
  EXPECT_FALSE(silent->retired);
  client->retired(reply, 1);
  EXPECT_TRUE(silent->retired);
}

TEST_F(MultipathRetire, ClosedFlowIsOfferedAfterItsQuietTime) {
  recyclableServerEntry* b = bind(50010, 3);
  send(50010, kRst | kAck, 1001);
  clock.advance(kRetireIdle - 1s);
  client->retireClosed();
  EXPECT_FALSE(request(3));
  clock.advance(1s);
  client->retireClosed();
  auto offered = request(3);
  ASSERT_TRUE(offered);
  EXPECT_EQ(*offered, retireRequest(std::vector<retireEntry>{{b->slot, b->generation}}));
  // Unanswered, it is offered again by the next pass.
  client->retireClosed();
  EXPECT_TRUE(request(3));
}

}  // namespace
}  // namespace kv::tunnel::test
