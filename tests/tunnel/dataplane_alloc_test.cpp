// Steady traffic through the downstream queues, the lane admission and the downlink allocates
// nothing: global operator new is replaced here and counts what the measuring thread allocates
// while a window is open.

#include <optional>

#include <gtest/gtest.h>

#include "host/tunnel/downlink.h"
#include "host/tunnel/downstream_queue.h"
#include "host/tunnel/lane_admission.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/test_loop.h"
#include "tests/tunnel/downstream_queue_packets.h"

namespace kv::tunnel {
namespace {

using namespace kv::tunnel::packets;

using kv::test::allocationsDuring;

struct Traffic {
  std::vector<std::vector<std::uint8_t>> packets = mixedTraffic(64);
  std::span<const std::uint8_t> operator[](std::size_t i) const { return packets[i % packets.size()]; }
};

TEST(DataplaneAllocations, CountingWorks) {
  EXPECT_GE(allocationsDuring([] { delete new int(1); }), 1u);
}

TEST(DataplaneAllocations, DownstreamQueueSteadyState) {
  Traffic t;
  packetPool pool(kRecordBufferSize);
  downstreamQueue q(992);
  q.setAckPriority(true);
  std::array<outbound, kBatchPackets> room;
  std::size_t next = 0;
  auto round = [&] {
    for (int i = 0; i < 24; ++i) {
      outbound p = queued(pool, t[next++]);
      q.push(p);
    }
    outbound one;
    for (int i = 0; i < 8 && q.pop(one); ++i) one.release();
    std::size_t n = q.popClientBatch(room);
    for (std::size_t i = 0; i < n; ++i) room[i].release();
  };
  for (int i = 0; i < 20; ++i) round();  // fills the pool's idle buffers
  EXPECT_EQ(allocationsDuring([&] {
              for (int i = 0; i < 2000; ++i) round();
            }),
            0u);
}

TEST(DataplaneAllocations, LaneAdmissionSteadyStateWithDeferralAndPromotion) {
  Traffic t;
  auto a = newFairClientLaneAdmission(3, kAdmissionTotalCredit, kAdmissionReserve, kAdmissionLookahead);
  std::array<outbound, kBatchPackets> room;
  std::size_t next = 0;
  // Keeps the admission at its limit, so every release promotes a deferred packet. The packets
  // have no buffer: with nearly a thousand in flight the readers' pools (which keep 32 idle) would
  // allocate by design, and that is not what is measured here.
  auto offerUntilFull = [&] {
    for (;;) {
      outbound p;
      p.payload = {const_cast<std::uint8_t*>(t[next].data()), t[next].size()};
      int lane = static_cast<int>(next % 3 == 0 ? 1 : 0);
      if (a->tryEnqueue(lane, p) == clientLaneAdmission::admitResult::full) return;
      ++next;
    }
  };
  auto writeBatches = [&] {
    for (int lane = 0; lane < 2; ++lane) {
      std::size_t n = a->queue(lane).popClientBatch(std::span<outbound>(room).first(12));
      a->release(std::span<outbound>(room).first(n));
    }
  };
  for (int i = 0; i < 100; ++i) {  // ramps up to the limit
    offerUntilFull();
    writeBatches();
  }
  ASSERT_GT(a->used(), 900);
  EXPECT_EQ(allocationsDuring([&] {
              for (int i = 0; i < 2000; ++i) {
                writeBatches();
                offerUntilFull();
              }
            }),
            0u);
  EXPECT_EQ(a->violations(), 0u);
  a->drain();
}

TEST(DataplaneAllocations, DownlinkSteadyState) {
  Traffic t;
  ManualClock clock;
  packetPool pool(kRecordBufferSize);
  auto d = newClientDownlink(7, kMultipathDownlinkCapacity, kDownlinkMinimum, clock);
  std::size_t next = 0;
  auto round = [&] {
    for (int i = 0; i < 21; ++i) {
      outbound p = queued(pool, t[next]);
      d->tryEnqueue(static_cast<int>(next++ % 7), p);
    }
    packetPayload out;
    for (int i = 0; i < 21 && d->tryTake(out); ++i) {
      d->beginWrite();
      d->endWrite();
      out.release();
    }
    (void)d->stalled(clock.now());
    (void)d->locallyBlocked();
  };
  for (int i = 0; i < 20; ++i) round();
  EXPECT_EQ(allocationsDuring([&] {
              for (int i = 0; i < 2000; ++i) round();
            }),
            0u);
  d->drain();
}

// The awaitable operations, when they need not wait, cost no allocation either: their coroutine
// frames come from Asio's per-thread recycling.
TEST(DataplaneAllocations, AwaitablePathsWithoutWaiting) {
  kv::test::TestLoop loop;
  Traffic t;
  packetPool pool(kRecordBufferSize);
  auto a = newFairClientLaneAdmission(2, kAdmissionTotalCredit, kAdmissionReserve, kAdmissionLookahead);
  auto d = newClientDownlink(2, classicDownlinkCapacity(2), kDownlinkMinimum, loop.clock);
  WithCancel session = withCancel(Context());
  auto counted = std::make_shared<std::size_t>(0);
  auto finished = loop.start([&, counted]() -> boost::asio::awaitable<void> {
    Context ctx = session.ctx;
    std::optional<kv::test::AllocationWindow> window;
    for (int i = 0; i < 3000; ++i) {
      if (i == 1000) window.emplace();
      outbound up = queued(pool, t[static_cast<std::size_t>(i)]);
      Err e = co_await a->enqueue(ctx, i % 2, up);
      if (e) break;
      outbound written;
      if (a->queue(i % 2).pop(written)) a->release(written);

      outbound down = queued(pool, t[static_cast<std::size_t>(i) + 7]);
      e = co_await d->enqueue(ctx, i % 2, down);
      if (e) break;
      Result<packetPayload> got = co_await d->take(ctx);
      if (!got) break;
    }
    if (window) {
      window->stop();
      *counted = window->count();
    }
  });
  ASSERT_TRUE(*finished);
  EXPECT_EQ(*counted, 0u);
  a->drain();
  d->drain();
}

}  // namespace
}  // namespace kv::tunnel
