// Steady traffic through the downstream queues, the lane admission and the downlink allocates
// nothing, whether or not a task has to wait: a waiting task parks in its own frame, a refused one
// parks again, and the downlink's wait limits share one clock timer that is set about once per
// limit. What does allocate: a pool's get when none of its idle buffers is left (one block per
// buffer), and the release that finds kIdleBuffersKept idle already frees its buffer. Global operator new is
// replaced here and counts what the measuring thread allocates while a window is open; the tasks
// run on that thread's io_context.

#include <optional>

#include <gtest/gtest.h>

#include "host/tunnel/dataplane/downlink.h"
#include "host/tunnel/dataplane/downstream_queue.h"
#include "host/tunnel/dataplane/lane_admission.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/test_loop.h"
#include "tests/tunnel/dataplane/downstream_queue_packets.h"

namespace kv::tunnel {
namespace {

using namespace kv::tunnel::packets;

using kv::test::allocationsDuring;

struct Traffic {
  std::vector<std::vector<std::uint8_t>> packets = mixedTraffic(64);
  std::span<const std::uint8_t> operator[](std::size_t i) const { return packets[i % packets.size()]; }
};

TEST(DataplaneAllocations, CountingWorks) {
  // Through a volatile pointer: the compiler may drop an allocation whose pointer nothing reads.
  EXPECT_GE(allocationsDuring([] {
              int* volatile p = new int(1);
              delete p;
            }),
            1u);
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
  // have no buffer: with nearly a thousand in flight the readers' pools (which keep 1088 idle) would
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

// Lane readers parked on a full downlink, on 1, 3 and 7 lanes: each take wakes one reader of
// every lane; the one with room is admitted and waits again with its next packet, the others are
// refused and park again.
TEST(DataplaneAllocations, DownlinkReadersWaiting) {
  for (int lanes : {1, 3, 7}) {
    kv::test::TestLoop loop;
    Traffic t;
    std::vector<std::unique_ptr<packetPool>> pools;
    for (int i = 0; i < lanes; ++i) pools.push_back(std::make_unique<packetPool>(kRecordBufferSize));
    std::size_t capacity = lanes == 7 ? kMultipathDownlinkCapacity : classicDownlinkCapacity(lanes);
    auto d = newClientDownlink(lanes, capacity, kDownlinkMinimum, loop.clock);
    WithCancel session = withCancel(Context());
    auto admitted = std::make_shared<std::int64_t>(0);
    for (int lane = 0; lane < lanes; ++lane) {
      loop.start([&, lane, admitted]() -> boost::asio::awaitable<void> {
        Context ctx = session.ctx;
        for (std::size_t i = 0;; ++i) {
          outbound p = queued(*pools[static_cast<std::size_t>(lane)], t[i * 7 + static_cast<std::size_t>(lane)]);
          Err e = co_await d->enqueue(ctx, lane, p);
          if (e) co_return;
          ++*admitted;
        }
      });
    }
    auto takeOne = [&] {
      packetPayload out;
      EXPECT_TRUE(d->tryTake(out));
      out.release();
      loop.settle();
    };
    for (int i = 0; i < 2000; ++i) takeOne();  // every pool reaches its share of buffers
    const std::int64_t before = *admitted;
    EXPECT_EQ(allocationsDuring([&] {
                for (int i = 0; i < 2000; ++i) takeOne();
              }),
              0u)
        << lanes << " lanes";
    EXPECT_EQ(*admitted - before, 2000) << "one reader admitted per take";
    outbound extra = queued(*pools[0], t[0]);
    EXPECT_FALSE(d->tryEnqueue(0, extra)) << "the downlink stayed full";
    session.cancel();
    loop.settle();
    d->drain();
  }
}

// The device writer parked on an empty downlink, woken by every packet a reader queues.
TEST(DataplaneAllocations, DeviceWriterWaiting) {
  kv::test::TestLoop loop;
  Traffic t;
  packetPool pool(kRecordBufferSize);
  auto d = newClientDownlink(3, classicDownlinkCapacity(3), kDownlinkMinimum, loop.clock);
  WithCancel session = withCancel(Context());
  auto written = std::make_shared<std::int64_t>(0);
  loop.start([&, written]() -> boost::asio::awaitable<void> {
    Context ctx = session.ctx;
    for (;;) {
      Result<packetPayload> p = co_await d->take(ctx);
      if (!p) co_return;
      d->beginWrite();
      d->endWrite();
      ++*written;
    }
  });
  std::size_t next = 0;
  auto one = [&] {
    outbound p = queued(pool, t[next]);
    EXPECT_TRUE(d->tryEnqueue(static_cast<int>(next++ % 3), p));
    loop.settle();
  };
  for (int i = 0; i < 100; ++i) one();
  EXPECT_EQ(allocationsDuring([&] {
              for (int i = 0; i < 2000; ++i) one();
            }),
            0u);
  EXPECT_EQ(*written, 2100);
  session.cancel();
  loop.settle();
}

// The uplink task waiting on a full admission (rings full too), one packet released at a time, with
// 1, 3 and 7 lanes; and an enqueue parked on every lane at once, all woken by each release.
TEST(DataplaneAllocations, UplinkWaiting) {
  struct Case {
    int lanes;
    bool everyLane;  // a waiting enqueue call on every lane instead of one uplink task
  };
  for (Case c : {Case{1, false}, Case{3, false}, Case{7, false}, Case{3, true}, Case{7, true}}) {
    kv::test::TestLoop loop;
    Traffic t;
    packetPool pool(kDevicePacketSize);
    auto a = newFairClientLaneAdmission(c.lanes, kAdmissionTotalCredit, kAdmissionReserve, kAdmissionLookahead);
    WithCancel session = withCancel(Context());
    auto admitted = std::make_shared<std::int64_t>(0);
    auto uplink = [&, admitted](int only) -> boost::asio::awaitable<void> {
      Context ctx = session.ctx;
      for (std::size_t i = 0;; ++i) {
        int lane = only >= 0 ? only : static_cast<int>(i % static_cast<std::size_t>(c.lanes));
        outbound p = queued(pool, t[i]);
        Err e = co_await a->enqueue(ctx, lane, p);
        if (e) co_return;
        ++*admitted;
      }
    };
    if (c.everyLane) {
      for (int lane = 0; lane < c.lanes; ++lane) loop.start([&uplink, lane] { return uplink(lane); });
    } else {
      loop.start([&uplink] { return uplink(-1); });
    }
    int lane = 0;
    auto writeOne = [&] {
      outbound p;
      for (int k = 0; k < c.lanes && !a->queue(lane).pop(p); ++k) lane = (lane + 1) % c.lanes;
      EXPECT_NE(p.writerLane, 0);
      a->release(p);
      lane = (lane + 1) % c.lanes;
      loop.settle();
    };
    for (int i = 0; i < 2000; ++i) writeOne();
    const std::int64_t waitsBefore = a->waits();
    EXPECT_EQ(allocationsDuring([&] {
                for (int i = 0; i < 2000; ++i) writeOne();
              }),
              0u)
        << c.lanes << " lanes" << (c.everyLane ? ", a waiter on every lane" : "");
    EXPECT_GE(a->waits() - waitsBefore, 1000) << "the enqueue calls kept waiting";
    EXPECT_EQ(a->used(), 960 + 32) << "the admission stayed full";
    session.cancel();
    loop.settle();
    a->drain();
  }
}

// A burst of 68 packets more than the pool keeps idle, read while it keeps as many as it can: the
// first come from the idle ones, each further buffer costs one allocation; of all released, the
// pool keeps its limit and frees the rest. The next burst of up to the limit allocates nothing.
TEST(DataplaneAllocations, PacketBurstsOverTheIdleLimit) {
  Traffic t;
  packetPool pool(kRecordBufferSize);
  std::vector<packetPayload> burst;
  const std::size_t over = kIdleBuffersKept + 68;
  burst.reserve(over);
  auto read = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) burst.push_back(pool.copy(t[i]));
  };
  read(kIdleBuffersKept);
  burst.clear();
  ASSERT_EQ(pool.idle(), kIdleBuffersKept);
  kv::test::AllocationWindow window;
  read(over);
  EXPECT_EQ(window.count(), 68u);
  burst.clear();
  EXPECT_EQ(window.frees(), 68u);
  read(kIdleBuffersKept);
  burst.clear();
  window.stop();
  EXPECT_EQ(window.count(), 68u);
  EXPECT_EQ(pool.idle(), kIdleBuffersKept);
}

}  // namespace
}  // namespace kv::tunnel
