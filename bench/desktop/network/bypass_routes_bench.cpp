// Bypass planning with the whole country list, as every route refresh does it while the
// mainland-China switch is on, against a route table of a typical size.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "host/desktop/network/bypass_routes.h"

namespace {

using kv::desktop::Route;

std::vector<Route> physicalTable(int lanRoutes) {
  std::vector<Route> rows = {{"", "0.0.0.0/0", 3, "192.168.1.1", 25, 10}, {"", "::/0", 3, "fe80::1", 25, 10}};
  for (int i = 0; i < lanRoutes; ++i) {
    rows.push_back({"", "172.20." + std::to_string(i) + ".0/24", 4, "0.0.0.0", 256, 5});
  }
  return rows;
}

void BM_BypassRoutesWithCountryList(benchmark::State& state) {
  const auto table = physicalTable(static_cast<int>(state.range(0)));
  const kv::desktop::BypassSettings settings{true, {{"198.51.100.7", true}, {"203.0.113.0/24", true}}, true};
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = kv::desktop::bypassRoutes(table, 7, settings);
    rows = r.ok() ? r->size() : 0;
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_BypassRoutesWithCountryList)->Arg(0)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
