#include "host/tunnel/dataplane/lane_admission.h"

#include "host/tunnel/dataplane/downlink.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "host/base/runtime.h"
#include "tests/support/test_loop.h"
#include "tests/tunnel/dataplane/downstream_queue_packets.h"

namespace kv::tunnel {
namespace {

using namespace kv::tunnel::packets;
using admit = clientLaneAdmission::admitResult;

struct Counts {
  int admitted = 0;
  int deferred = 0;
  int full = 0;
};

// Offers `n` packets to `lane` without waiting; what was refused is released at once.
Counts offer(clientLaneAdmission& a, packetPool& pool, int lane, int n, std::uint16_t firstId = 1,
             flowReference* flow = nullptr) {
  Counts c;
  for (int i = 0; i < n; ++i) {
    outbound p = queued(pool, udp4(4000, 4001, static_cast<std::uint16_t>(firstId + i)), flow);
    switch (a.tryEnqueue(lane, p)) {
      case admit::admitted: ++c.admitted; break;
      case admit::deferred: ++c.deferred; break;
      default: ++c.full; break;
    }
  }
  return c;
}

// Pops one packet from `lane`'s queue, as its writer would, and releases it through the admission.
std::uint16_t writeOne(clientLaneAdmission& a, int lane) {
  outbound p;
  if (!a.queue(lane).pop(p)) return 0;
  EXPECT_EQ(p.writerLane, lane + 1);
  std::uint16_t id = packetId(p.payload);
  a.release(p);
  return id;
}

TEST(LaneAdmission, DerivedLimits) {
  struct Case {
    int lanes, total, reserve, lookahead;
    int limit, laneReserve;
  };
  constexpr Case kCases[] = {
      {1, 992, 8, 32, 960, 8}, {3, 992, 8, 32, 960, 8}, {7, 992, 8, 32, 960, 8},
      {2, 12, 8, 2, 10, 5},  // the reserve never exceeds an even share of the limit
  };
  for (const auto& c : kCases) {
    auto a = newFairClientLaneAdmission(c.lanes, c.total, c.reserve, c.lookahead);
    EXPECT_EQ(a->limit(), c.limit);
    EXPECT_EQ(a->reserve(), c.laneReserve);
    EXPECT_EQ(a->queue(0).capacity(), static_cast<std::size_t>(c.total));
  }
}

TEST(LaneAdmission, ReservesBoundABusyLane) {
  struct Case {
    int lanes;
    int busy;
    int admitted;
    const char* why;
  };
  constexpr Case kCases[] = {
      {7, 0, 912, "960 - 6 x 8 with the other six idle"},
      {7, 6, 912, "any lane alike"},
      {3, 1, 944, "960 - 2 x 8"},
      {1, 0, 960, "a single lane has all of the limit"},
  };
  packetPool pool(kDevicePacketSize);
  for (const auto& c : kCases) {
    auto a = newFairClientLaneAdmission(c.lanes, kAdmissionTotalCredit, kAdmissionReserve, kAdmissionLookahead);
    Counts busy = offer(*a, pool, c.busy, 1000);
    EXPECT_EQ(busy.admitted, c.admitted) << c.why;
    EXPECT_EQ(busy.deferred, 32) << c.why;
    EXPECT_EQ(busy.full, 1000 - c.admitted - 32) << c.why;
    EXPECT_EQ(a->used(), c.admitted + 32);
    EXPECT_EQ(a->queue(c.busy).depth(), static_cast<std::size_t>(c.admitted));
    // Every other lane still finds its reserve, though the deferral rings are full.
    for (int lane = 0; lane < c.lanes; ++lane) {
      if (lane == c.busy) continue;
      Counts other = offer(*a, pool, lane, 9);
      EXPECT_EQ(other.admitted, 8) << c.why << ", lane " << lane;
      EXPECT_EQ(other.full, 1) << c.why << ", lane " << lane;
    }
    EXPECT_EQ(a->used(), 960 + 32);
    EXPECT_EQ(a->peak(), 960 + 32);
    EXPECT_EQ(a->waits(), 0) << "tryEnqueue never counts a wait";
    a->drain();
  }
}

TEST(LaneAdmission, DeferredPacketsLeaveInEnqueueOrder) {
  packetPool pool(kDevicePacketSize);
  auto a = newFairClientLaneAdmission(2, 12, 2, 2);  // limit 10, reserve 2
  Counts c = offer(*a, pool, 0, 11);
  EXPECT_EQ(c.admitted, 8);
  EXPECT_EQ(c.deferred, 2);
  EXPECT_EQ(c.full, 1);
  std::vector<std::uint16_t> order;
  for (std::uint16_t id = writeOne(*a, 0); id != 0; id = writeOne(*a, 0)) {
    order.push_back(id);
    if (id == 1) {
      // Packet 9 was promoted; 10 still waits in the ring, so 12 must queue behind it.
      EXPECT_EQ(offer(*a, pool, 0, 1, 12).deferred, 1);
    }
  }
  EXPECT_EQ(order, (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12}));
  EXPECT_EQ(a->used(), 0);
  EXPECT_EQ(a->violations(), 0u);
}

TEST(LaneAdmission, PromotionRotatesFromTheCursor) {
  packetPool pool(kDevicePacketSize);
  auto a = newFairClientLaneAdmission(3, 14, 2, 4);  // limit 10, reserve 2
  ASSERT_EQ(offer(*a, pool, 0, 6).admitted, 6);
  ASSERT_EQ(offer(*a, pool, 1, 2).admitted, 2);
  ASSERT_EQ(offer(*a, pool, 2, 2).admitted, 2);
  // Two deferred packets each on lanes 1 and 2, in alternation.
  for (int lane : {1, 2, 1, 2}) ASSERT_EQ(offer(*a, pool, lane, 1).deferred, 1);
  ASSERT_EQ(offer(*a, pool, 0, 1).full, 1);
  // Each release frees one slot. The cursor moves on after every pass, including the pass that
  // finds nothing more to promote, so the lanes alternate instead of one lane taking every slot.
  const int expected[] = {1, 2, 1, 2};
  for (int want : expected) {
    std::size_t before1 = a->queue(1).depth(), before2 = a->queue(2).depth();
    ASSERT_NE(writeOne(*a, 0), 0);
    int got = a->queue(1).depth() > before1 ? 1 : a->queue(2).depth() > before2 ? 2 : -1;
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(a->used(), 4 + 4 + 2);
  a->drain();
}

// The multipath promotion check reads each writer lane's load (its uplink packets outstanding and
// its downlink depth) under the admission's lock and then the downlink's, while the uplink task,
// the lane writers, the lane readers and the device writer keep both at their limits on threads of
// their own. A reading under the locks is one state: read twice, with yields between the lanes,
// it is the same both times, and in it a lane holds more than its reserve (or share) only out of
// room no other lane is owed, so the sum over the lanes of the larger of each lane's load and its
// reserve never passes the limit.
TEST(LaneAdmission, LoadsReadUnderBothLocks) {
  constexpr int kLanes = kMultipathWriterLanes;
  constexpr int kReadings = 2000;
  constexpr int kMaxReadings = 400000;
  ManualClock clock;
  auto a = newFairClientLaneAdmission(kLanes, kAdmissionTotalCredit, kAdmissionReserve, kAdmissionLookahead);
  auto d = newClientDownlink(kLanes, kMultipathDownlinkCapacity, kDownlinkMinimum, clock);
  const auto bytes = mixedTraffic(64);
  auto packet = [&](std::size_t i) {
    outbound p;
    p.payload = {const_cast<std::uint8_t*>(bytes[i % bytes.size()].data()), bytes[i % bytes.size()].size()};
    return p;
  };
  std::atomic<bool> stop{false};
  // While set, nothing takes from either structure, so the offers fill both to their limits: the
  // readings alternate between phases of moving loads and phases at the limits, however fast the
  // takers are on an idle machine.
  std::atomic<bool> takersPaused{false};
  std::vector<std::thread> churn;
  // The uplink and the lane readers offer to every lane in turn; the writers take from theirs at
  // different paces, so that loads keep moving from lane to lane.
  churn.emplace_back([&] {
    for (std::size_t i = 0; !stop; ++i) {
      outbound p = packet(i);
      (void)a->tryEnqueue(static_cast<int>(i % kLanes), p);
    }
  });
  churn.emplace_back([&] {
    for (std::size_t i = 0; !stop; ++i) {
      outbound p = packet(i);
      (void)d->tryEnqueue(static_cast<int>((i * 3) % kLanes), p);
    }
  });
  for (int lane = 0; lane < kLanes; ++lane) {
    churn.emplace_back([&, lane] {
      outbound p;
      while (!stop) {
        if (!takersPaused && a->queue(lane).pop(p)) a->release(p);
        for (int i = 0; i <= lane; ++i) std::this_thread::yield();
      }
    });
  }
  churn.emplace_back([&] {
    packetPayload out;
    while (!stop) {
      if (!takersPaused) (void)d->tryTake(out);
      std::this_thread::yield();
    }
  });
  // One pass over the lanes, then a yield, so that anything the locks let through between two
  // passes shows. One yield per pass, not per lane: on a busy machine each yield can hand the CPU
  // to another program for a whole time slice.
  auto pass = [](auto load) {
    std::array<std::size_t, kLanes> v{};
    for (int lane = 0; lane < kLanes; ++lane) v[static_cast<std::size_t>(lane)] = load(lane);
    std::this_thread::yield();
    return v;
  };
  auto bound = [](const std::array<std::size_t, kLanes>& v, std::size_t reserve) {
    std::size_t sum = 0;
    for (std::size_t x : v) sum += std::max(x, reserve);
    return sum;
  };
  // The churn threads fill both structures only once the scheduler has run them all; on a busy
  // machine that can take a while, so the readings go on, up to a bound, until both have been seen
  // at their limits.
  int moved = 0, overLimit = 0, uplinkFull = 0, downlinkFull = 0;
  for (int i = 0; i < kReadings || ((uplinkFull == 0 || downlinkFull == 0) && i < kMaxReadings); ++i) {
    takersPaused = (i / 250) % 2 == 1;
    a->withFairLock([&](const clientFairLoads& fair) {
      auto outstanding = [&](int lane) { return static_cast<std::size_t>(fair.outstanding[static_cast<std::size_t>(lane)]); };
      auto up = pass(outstanding);
      d->withLock([&] {
        auto depth = [&](int lane) { return d->depth(lane); };
        auto down = pass(depth);
        moved += pass(depth) != down;
        overLimit += bound(down, d->minimum()) > d->capacity();
        downlinkFull += bound(down, d->minimum()) == d->capacity();
      });
      moved += pass(outstanding) != up;
      auto reserve = static_cast<std::size_t>(fair.reserve);
      overLimit += bound(up, reserve) > static_cast<std::size_t>(a->limit());
      uplinkFull += bound(up, reserve) == static_cast<std::size_t>(a->limit());
    });
  }
  stop = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(moved, 0) << "a load changed while the locks were held";
  EXPECT_EQ(overLimit, 0);
  EXPECT_GT(uplinkFull, 0) << "readings taken with the admission at its limit";
  EXPECT_GT(downlinkFull, 0) << "readings taken with the downlink at its capacity";
  a->drain();
  d->drain();
}

TEST(LaneAdmission, BatchReleaseEqualsReleasingInTurn) {
  packetPool pool(kDevicePacketSize);
  auto a = newFairClientLaneAdmission(3, 14, 2, 4);
  ASSERT_EQ(offer(*a, pool, 0, 6).admitted, 6);
  ASSERT_EQ(offer(*a, pool, 1, 2).admitted, 2);
  ASSERT_EQ(offer(*a, pool, 2, 2).admitted, 2);
  for (int lane : {1, 2, 1, 2}) ASSERT_EQ(offer(*a, pool, lane, 1).deferred, 1);
  std::array<outbound, 3> batch;
  ASSERT_EQ(a->queue(0).popClientBatch(batch), 3u);
  a->release(batch);
  EXPECT_EQ(a->queue(1).depth(), 4u) << "both of lane 1's deferred packets";
  EXPECT_EQ(a->queue(2).depth(), 3u) << "one of lane 2's, in rotation";
  EXPECT_EQ(a->used(), 14 - 3);
  // The released packets are unmarked: releasing them again moves no count.
  a->release(batch);
  EXPECT_EQ(a->violations(), 3u);
  EXPECT_EQ(a->used(), 11);
  a->drain();
}

struct WaitingAdmission : ::testing::Test {
  kv::test::TestLoop loop;
  packetPool pool{kDevicePacketSize};
  WithCancel session = withCancel(Context());
  // limit 10, reserve 2, lookahead 2
  std::unique_ptr<clientLaneAdmission> a = newFairClientLaneAdmission(2, 12, 2, 2);

  struct Call {
    outbound packet;
    Err err;
    std::shared_ptr<bool> done;
  };
  std::shared_ptr<Call> enqueue(int lane, std::uint16_t id, Context ctx) {
    auto call = std::make_shared<Call>();
    call->packet = queued(pool, udp4(4000, 4001, id));
    call->done = loop.start([this, call, lane, ctx]() -> boost::asio::awaitable<void> {
      call->err = co_await a->enqueue(ctx, lane, call->packet);
    });
    return call;
  }
  std::shared_ptr<Call> enqueue(int lane, std::uint16_t id) { return enqueue(lane, id, session.ctx); }

  void TearDown() override {
    session.cancel();
    loop.settle();
    a->drain();
  }
};

TEST_F(WaitingAdmission, WaitsWhenNeitherRoomNorDeferralIsLeft) {
  Counts c = offer(*a, pool, 0, 10);
  ASSERT_EQ(c.deferred, 2);
  auto w = enqueue(0, 100);
  EXPECT_FALSE(*w->done);
  EXPECT_EQ(a->waits(), 1);
  // A lane with room and an empty ring is admitted at once even now.
  auto other = enqueue(1, 101);
  EXPECT_TRUE(*other->done);
  EXPECT_FALSE(other->err);
  EXPECT_EQ(a->waits(), 1);
  ASSERT_NE(writeOne(*a, 0), 0);  // promotes a deferred packet, freeing a ring slot
  loop.settle();
  ASSERT_TRUE(*w->done);
  EXPECT_FALSE(w->err);
  EXPECT_EQ(w->packet.owner, nullptr) << "taken over";
  EXPECT_EQ(a->waits(), 1) << "one wait per call, however often it woke";
}

TEST_F(WaitingAdmission, EveryWaiterRechecksAfterARelease) {
  ASSERT_EQ(offer(*a, pool, 0, 10).deferred, 2);
  ASSERT_EQ(offer(*a, pool, 1, 2).admitted, 2);
  auto w0 = enqueue(0, 100);  // waits first: its lane has deferred packets and the rings are full
  auto w1 = enqueue(1, 101);
  EXPECT_EQ(a->waits(), 2);
  // Freeing a slot of lane 1 promotes nothing (lane 0 still has no room), but lane 1 now has room:
  // its waiter must get it even though lane 0's waiter was woken first.
  ASSERT_NE(writeOne(*a, 1), 0);
  loop.settle();
  EXPECT_TRUE(*w1->done);
  EXPECT_FALSE(w1->err);
  EXPECT_FALSE(*w0->done);
}

TEST_F(WaitingAdmission, EndedContextReturnsItsCauseAndLeavesThePacket) {
  ASSERT_EQ(offer(*a, pool, 0, 10).deferred, 2);
  auto w = enqueue(0, 100);
  ASSERT_FALSE(*w->done);
  session.cancel(Err::make("lane write failed"));
  loop.settle();
  ASSERT_TRUE(*w->done);
  EXPECT_EQ(w->err.message(), "lane write failed");
  EXPECT_NE(w->packet.owner, nullptr) << "the caller still holds it";
  EXPECT_EQ(a->used(), 10);
  w->packet.release();

  // A context that has ended already is refused even when there is room.
  auto late = enqueue(1, 101);
  ASSERT_TRUE(*late->done);
  EXPECT_EQ(late->err.message(), "lane write failed");
  EXPECT_EQ(a->queue(1).depth(), 0u);
}

// The uplink task's hold-off: it goes on only once no lane holds more than the bound, counting
// a lane's deferred packets with its admitted ones; every lane counts on its own, not their sum.
TEST_F(WaitingAdmission, HeldAtMostWaitsForEveryLaneToComeDownToTheBound) {
  auto held = [this](int perLane) {
    auto err = std::make_shared<Err>(Err::make("not finished"));
    auto done = loop.start([this, err, perLane]() -> boost::asio::awaitable<void> {
      *err = co_await a->waitHeldAtMost(session.ctx, perLane);
    });
    return std::make_pair(done, err);
  };
  ASSERT_EQ(offer(*a, pool, 1, 3).admitted, 3);
  EXPECT_TRUE(*held(3).first) << "lane 1 holds 3";
  ASSERT_EQ(offer(*a, pool, 0, 10).deferred, 2);  // lane 0: 7 admitted (the limit less lane 1's 3), 2 deferred
  auto [done, err] = held(8);
  EXPECT_FALSE(*done) << "lane 0 holds 9 with its deferred ones";
  ASSERT_NE(writeOne(*a, 1), 0);
  loop.settle();
  EXPECT_FALSE(*done) << "another lane's release is not enough";
  ASSERT_NE(writeOne(*a, 0), 0);
  loop.settle();
  ASSERT_TRUE(*done);
  EXPECT_FALSE(*err);

  auto [late, why] = held(0);
  ASSERT_FALSE(*late);
  session.cancel(Err::make("session over"));
  loop.settle();
  ASSERT_TRUE(*late);
  EXPECT_EQ(why->message(), "session over");
}

TEST_F(WaitingAdmission, LaneOutOfRangeIsRefused) {
  auto w = enqueue(2, 1);
  ASSERT_TRUE(*w->done);
  EXPECT_TRUE(w->err);
  EXPECT_NE(w->packet.owner, nullptr);
  EXPECT_EQ(a->tryEnqueue(-1, w->packet), admit::fault);
  EXPECT_EQ(a->used(), 0);
}

TEST(LaneAdmission, DrainReturnsEveryBufferAndFlowReference) {
  const auto violationsBefore = flowReleaseViolations();  // the process's count, other tests' included
  packetPool pool(kDevicePacketSize);
  flowReference flow;
  auto a = newFairClientLaneAdmission(2, 12, 2, 2);
  ASSERT_EQ(offer(*a, pool, 0, 10, 1, &flow).deferred, 2);
  ASSERT_EQ(offer(*a, pool, 1, 2, 20, &flow).admitted, 2);
  ASSERT_EQ(writeOne(*a, 1), 20);
  EXPECT_EQ(flow.refs.load(), 11);
  EXPECT_EQ(pool.idle(), 1u);
  a->drain();
  EXPECT_EQ(flow.refs.load(), 0);
  EXPECT_EQ(pool.idle(), 12u);
  EXPECT_EQ(a->used(), 0);
  EXPECT_EQ(a->peak(), 12) << "the peak survives the drain";
  EXPECT_EQ(a->queue(0).depth(), 0u);
  // The counts were reset with the packets: the full limit is available again.
  EXPECT_EQ(offer(*a, pool, 0, 11).admitted, 8);
  EXPECT_EQ(flowReleaseViolations(), violationsBefore);
  a->drain();
}

TEST(LaneAdmission, ReleaseOfAPacketItNeverAdmittedChangesNothing) {
  packetPool pool(kDevicePacketSize);
  auto a = newFairClientLaneAdmission(2, 12, 2, 2);
  ASSERT_EQ(offer(*a, pool, 0, 1).admitted, 1);
  struct Case {
    int writerLane;
    const char* why;
  };
  constexpr Case kCases[] = {{0, "never admitted"}, {3, "no such lane"}, {2, "lane 1 holds nothing"}};
  for (const auto& c : kCases) {
    outbound stray = queued(pool, udp4(1, 2, 3));
    stray.writerLane = c.writerLane;
    a->release(stray);
    EXPECT_EQ(a->used(), 1) << c.why;
  }
  EXPECT_EQ(a->violations(), 3u);
  EXPECT_EQ(pool.idle(), 1u) << "each stray packet's buffer still went back";
  a->drain();
}

// One uplink thread against three lane writers on threads of their own: every packet is written
// once, each lane's packets leave in the order they were enqueued, and every count returns to 0.
TEST(LaneAdmission, ConcurrentWritersSeeEveryPacketOnceAndInOrder) {
  constexpr int kLanes = 3;
  constexpr int kPackets = 60000;
  auto a = newFairClientLaneAdmission(kLanes, kAdmissionTotalCredit, kAdmissionReserve, kAdmissionLookahead);
  std::vector<std::vector<std::uint8_t>> bytes;
  for (int i = 0; i < kPackets; ++i) {
    // One flow per lane, so its queue must keep them in order; ids count up per lane.
    bytes.push_back(data4(static_cast<std::uint16_t>(20000 + i % kLanes), static_cast<std::uint16_t>(i / kLanes), 40));
  }
  std::atomic<int> written{0};
  std::atomic<bool> misordered{false};
  std::vector<std::thread> writers;
  for (int lane = 0; lane < kLanes; ++lane) {
    writers.emplace_back([&, lane] {
      std::array<outbound, kBatchPackets> room;
      std::uint16_t expect = 0;
      while (written.load() < kPackets) {
        std::size_t n = a->queue(lane).popClientBatch(room);
        for (std::size_t i = 0; i < n; ++i) {
          if (packetId(room[i].payload) != expect++) misordered = true;
        }
        a->release(std::span<outbound>(room).first(n));
        written += static_cast<int>(n);
        if (n == 0) std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < kPackets; ++i) {
    outbound p;
    p.payload = {bytes[static_cast<std::size_t>(i)].data(), bytes[static_cast<std::size_t>(i)].size()};
    while (a->tryEnqueue(i % kLanes, p) == clientLaneAdmission::admitResult::full) std::this_thread::yield();
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(written.load(), kPackets);
  EXPECT_FALSE(misordered.load());
  EXPECT_EQ(a->used(), 0);
  EXPECT_EQ(a->violations(), 0u);
  EXPECT_GT(a->peak(), 0);
}

constexpr int kUplinkLanes = 3;
constexpr int kUplinkPackets = 60000;

boost::asio::awaitable<void> feedUplink(clientLaneAdmission& a, packetPool& pool, Context ctx,
                                        std::promise<void>& fed) {
  for (int i = 0; i < kUplinkPackets; ++i) {
    // One flow per lane, so its queue keeps them in order; ids count up per lane.
    outbound p = queued(pool, data4(static_cast<std::uint16_t>(20000 + i % kUplinkLanes),
                                    static_cast<std::uint16_t>(i / kUplinkLanes), 40));
    Err e = co_await a.enqueue(ctx, i % kUplinkLanes, p);
    if (e) break;
  }
  fed.set_value();
}

struct Written {
  std::atomic<int> count{0};
  std::atomic<bool> misordered{false};
  std::promise<void> all;
};

boost::asio::awaitable<void> writeLane(clientLaneAdmission& a, Context ctx, int lane, Written& written,
                                       std::promise<void>& ended) {
  std::array<outbound, kBatchPackets> room;
  std::uint16_t expect = 0;
  downstreamQueue& q = a.queue(lane);
  while (!ctx.done()) {
    std::size_t n = q.popClientBatch(room);
    if (n == 0) {
      Err e = co_await q.ready().wait(ctx);
      if (e) break;
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (packetId(room[i].payload) != expect++) written.misordered = true;
    }
    a.release(std::span<outbound>(room).first(n));
    if (written.count.fetch_add(static_cast<int>(n)) + static_cast<int>(n) == kUplinkPackets) written.all.set_value();
  }
  ended.set_value();
}

// The uplink task waiting in the admission (a small one, so it waits all the time) and the lane
// writers waiting for their queues, as tasks on four threads: every packet is written once and in
// its lane's order, and every count and buffer returns.
TEST(LaneAdmissionTasks, WaitingUplinkAndWritersOnThreads) {
  auto a = newFairClientLaneAdmission(kUplinkLanes, 40, 2, 4);
  packetPool pool(kDevicePacketSize);
  WithCancel session = withCancel(Context());
  Written written;
  std::promise<void> fed;
  std::array<std::promise<void>, kUplinkLanes> ended;
  {
    Runtime rt(4);
    // The uplink starts alone, so it fills the admission and waits before any writer runs: the
    // wait is then certain, however fast the writers later drain.
    spawn(rt.executor(), feedUplink(*a, pool, session.ctx, fed));
    for (int i = 0; i < 60000 && a->waits() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(a->waits(), 0);
    for (int lane = 0; lane < kUplinkLanes; ++lane) {
      spawn(rt.executor(), writeLane(*a, session.ctx, lane, written, ended[static_cast<std::size_t>(lane)]));
    }
    ASSERT_EQ(fed.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(written.all.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    session.cancel();
    for (auto& e : ended) ASSERT_EQ(e.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  EXPECT_EQ(written.count.load(), kUplinkPackets);
  EXPECT_FALSE(written.misordered.load());
  EXPECT_EQ(a->used(), 0);
  EXPECT_GT(a->waits(), 0);
  EXPECT_EQ(a->violations(), 0u);
  EXPECT_EQ(pool.violations(), 0u);
}

}  // namespace
}  // namespace kv::tunnel
