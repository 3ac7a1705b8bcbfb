// The device's per-byte work on each side of the tunnel: cutting a 64 KiB segment of an upload into
// packets (one copy and one checksum pass each), and planning a batch of a download's segments
// into merged writes (one checksum pass each over the members that merge).
#include <benchmark/benchmark.h>

#include <vector>

#include "host/tun/coalesce.h"
#include "host/tun/segment.h"
#include "tests/tun/packets.h"

namespace {

using namespace kv::tun;
using namespace kv::tun::testing;

const kv::IpAddr kTun4 = ip("10.77.0.2");
const kv::IpAddr kFar4 = ip("203.0.113.9");
constexpr std::size_t kMss = 1228;  // payload of a 1280-byte packet with timestamps

void BM_SegmentCut(benchmark::State& state) {
  const Bytes segment = ipv4(kTun4, kFar4, 6, tcp(kTun4, kFar4, 1, 1, 0x10, 65535 - 40));
  std::vector<std::uint8_t> out(1500);
  tcpSegmentCutter cutter;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    cutter.start(segment, kMss);
    while (cutter.pending()) bytes += static_cast<std::int64_t>(cutter.next(out));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SegmentCut);

void BM_CoalescePlan(benchmark::State& state) {
  std::vector<Bytes> packets;
  for (std::uint32_t i = 0; i < 32; ++i) {
    packets.push_back(ipv4(kFar4, kTun4, 6, tcp(kFar4, kTun4, 1 + i * kMss, 1, 0x10, kMss)));
    set16(packets.back(), 4, 0x1234 + i);
    set16(packets.back(), 10, 0);
    set16(packets.back(), 10, refChecksum(Bytes(packets.back().begin(), packets.back().begin() + 20)));
  }
  std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
  tcpCoalescer coalescer(128);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto writes = coalescer.plan(views);
    if (writes.size() != 1) state.SkipWithError("the batch did not merge");
    bytes += static_cast<std::int64_t>(writes[0].bytes);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_CoalescePlan);

}  // namespace

BENCHMARK_MAIN();
