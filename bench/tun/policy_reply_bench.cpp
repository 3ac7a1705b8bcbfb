// Cost of refusing one withheld packet: the checks, one checksum pass over the packet and the new
// refusal buffer, for a TCP SYN (reset) and a full-size UDP datagram (ICMP / ICMPv6 with a quote).
#include <benchmark/benchmark.h>

#include "host/tun/policy_reply.h"
#include "tests/tun/packets.h"

namespace {

using namespace kv::tun;
using namespace kv::tun::testing;

const kv::IpAddr kTun4 = ip("10.77.0.2");
const kv::IpAddr kTun6 = ip("fd77:7674::2");

Bytes sample(int kind) {
  const kv::IpAddr far4 = ip("203.0.113.9"), far6 = ip("2001:db8::9");
  switch (kind) {
    case 0: return ipv4(kTun4, far4, 6, tcp(kTun4, far4, 1000, 0, 0x02));
    case 1: return ipv4(kTun4, far4, 17, udp(kTun4, far4, 1280 - 28));
    default: return ipv6(kTun6, far6, 17, udp(kTun6, far6, 1280 - 48));
  }
}

void BM_PolicyReply(benchmark::State& state) {
  const Bytes packet = sample(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = policyReply(packet, kTun4, kTun6, true);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "tcp4 syn" : state.range(0) == 1 ? "udp4 1280" : "udp6 1280");
}
BENCHMARK(BM_PolicyReply)->Arg(0)->Arg(1)->Arg(2);

void BM_DirectRouteFailureReply(benchmark::State& state) {
  const Bytes packet = sample(2);
  for (auto _ : state) {
    auto r = DirectRouteFailureReply(packet, kTun4, kTun6);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectRouteFailureReply);

}  // namespace
BENCHMARK_MAIN();
