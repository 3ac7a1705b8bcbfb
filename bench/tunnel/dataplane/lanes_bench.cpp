// Per-packet cost of the uplink lane admission, the downstream queues and the downlink, with a mix
// of TCP data, pure acknowledgements and UDP over a dozen flows. "per_packet" is the time per packet
// through the structure (in, out and released). The packets carry no pooled buffer, so only the
// structures themselves are measured.

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "host/base/clock.h"
#include "host/tunnel/dataplane/downlink.h"
#include "host/tunnel/dataplane/downstream_queue.h"
#include "host/tunnel/dataplane/lane_admission.h"
#include "tests/tunnel/dataplane/downstream_queue_packets.h"

namespace kv::tunnel {
namespace {

using namespace kv::tunnel::packets;

class Traffic {
 public:
  outbound next() {
    auto& b = bytes_[at_++ % bytes_.size()];
    outbound p;
    p.payload = {b.data(), b.size()};
    return p;
  }

 private:
  std::vector<std::vector<std::uint8_t>> bytes_ = mixedTraffic(256);
  std::size_t at_ = 0;
};

void perPacket(benchmark::State& state, std::int64_t packets) {
  state.SetItemsProcessed(packets);
  state.counters["per_packet"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Packets spread over the lanes as a flow hash would; each lane writer takes batches of up to 32.
// Arg 1: the admission is kept at its limit, so releases promote deferred packets.
void BM_Admission(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  const bool saturated = state.range(1) != 0;
  Traffic traffic;
  auto a = newFairClientLaneAdmission(lanes, kAdmissionTotalCredit, kAdmissionReserve, kAdmissionLookahead);
  std::array<outbound, kBatchPackets> room;
  std::uint64_t seq = 0;
  auto laneOf = [&](std::uint64_t s) { return static_cast<int>((s * 0x9e3779b97f4a7c15ULL >> 32) % lanes); };
  if (saturated) {
    for (;;) {
      outbound p = traffic.next();
      if (a->tryEnqueue(laneOf(seq), p) == clientLaneAdmission::admitResult::full) break;
      ++seq;
    }
  }
  auto offer = [&](int most) {
    for (int i = 0; i < most; ++i) {
      outbound p = traffic.next();
      if (a->tryEnqueue(laneOf(seq), p) == clientLaneAdmission::admitResult::full) return;
      ++seq;
    }
  };
  // One batch from `lane`, written and released.
  auto write = [&](int lane) {
    std::size_t n = a->queue(lane).popClientBatch(room);
    a->release(std::span<outbound>(room).first(n));
    return static_cast<std::int64_t>(n);
  };
  std::int64_t packets = 0;
  for (auto _ : state) {
    if (saturated) {
      for (int lane = 0; lane < lanes; ++lane) packets += write(lane);
      offer(1000);
    } else {
      offer(32);
      for (int lane = 0; lane < lanes; ++lane) {
        while (std::int64_t n = write(lane)) packets += n;
      }
    }
  }
  perPacket(state, packets);
  a->drain();
}
BENCHMARK(BM_Admission)->ArgNames({"lanes", "saturated"})->ArgsProduct({{1, 3, 7}, {0, 1}});

// One queue with `depth` packets standing in it: push one, pop one.
void BM_QueuePushPop(benchmark::State& state) {
  Traffic traffic;
  downstreamQueue q(992);
  q.setAckPriority(true);
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    outbound p = traffic.next();
    q.push(p);
  }
  std::int64_t packets = 0;
  outbound out;
  for (auto _ : state) {
    outbound p = traffic.next();
    q.push(p);
    q.pop(out);
    benchmark::DoNotOptimize(out.payload.data());
    ++packets;
  }
  perPacket(state, packets);
}
BENCHMARK(BM_QueuePushPop)->ArgName("depth")->Arg(0)->Arg(32)->Arg(512);

// Pushes 32 packets, then takes them as a lane writer does, in batches.
void BM_QueueBatchPop(benchmark::State& state) {
  Traffic traffic;
  downstreamQueue q(992);
  q.setAckPriority(true);
  std::array<outbound, kBatchPackets> room;
  std::int64_t packets = 0;
  for (auto _ : state) {
    for (int i = 0; i < 32; ++i) {
      outbound p = traffic.next();
      q.push(p);
    }
    while (std::size_t n = q.popClientBatch(room)) {
      packets += static_cast<std::int64_t>(n);
      for (std::size_t i = 0; i < n; ++i) room[i].release();
    }
  }
  perPacket(state, packets);
}
BENCHMARK(BM_QueueBatchPop);

// Lane readers filling the downlink's lanes in turn, the device writer taking one packet at a time.
void BM_Downlink(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  Traffic traffic;
  ManualClock clock;
  std::size_t capacity = lanes == 7 ? kMultipathDownlinkCapacity : classicDownlinkCapacity(lanes);
  auto d = newClientDownlink(lanes, capacity, kDownlinkMinimum, clock);
  std::int64_t packets = 0;
  std::uint64_t seq = 0;
  packetPayload out;
  for (auto _ : state) {
    for (int i = 0; i < 32; ++i) {
      outbound p = traffic.next();
      d->tryEnqueue(static_cast<int>(seq++ % static_cast<std::uint64_t>(lanes)), p);
    }
    while (d->tryTake(out)) {
      out.release();
      ++packets;
    }
  }
  perPacket(state, packets);
}
BENCHMARK(BM_Downlink)->ArgName("lanes")->Arg(1)->Arg(3)->Arg(7);

}  // namespace
}  // namespace kv::tunnel

BENCHMARK_MAIN();
