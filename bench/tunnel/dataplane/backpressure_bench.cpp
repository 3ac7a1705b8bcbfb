// The data plane's tasks with and without back-pressure: lane readers feeding the downlink while
// one device writer takes, and one uplink task feeding the lane admission while one writer per
// lane takes batches. With back-pressure ("waiting:1") the capacities are the sessions' own, so
// the feeding side keeps finding no room; without it ("waiting:0") the capacity holds every packet
// of a round, so it never waits. The consuming side does the same work per packet in both: a
// fixed 400 ns of device or lane write (shared by the lane writers, so the drain rate does not
// depend on the number of lanes) and a yield to the other tasks, as an asynchronous write does.
//
// "threads:1" runs every task on one thread: each take or release is followed by the wake-ups it
// caused, so a waiting reader is refused and re-armed once per packet. "threads:8" runs them on a
// pool of 8 threads, where a woken task often finds room for several packets.
//
// Counters: "ns_per_packet", wall time per delivered packet; "cpu_ns_per_packet", the process's
// CPU time per delivered packet (the simulated writes included); "allocs_per_packet", every
// allocation on every thread during the round (task start-up included: about a dozen per round of
// 8,192 packets); "refused_per_packet", enqueue calls that found no room and had to wait.
// The packets carry no pooled buffer: what is measured is the structures and their waits.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <time.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/base/runtime.h"
#include "host/base/sync.h"
#include "host/tunnel/dataplane/downlink.h"
#include "host/tunnel/dataplane/lane_admission.h"
#include "tests/support/counting_allocator.h"
#include "tests/tunnel/dataplane/downstream_queue_packets.h"

