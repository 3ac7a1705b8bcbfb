#include "host/tunnel/dataplane/downlink.h"

#include <array>
#include <atomic>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "host/base/runtime.h"

#include "tests/support/test_loop.h"
#include "tests/tunnel/dataplane/downstream_queue_packets.h"

namespace kv::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace kv::tunnel::packets;

struct Downlink : ::testing::Test {
  kv::test::TestLoop loop;
  packetPool pool{kRecordBufferSize};
  WithCancel session = withCancel(Context());

  std::unique_ptr<clientDownlink> make(int lanes, std::size_t capacity) {
    return newClientDownlink(lanes, capacity, kDownlinkMinimum, loop.clock);
  }
  // Fills `lane` without waiting until the shared capacity refuses; returns how many went in.
  int fill(clientDownlink& d, int lane, int most = 10000, std::uint16_t firstId = 1) {
    int n = 0;
    for (; n < most; ++n) {
      outbound p = queued(pool, udp4(53, 5353, static_cast<std::uint16_t>(firstId + n)));
      if (!d.tryEnqueue(lane, p)) break;
    }
    return n;
  }
  std::uint16_t takeId(clientDownlink& d) {
    packetPayload p;
    if (!d.tryTake(p)) return 0;
    return packetId(p.data);
  }

  struct Call {
    outbound packet;
    Err err;
    std::shared_ptr<bool> done;
  };
  std::shared_ptr<Call> enqueue(clientDownlink& d, int lane, std::uint16_t id) {
    auto call = std::make_shared<Call>();
    call->packet = queued(pool, udp4(53, 5353, id));
    Context ctx = session.ctx;
    call->done = loop.start([&d, call, lane, ctx]() -> boost::asio::awaitable<void> {
      call->err = co_await d.enqueue(ctx, lane, call->packet);
    });
    return call;
  }

  void TearDown() override {
    session.cancel();
    loop.settle();
  }
};

TEST_F(Downlink, SharedCapacityLeavesEveryOtherLaneItsShare) {
  struct Case {
    int lanes;
    std::size_t capacity;
    int startup;
    int busy;  // packets lane 0 can hold alone
    const char* why;
  };
  constexpr Case kCases[] = {
      {7, kMultipathDownlinkCapacity, 0, 456, "504 - 6 x 8"},
      {1, classicDownlinkCapacity(1), 0, 510, "one lane has it all"},
      {3, classicDownlinkCapacity(3), 0, 492, "508 - 2 x 8"},
      {3, classicDownlinkCapacity(3), 10, 482, "undelivered start-up packets count"},
  };
  for (const auto& c : kCases) {
    auto d = make(c.lanes, c.capacity);
    for (int i = 0; i < c.startup; ++i) {
      packetPayload p = pool.copy(udp4(53, 5353, 9000));
      ASSERT_FALSE(d->appendStartup(p));
    }
    EXPECT_EQ(fill(*d, 0), c.busy) << c.why;
    for (int lane = 1; lane < c.lanes; ++lane) {
      EXPECT_EQ(fill(*d, lane, 1), 1) << c.why << ": lane " << lane << " still has room";
    }
    d->drain();
  }
}

TEST_F(Downlink, StartupPacketsFirstThenLanesInRotation) {
  auto d = make(3, classicDownlinkCapacity(3));
  ASSERT_EQ(fill(*d, 0, 2, 100), 2);  // 100, 101
  ASSERT_EQ(fill(*d, 2, 2, 200), 2);  // 200, 201
  for (std::uint16_t id : {1, 2, 3}) {
    packetPayload p = pool.copy(udp4(53, 5353, id));
    ASSERT_FALSE(d->appendStartup(p));
  }
  std::vector<std::uint16_t> order;
  for (std::uint16_t id = takeId(*d); id != 0; id = takeId(*d)) order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::uint16_t>{1, 2, 3, 100, 200, 101, 201}));
  EXPECT_FALSE(d->locallyBlocked());
}

TEST_F(Downlink, StartupHoldsAtMost128) {
  auto d = make(1, classicDownlinkCapacity(1));
  for (int i = 0; i < 128; ++i) {
    packetPayload p = pool.copy(udp4(53, 5353, 1));
    ASSERT_FALSE(d->appendStartup(p));
  }
  packetPayload extra = pool.copy(udp4(53, 5353, 2));
  Err e = d->appendStartup(extra);
  EXPECT_TRUE(is(e, errStartupDataCapacity));
  EXPECT_EQ(e.message(), "startup data capacity");
  EXPECT_NE(extra.owner, nullptr) << "the refused packet stays with the caller";
  d->drain();
}

