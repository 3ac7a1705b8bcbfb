// Per-packet cost of the flow structures: the TCP flow key, the lane hash, and binding capture
// (lookup, sequence tracking and the reference a packet holds) with 1 and 4,000 bindings in the
// table. Each iteration is one packet.

#include <benchmark/benchmark.h>

#include "host/tunnel/dataplane/flow_binding.h"
#include "host/tunnel/dataplane/flow_key.h"
#include "tests/tunnel/dataplane/flow_packets.h"

namespace {

using namespace kv;
using namespace kv::tunnel;
using namespace kv::tunnel::test;

constexpr std::array<std::uint8_t, 16> kSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

flowPacket shape(int family, std::uint16_t sport = 51000) {
  flowPacket p{.sport = sport, .seq = 1, .ack = 1, .flags = kAck | kPsh, .payload = 1200};
  if (family == 6) {
    p = v6(p);
    p.payload = 1180;
  }
  return p;
}

void BM_FlowKey(benchmark::State& state) {
  const auto packet = build(shape(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto key = tcpWSSFlowKey(packet, true);
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlowKey)->Arg(4)->Arg(6);

void BM_FlowLane(benchmark::State& state) {
  flowPacket p = shape(static_cast<int>(state.range(0)));
  if (state.range(1) == 17) {
    p.protocol = 17;
    p.payload = 1000;
  }
  const auto packet = build(p);
  const wssFlowHashSeed seed(kSession);
  for (auto _ : state) {
    int lane = WSSFlowLane(packet, true, 3, seed);
    benchmark::DoNotOptimize(lane);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlowLane)->Args({4, 6})->Args({4, 17})->Args({6, 6});

// The lane hash as the classic uplink calls it with the session id itself.
void BM_FlowLaneBySessionId(benchmark::State& state) {
  const auto packet = build(shape(4));
  for (auto _ : state) {
    int lane = WSSFlowLane(packet, true, 3, kSession);
    benchmark::DoNotOptimize(lane);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlowLaneBySessionId);

// Capture of uplink and downlink packets spread over `bindings` connections, each reference given
// back right away as a lane writer would after sealing.
void BM_BindingCapture(benchmark::State& state) {
  const auto bindings = static_cast<std::uint16_t>(state.range(0));
  ManualClock clock;
  serverRecyclableBindings table(clock);
  std::vector<std::pair<std::vector<std::uint8_t>, bool>> packets;  // bytes, outgoing
  for (std::uint16_t i = 0; i < bindings; ++i) {
    flowPacket p = shape(i % 2 ? 6 : 4, static_cast<std::uint16_t>(20000 + i));
    (void)table.lock().bind(*tcpWSSFlowKey(build(p), true), i % 4, 0);
    packets.emplace_back(build(p), true);
    packets.emplace_back(build(reply(p)), false);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [packet, outgoing] = packets[i];
    auto c = table.capture(packet, outgoing);
    if (c.entry) c.entry->releaseRef();
    benchmark::DoNotOptimize(c);
    if (++i == packets.size()) i = 0;
  }
  if (table.stale() != 0) state.SkipWithError("a packet found no binding");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BindingCapture)->Arg(1)->Arg(4000);

}  // namespace

BENCHMARK_MAIN();