namespace kv::tunnel {
namespace {

using namespace kv::tunnel::packets;

constexpr std::int64_t kRoundPackets = 8192;
constexpr auto kWritePerPacket = std::chrono::nanoseconds(400);

Runtime& runtime(int threads) {
  static Runtime one(1);
  static Runtime pool(8);
  return threads == 1 ? one : pool;
}

const std::vector<std::vector<std::uint8_t>>& traffic() {
  static const auto t = mixedTraffic(256);
  return t;
}

outbound packetAt(std::size_t i) {
  auto& b = traffic()[i % traffic().size()];
  outbound p;
  p.payload = {const_cast<std::uint8_t*>(b.data()), b.size()};
  return p;
}

boost::asio::awaitable<void> simulatedWrite(std::chrono::nanoseconds cost) {
  auto until = std::chrono::steady_clock::now() + cost;
  while (std::chrono::steady_clock::now() < until) {
  }
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

std::chrono::nanoseconds processCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Counts down to zero: the tasks of a round, or the packets still to be delivered.
class Countdown {
 public:
  explicit Countdown(std::int64_t n) : left_(n) {}
  void done(std::int64_t n = 1) {
    std::lock_guard lock(mu_);
    left_ -= n;
    if (left_ <= 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t left_;
};

// One round's figures, summed over the iterations.
struct Totals {
  double seconds = 0;
  std::chrono::nanoseconds cpu{0};
  std::size_t allocations = 0;
  std::atomic<std::int64_t> refused{0};
};

class Round {
 public:
  explicit Round(Totals& t) : t_(t), start_(std::chrono::steady_clock::now()), cpuStart_(processCpu()) {}
  void end() {
    window_.stop();
    t_.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    t_.cpu += processCpu() - cpuStart_;
    t_.allocations += window_.count();
  }

 private:
  Totals& t_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds cpuStart_;
  kv::test::ProcessAllocationWindow window_;
};

void report(benchmark::State& state, std::int64_t packets, const Totals& t) {
  auto perPacket = [&](double total) {
    return benchmark::Counter(total / static_cast<double>(packets), benchmark::Counter::kAvgIterations);
  };
  state.counters["ns_per_packet"] = perPacket(t.seconds * 1e9);
  state.counters["cpu_ns_per_packet"] = perPacket(static_cast<double>(t.cpu.count()));
  state.counters["allocs_per_packet"] = perPacket(static_cast<double>(t.allocations));
  state.counters["refused_per_packet"] = perPacket(static_cast<double>(t.refused.load()));
  state.SetItemsProcessed(packets * static_cast<std::int64_t>(state.iterations()));
}

// One and eight threads, 1, 3 and 7 lanes, without and with back-pressure.
void backPressureCases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "lanes", "waiting"})
      ->ArgsProduct({{1, 8}, {1, 3, 7}, {0, 1}})
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

boost::asio::awaitable<void> readLane(clientDownlink& d, Context ctx, int lane, std::int64_t n, Totals& t,
                                      Countdown& tasks) {
  for (std::int64_t i = 0; i < n; ++i) {
    outbound p = packetAt(static_cast<std::size_t>(i * 7 + lane));
    if (d.tryEnqueue(lane, p)) continue;
    t.refused.fetch_add(1, std::memory_order_relaxed);
    if (Err e = co_await d.enqueue(ctx, lane, p)) break;
  }
  tasks.done();
}

boost::asio::awaitable<void> writeDevice(clientDownlink& d, Context ctx, std::int64_t n, Countdown& tasks) {
  for (std::int64_t i = 0; i < n; ++i) {
    Result<packetPayload> p = co_await d.take(ctx);
    if (!p) break;
    d.beginWrite();
    co_await simulatedWrite(kWritePerPacket);
    d.endWrite();
  }
  tasks.done();
}

// One reader per lane, all enqueueing into the downlink; one device writer taking.
void BM_DownlinkReaders(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int lanes = static_cast<int>(state.range(1));
  const bool waiting = state.range(2) != 0;
  const std::size_t capacity = !waiting ? static_cast<std::size_t>(kRoundPackets)
                               : lanes == kMultipathWriterLanes ? kMultipathDownlinkCapacity
                                                                : classicDownlinkCapacity(lanes);
  const std::int64_t perLane = kRoundPackets / lanes;
  const std::int64_t total = perLane * lanes;
  Totals totals;
  for (auto _ : state) {
    auto d = newClientDownlink(lanes, capacity, kDownlinkMinimum, systemClock());
    WithCancel session = withCancel(Context());
    Countdown tasks(lanes + 1);
    Round round(totals);
    auto ex = runtime(threads).executor();
    for (int lane = 0; lane < lanes; ++lane) spawn(ex, readLane(*d, session.ctx, lane, perLane, totals, tasks));
    spawn(ex, writeDevice(*d, session.ctx, total, tasks));
    tasks.wait();
    round.end();
  }
  report(state, total, totals);
}
BENCHMARK(BM_DownlinkReaders)->Apply(backPressureCases);

boost::asio::awaitable<void> writeLane(clientLaneAdmission& a, Context ctx, int lane, Countdown& delivered,
                                       Countdown& tasks) {
  std::array<outbound, kBatchPackets> room;
  downstreamQueue& q = a.queue(lane);
  while (!ctx.done()) {
    std::size_t n = q.popClientBatch(room);
    if (n == 0) {
      if (Err e = co_await q.ready().wait(ctx)) break;
      continue;
    }
    co_await simulatedWrite(kWritePerPacket * a.lanes() * static_cast<int>(n));
    a.release(std::span<outbound>(room).first(n));
    delivered.done(static_cast<std::int64_t>(n));
  }
  tasks.done();
}

boost::asio::awaitable<void> feedUplink(clientLaneAdmission& a, Context ctx, Totals& t, Countdown& tasks) {
  const auto lanes = static_cast<std::uint64_t>(a.lanes());
  for (std::int64_t i = 0; i < kRoundPackets; ++i) {
    outbound p = packetAt(static_cast<std::size_t>(i));
    auto spread = static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ULL >> 32;
    int lane = static_cast<int>(spread % lanes);
    if (a.tryEnqueue(lane, p) != clientLaneAdmission::admitResult::full) continue;
    t.refused.fetch_add(1, std::memory_order_relaxed);
    if (Err e = co_await a.enqueue(ctx, lane, p)) break;
  }
  tasks.done();
}

// One uplink task spreading packets over the lanes as a flow hash would; one writer per lane
// taking batches of up to 32 and releasing them through the admission.
void BM_AdmissionUplink(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int lanes = static_cast<int>(state.range(1));
  const bool waiting = state.range(2) != 0;
  const int credit = waiting ? kAdmissionTotalCredit : static_cast<int>(kRoundPackets) + kAdmissionLookahead;
  Totals totals;
  for (auto _ : state) {
    auto a = newFairClientLaneAdmission(lanes, credit, kAdmissionReserve, kAdmissionLookahead);
    WithCancel session = withCancel(Context());
    Countdown delivered(kRoundPackets);
    Countdown tasks(lanes + 1);
    Round round(totals);
    auto ex = runtime(threads).executor();
    for (int lane = 0; lane < lanes; ++lane) spawn(ex, writeLane(*a, session.ctx, lane, delivered, tasks));
    spawn(ex, feedUplink(*a, session.ctx, totals, tasks));
    delivered.wait();
    round.end();
    session.cancel();
    tasks.wait();  // the writers leave their waits before the admission goes
  }
  report(state, kRoundPackets, totals);
}
BENCHMARK(BM_AdmissionUplink)->Apply(backPressureCases);

}  // namespace
}  // namespace kv::tunnel

BENCHMARK_MAIN();