TEST_F(Downlink, LocallyBlocked) {
  auto d = make(2, classicDownlinkCapacity(2));
  EXPECT_FALSE(d->locallyBlocked());
  packetPayload s = pool.copy(udp4(53, 5353, 1));
  ASSERT_FALSE(d->appendStartup(s));
  EXPECT_TRUE(d->locallyBlocked()) << "only a start-up packet undelivered";
  EXPECT_EQ(takeId(*d), 1);
  EXPECT_FALSE(d->locallyBlocked());
  ASSERT_EQ(fill(*d, 1, 1), 1);
  EXPECT_TRUE(d->locallyBlocked()) << "a queued packet";
  EXPECT_NE(takeId(*d), 0);
  d->beginWrite();
  EXPECT_TRUE(d->locallyBlocked()) << "a device write in progress";
  d->endWrite();
  EXPECT_FALSE(d->locallyBlocked());
}

TEST_F(Downlink, EnqueueFailsFiveSecondsAfterItsFirstWait) {
  auto d = make(7, kMultipathDownlinkCapacity);
  ASSERT_EQ(fill(*d, 0), 456);
  auto w = enqueue(*d, 0, 1000);
  ASSERT_FALSE(*w->done);
  loop.advance(3s);
  // A take frees a slot and raises `space`, but another reader fills the slot before the waiter
  // runs again: it finds no room and waits once more, still bound to its first deadline.
  ASSERT_NE(takeId(*d), 0);
  ASSERT_EQ(fill(*d, 0, 1), 1);
  loop.settle();
  ASSERT_FALSE(*w->done);
  loop.advance(2s - 1ns);
  EXPECT_FALSE(*w->done);
  loop.advance(1ns);
  ASSERT_TRUE(*w->done);
  EXPECT_TRUE(is(w->err, errClientPacketDeliveryStalled));
  EXPECT_EQ(w->err.message(), "client packet delivery stalled");
  EXPECT_NE(w->packet.owner, nullptr) << "the reader still holds the packet";
  d->drain();
}

TEST_F(Downlink, WaitingEnqueueGetsTheRoomATakeFrees) {
  auto d = make(7, kMultipathDownlinkCapacity);
  ASSERT_EQ(fill(*d, 0), 456);
  auto w = enqueue(*d, 0, 1000);
  auto other = enqueue(*d, 1, 1001);
  EXPECT_TRUE(*other->done) << "lane 1 keeps its share";
  EXPECT_FALSE(other->err);
  loop.advance(4s);
  ASSERT_FALSE(*w->done);
  ASSERT_NE(takeId(*d), 0);
  loop.settle();
  ASSERT_TRUE(*w->done);
  EXPECT_FALSE(w->err);
  EXPECT_EQ(w->packet.owner, nullptr);
  // The limit's timer belongs to the downlink, not to the wait: it fires once with nobody parked
  // and is not set again.
  EXPECT_LE(loop.clock.pendingTimers(), 1u);
  loop.advance(10s);
  EXPECT_EQ(loop.clock.pendingTimers(), 0u);
  d->drain();
}

TEST_F(Downlink, EveryTakeWakesTheReadersOfEveryLane) {
  // 508 shared by three lanes: 492 on lane 0 and each other lane at its share of 8 leave no room
  // for anyone. A take from lane 0 frees room that only lane 1's reader is waiting for.
  auto d = make(3, classicDownlinkCapacity(3));
  ASSERT_EQ(fill(*d, 1, 8), 8);
  ASSERT_EQ(fill(*d, 2, 8), 8);
  ASSERT_EQ(fill(*d, 0), 492);
  auto w = enqueue(*d, 1, 1000);
  ASSERT_FALSE(*w->done);
  ASSERT_EQ(takeId(*d), 1) << "lane 0's first packet";
  loop.settle();
  ASSERT_TRUE(*w->done);
  EXPECT_FALSE(w->err);
  d->drain();
}

