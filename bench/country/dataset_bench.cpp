// Membership cost of the country list (asked for every packet leaving the adapter while the
// mainland-China bypass is on) and the one-time cost of checking the built-in list.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "host/country/dataset.h"

namespace {

using kv::IpAddr;

const kv::country::Dataset& dataset() { return *kv::country::Default().value(); }

// Addresses spread over the whole space plus, for IPv6 (where random addresses almost never hit),
// addresses inside listed prefixes, so both outcomes of the search are measured.
std::vector<IpAddr> addresses(bool v4) {
  std::mt19937_64 rng(7);
  std::vector<IpAddr> out;
  const auto& ps = dataset().prefixes();
  for (int i = 0; i < 4096; ++i) {
    if (v4) {
      const auto r = static_cast<std::uint32_t>(rng());
      out.push_back(IpAddr::v4({static_cast<std::uint8_t>(r >> 24), static_cast<std::uint8_t>(r >> 16),
                                static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r)}));
      continue;
    }
    std::array<std::uint8_t, 16> b{};
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    if (i % 2 == 0) {
      const auto& p = ps[kv::country::kBuiltinFacts.ipv4 + rng() % kv::country::kBuiltinFacts.ipv6];
      const auto& base = p.addr().bytes16();
      for (int bit = 0; bit < p.bits(); ++bit) {
        const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
        b[bit / 8] = static_cast<std::uint8_t>((b[bit / 8] & ~mask) | (base[bit / 8] & mask));
      }
    } else {
      b[0] = 0x24;  // near the listed space, mostly outside it
    }
    out.push_back(IpAddr::v6(b));
  }
  return out;
}

void containsBench(benchmark::State& state, bool v4) {
  const auto& d = dataset();
  const auto addrs = addresses(v4);
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += d.Contains(addrs[i++ & (addrs.size() - 1)]);
  }
  benchmark::DoNotOptimize(hits);
  state.counters["hit_ratio"] = benchmark::Counter(static_cast<double>(hits) / static_cast<double>(state.iterations()));
}

void BM_ContainsIPv4(benchmark::State& state) { containsBench(state, true); }
void BM_ContainsIPv6(benchmark::State& state) { containsBench(state, false); }

void BM_CheckBuiltInList(benchmark::State& state) {
  for (auto _ : state) {
    auto r = kv::country::Parse(kv::country::builtinList(), kv::country::kBuiltinFacts.sha256,
                                kv::country::kBuiltinFacts.ipv4, kv::country::kBuiltinFacts.ipv6);
    benchmark::DoNotOptimize(r.ok());
  }
}

BENCHMARK(BM_ContainsIPv4);
BENCHMARK(BM_ContainsIPv6);
BENCHMARK(BM_CheckBuiltInList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