TEST_F(Downlink, EachReaderKeepsTheLimitOfItsOwnFirstWait) {
  // Seven readers, reader i first waiting at i/2 s: one timer serves all their limits, and a
  // reader refused again after a wake-up still ends at the limit of its call's first wait.
  auto d = make(7, kMultipathDownlinkCapacity);
  for (int lane = 1; lane < 7; ++lane) ASSERT_EQ(fill(*d, lane, 8), 8);
  ASSERT_EQ(fill(*d, 0), 456);
  const MonoTime start = loop.clock.now();
  auto limit = [&](int lane) { return start + 5s + lane * 500ms; };
  std::vector<std::shared_ptr<Call>> readers;
  for (int lane = 0; lane < 7; ++lane) {
    if (lane > 0) loop.advance(500ms);
    readers.push_back(enqueue(*d, lane, static_cast<std::uint16_t>(1000 + lane)));
  }
  EXPECT_EQ(loop.clock.pendingTimers(), 1u);
  // At 4.9 s a take wakes one reader of every lane, and another packet fills the room before they
  // run. Reader 0's limit passes while they are all awake: the timer finds nobody parked.
  loop.advance(start + 4900ms - loop.clock.now());
  ASSERT_NE(takeId(*d), 0);
  outbound filler = queued(pool, udp4(53, 5353, 1));
  ASSERT_TRUE(d->tryEnqueue(0, filler));
  loop.clock.advance(200ms);
  loop.settle();
  ASSERT_TRUE(*readers[0]->done) << "refused after its limit: no need to wait again";
  EXPECT_TRUE(is(readers[0]->err, errClientPacketDeliveryStalled));
  for (int lane = 1; lane < 7; ++lane) {
    auto& r = readers[static_cast<std::size_t>(lane)];
    loop.advance(limit(lane) - 1ns - loop.clock.now());
    EXPECT_FALSE(*r->done) << "reader " << lane;
    EXPECT_LE(loop.clock.pendingTimers(), 1u);
    loop.advance(1ns);
    ASSERT_TRUE(*r->done) << "reader " << lane;
    EXPECT_TRUE(is(r->err, errClientPacketDeliveryStalled)) << "reader " << lane;
    EXPECT_NE(r->packet.owner, nullptr);
  }
  EXPECT_EQ(loop.clock.pendingTimers(), 0u);
  d->drain();
}

TEST_F(Downlink, EndedContextEndsTheWaits) {
  auto d = make(1, 4);
  ASSERT_EQ(fill(*d, 0), 4);
  auto w = enqueue(*d, 0, 1000);
  auto d2 = make(1, 4);
  auto taken = std::make_shared<Result<packetPayload>>(Err::make("not yet"));
  Context ctx = session.ctx;
  auto t = loop.start([&d2, taken, ctx]() -> boost::asio::awaitable<void> { *taken = co_await d2->take(ctx); });
  ASSERT_FALSE(*w->done);
  ASSERT_FALSE(*t);
  session.cancel(Err::make("lane closed"));
  loop.settle();
  ASSERT_TRUE(*w->done);
  ASSERT_TRUE(*t);
  EXPECT_EQ(w->err.message(), "lane closed");
  EXPECT_NE(w->packet.owner, nullptr);
  EXPECT_EQ(taken->error().message(), "lane closed");
  d->drain();
}

TEST_F(Downlink, TakeWaitsForAPacket) {
  auto d = make(2, classicDownlinkCapacity(2));
  auto taken = std::make_shared<Result<packetPayload>>(Err::make("not yet"));
  Context ctx = session.ctx;
  auto t = loop.start([&d, taken, ctx]() -> boost::asio::awaitable<void> { *taken = co_await d->take(ctx); });
  ASSERT_FALSE(*t);
  ASSERT_EQ(fill(*d, 1, 1, 77), 1);
  loop.settle();
  ASSERT_TRUE(*t);
  ASSERT_TRUE(*taken);
  EXPECT_EQ(packetId((*taken)->data), 77);
  EXPECT_NE((*taken)->owner, nullptr) << "served without a copy";
}

// The device writer's batches: packets in the order single takes would give them, as many as are
// there up to the batch's room, waiting only while there is none.
TEST_F(Downlink, BatchTakesKeepTheTakeOrderAndWaitOnlyForTheFirst) {
  auto d = make(3, classicDownlinkCapacity(3));
  std::array<packetPayload, 5> batch;
  auto n = std::make_shared<Result<std::size_t>>(Err::make("not yet"));
  Context ctx = session.ctx;
  auto t = loop.start([&d, &batch, n, ctx]() -> boost::asio::awaitable<void> {
    *n = co_await d->takeBatch(ctx, batch);
  });
  ASSERT_FALSE(*t);
  ASSERT_EQ(fill(*d, 1, 1, 77), 1);
  loop.settle();
  ASSERT_TRUE(*t);
  ASSERT_TRUE(*n);
  ASSERT_EQ(**n, 1u);
  EXPECT_EQ(packetId(batch[0].data), 77);
  batch[0].release();

  ASSERT_EQ(fill(*d, 0, 2, 100), 2);
  ASSERT_EQ(fill(*d, 2, 2, 200), 2);
  for (std::uint16_t id : {1, 2, 3}) {
    packetPayload p = pool.copy(udp4(53, 5353, id));
    ASSERT_FALSE(d->appendStartup(p));
  }
  std::vector<std::vector<std::uint16_t>> batches;
  for (int round = 0; round < 2; ++round) {
    t = loop.start([&d, &batch, n, ctx]() -> boost::asio::awaitable<void> { *n = co_await d->takeBatch(ctx, batch); });
    loop.settle();
    ASSERT_TRUE(*t && *n);
    std::vector<std::uint16_t> ids;
    for (std::size_t i = 0; i < **n; ++i) {
      ids.push_back(packetId(batch[i].data));
      batch[i].release();
    }
    batches.push_back(ids);
  }
  // The rotation goes on from the lane after the one served last (lane 1): lane 2 first.
  EXPECT_EQ(batches, (std::vector<std::vector<std::uint16_t>>{{1, 2, 3, 200, 100}, {201, 101}}));
  EXPECT_FALSE(d->locallyBlocked());
}

// A reader with more packets at hand queues them without waking the device writer, which then
// takes them all at once; a reader that has to wait for room wakes the writer first, since only the
// writer makes room.
TEST_F(Downlink, PacketsQueuedForLaterWakeTheWriterOnceOrBeforeAWait) {
  auto d = make(1, 8);
  std::array<packetPayload, 32> batch;
  auto n = std::make_shared<Result<std::size_t>>(Err::make("not yet"));
  Context ctx = session.ctx;
  auto take = [&] {
    return loop.start([&d, &batch, n, ctx]() -> boost::asio::awaitable<void> { *n = co_await d->takeBatch(ctx, batch); });
  };
  auto release = [&] {
    for (std::size_t i = 0; i < **n; ++i) batch[i].release();
  };
  auto later = [&](std::uint16_t id) {
    auto call = std::make_shared<Call>();
    call->packet = queued(pool, udp4(53, 5353, id));
    call->done = loop.start([&d, call, ctx]() -> boost::asio::awaitable<void> {
      call->err = co_await d->enqueue(ctx, 0, call->packet, true);
    });
    return call;
  };

  auto t = take();
  for (std::uint16_t id : {1, 2, 3}) ASSERT_TRUE(*later(id)->done);
  loop.settle();
  EXPECT_FALSE(*t) << "woken for a packet it was told would wait";
  d->wakeWriter();
  loop.settle();
  ASSERT_TRUE(*t && *n);
  EXPECT_EQ(**n, 3u) << "one wake-up, the whole batch";
  release();
  d->wakeWriter();  // nothing owed: nobody to wake, nothing breaks

  t = take();
  for (std::uint16_t id = 10; id < 18; ++id) ASSERT_TRUE(*later(id)->done);
  ASSERT_FALSE(*t);
  auto full = later(99);
  loop.settle();
  ASSERT_TRUE(*t) << "a reader waiting for room must not leave the writer asleep beside the queue";
  ASSERT_TRUE(*n);
  EXPECT_EQ(**n, 8u);
  release();
  ASSERT_TRUE(*full->done);
  EXPECT_FALSE(full->err);
  d->drain();
}

TEST(DownlinkStall, OnlyTheSameWriteForFiveSecondsIsAStall) {
  // Ticks every 200 ms; at each tick the writer is in a write or not, and may have finished writes
  // since the last tick.
  struct Step {
    Duration at;
    bool writing;
    int finished;  // writes completed since the previous tick
    bool stalled;
  };
  struct Case {
    const char* why;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"blocked for 4.9 s is not a stall", {{0ms, true, 0, false}, {4900ms, true, 0, false}}},
      {"blocked 5 s after the tick that first saw it", {{200ms, true, 0, false}, {5199ms, true, 0, false},
                                                        {5200ms, true, 0, true}}},
      {"a progressing writer moves the baseline", {{0ms, true, 0, false}, {4800ms, true, 1, false},
                                                   {9000ms, true, 1, false}, {13999ms, true, 0, false},
                                                   {14000ms, true, 0, true}}},
      {"an idle writer clears the watch", {{0ms, true, 0, false}, {4000ms, false, 1, false},
                                           {4200ms, true, 0, false}, {9000ms, true, 0, false},
                                           {9200ms, true, 0, true}}},
      {"never writing", {{0ms, false, 0, false}, {60s, false, 0, false}}},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    clientDownlink d(1, 8, 8, clock);
    MonoTime start = clock.now();
    for (const auto& s : c.steps) {
      for (int i = 0; i < s.finished; ++i) {
        d.beginWrite();
        d.endWrite();
      }
      if (s.writing) d.beginWrite();
      if (!s.writing && d.writing()) d.endWrite();
      EXPECT_EQ(d.stalled(start + s.at), s.stalled) << c.why << " at " << s.at.count();
    }
  }
}

TEST_F(Downlink, DrainReleasesEverything) {
  flowReference flow;
  auto d = make(2, classicDownlinkCapacity(2));
  for (std::uint16_t id : {1, 2}) {
    packetPayload p = pool.copy(udp4(53, 5353, id));
    flow.retain();
    p.flow = &flow;
    ASSERT_FALSE(d->appendStartup(p));
  }
  EXPECT_EQ(takeId(*d), 1);
  for (int lane : {0, 1}) {
    outbound p = queued(pool, udp4(53, 5353, 10), &flow);
    ASSERT_TRUE(d->tryEnqueue(lane, p));
  }
  EXPECT_EQ(flow.refs.load(), 3);
  d->drain();
  EXPECT_EQ(flow.refs.load(), 0);
  EXPECT_EQ(pool.idle(), 3u) << "two start-up buffers and one more; the taken one was reused";
  EXPECT_FALSE(d->locallyBlocked());
  EXPECT_EQ(takeId(*d), 0);
  EXPECT_EQ(static_cast<std::size_t>(fill(*d, 0)), classicDownlinkCapacity(2) - 8) << "the counts were reset";
  d->drain();
}

TEST_F(Downlink, LaneOutOfRangeIsRefused) {
  auto d = make(2, 16);
  outbound p = queued(pool, udp4(53, 5353, 1));
  EXPECT_FALSE(d->tryEnqueue(2, p));
  auto w = enqueue(*d, -1, 2);
  ASSERT_TRUE(*w->done);
  EXPECT_TRUE(w->err);
  EXPECT_NE(w->packet.owner, nullptr);
}

// The test loop's clock, counting the timers set on it.
class CountingClock final : public Clock {
 public:
  explicit CountingClock(ManualClock& c) : c_(c) {}
  MonoTime now() const override { return c_.now(); }
  WallTime wallNow() const override { return c_.wallNow(); }
  Duration continuousNow() const override { return c_.continuousNow(); }
  TimerId schedule(MonoTime when, std::function<void()> fn) override {
    ++scheduled;
    return c_.schedule(when, std::move(fn));
  }
  bool cancel(TimerId id) override { return c_.cancel(id); }
  int scheduled = 0;

 private:
  ManualClock& c_;
};

// Tasks on a pool of threads, counted down as they end; the test waits for the last, bounded.
class TaskCount {
 public:
  explicit TaskCount(int n) : running_(n) {}
  void done() {
    if (running_.fetch_sub(1) == 1) finished_.set_value();
  }
  bool waitAll() { return finished_.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready; }

 private:
  std::atomic<int> running_;
  std::promise<void> finished_;
};

constexpr int kThreadedLanes = 3;
constexpr int kPerLane = 20000;

boost::asio::awaitable<void> readLane(clientDownlink& d, packetPool& pool, Context ctx, int lane, TaskCount& tasks) {
  for (int i = 0; i < kPerLane; ++i) {
    outbound p = queued(pool, udp4(static_cast<std::uint16_t>(1000 + lane), 53, static_cast<std::uint16_t>(i)));
    Err e = co_await d.enqueue(ctx, lane, p);
    if (e) break;
  }
  tasks.done();
}

// Counts each lane's packets and checks that they come in the order their reader queued them.
boost::asio::awaitable<void> writeDevice(clientDownlink& d, Context ctx, std::array<int, kThreadedLanes>& delivered,
                                         int& misordered, TaskCount& tasks) {
  for (int n = 0; n < kThreadedLanes * kPerLane; ++n) {
    Result<packetPayload> p = co_await d.take(ctx);
    if (!p) break;
    auto lane = static_cast<std::size_t>(((p->data[20] << 8) | p->data[21]) - 1000);
    if (lane >= delivered.size() || packetId(p->data) != static_cast<std::uint16_t>(delivered[lane]++)) ++misordered;
  }
  tasks.done();
}

// Three lane readers and the device writer as tasks on four threads, the downlink kept so small
// that the readers wait for room on nearly every packet and the writer often for a packet: every
// packet arrives once, each lane's in the order it was read, and every buffer goes back.
TEST(DownlinkTasks, ReadersAndDeviceWriterOnThreads) {
  ManualClock clock;  // never moves: no wait may end by its limit
  auto d = newClientDownlink(kThreadedLanes, 24, 4, clock);
  std::vector<std::unique_ptr<packetPool>> pools;
  for (int i = 0; i < kThreadedLanes; ++i) pools.push_back(std::make_unique<packetPool>(kRecordBufferSize));
  WithCancel session = withCancel(Context());
  std::array<int, kThreadedLanes> delivered{};
  int misordered = 0;
  TaskCount tasks(kThreadedLanes + 1);
  {
    Runtime rt(4);
    for (int lane = 0; lane < kThreadedLanes; ++lane) {
      spawn(rt.executor(), readLane(*d, *pools[static_cast<std::size_t>(lane)], session.ctx, lane, tasks));
    }
    spawn(rt.executor(), writeDevice(*d, session.ctx, delivered, misordered, tasks));
    ASSERT_TRUE(tasks.waitAll());
  }
  for (int n : delivered) EXPECT_EQ(n, kPerLane);
  EXPECT_EQ(misordered, 0);
  EXPECT_FALSE(d->locallyBlocked());
  for (auto& pool : pools) EXPECT_EQ(pool->violations(), 0u);
}

struct RecordHandOver : ::testing::Test {
  kv::test::TestLoop loop;
  CountingClock clock{loop.clock};
  packetPool pool{kRecordBufferSize};
  WithCancel session = withCancel(Context());
  Channel<incoming> queue{1};

  std::shared_ptr<Err> hand(std::shared_ptr<bool>& done) {
    auto err = std::make_shared<Err>(Err::make("not yet"));
    packetBuffer* b = pool.get();
    incoming rec = incoming::read(b, b->data().first(40));
    rec.clientKind = 3;
    rec.clientDecoded = true;
    Context ctx = session.ctx;
    done = loop.start([this, err, ctx, r = std::make_shared<incoming>(std::move(rec))]() mutable
                      -> boost::asio::awaitable<void> {
      *err = co_await queueClientRecord(ctx, queue, clock, kDownlinkWaitLimit, std::move(*r));
    });
    return err;
  }
  void TearDown() override {
    session.cancel();
    loop.settle();
  }
};

TEST_F(RecordHandOver, WaitsAtMostTheLimitForRoom) {
  std::shared_ptr<bool> first, second, third;
  auto e1 = hand(first);
  ASSERT_TRUE(*first);
  EXPECT_FALSE(*e1);
  EXPECT_EQ(clock.scheduled, 0) << "a queue with room needs no timer";
  auto e2 = hand(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(clock.scheduled, 1);
  loop.advance(5s - 1ns);
  ASSERT_FALSE(*second);
  loop.advance(1ns);
  ASSERT_TRUE(*second);
  EXPECT_TRUE(is(*e2, errClientPacketDeliveryStalled));
  EXPECT_EQ(pool.idle(), 1u) << "the refused record's buffer went back";

  auto e3 = hand(third);
  loop.advance(4s);
  ASSERT_FALSE(*third);
  auto got = queue.tryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->clientKind, 3);
  loop.settle();
  ASSERT_TRUE(*third);
  EXPECT_FALSE(*e3) << "room came within the limit";
}

TEST_F(RecordHandOver, EndedContextGivesItsError) {
  std::shared_ptr<bool> first, second;
  hand(first);
  auto e = hand(second);
  session.cancel(Err::make("reader failed"));
  loop.settle();
  ASSERT_TRUE(*second);
  EXPECT_TRUE(is(*e, errCanceled)) << "the context's error, not its cause";
}

}  // namespace
}  // namespace kv::tunnel
