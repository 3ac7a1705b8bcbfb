#pragma once
// A route table in memory for tests of route code above the platform seam.

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "host/platform/route_table.h"

namespace kv::test {

// A route table in memory that behaves as the system's does for the host: the lookup finds a row
// by interface, prefix and next hop; removal takes exactly the row asked for.
class FakeRouteTable final : public platform::RouteTable {
 public:
  std::vector<platform::RouteRow> rows;
  std::map<platform::InterfaceKey, platform::InterfaceFacts> interfaces;
  bool isElevated = true;
  Err snapshotError;
  std::function<void()> beforeFind;  // another program acting between snapshot and lookup
  int removeCalls = 0;

  Result<platform::RouteSnapshot> snapshot(const Context&) override {
    if (snapshotError) return snapshotError;
    return platform::RouteSnapshot{rows, interfaces};
  }
  Err add(const platform::RouteRow& r) override {
    rows.push_back(r);
    return {};
  }
  Result<std::optional<platform::RouteRow>> find(const platform::RouteRow& key) override {
    if (beforeFind) beforeFind();
    std::optional<platform::RouteRow> found;
    for (const auto& r : rows) {
      if (r.prefix != key.prefix || r.index != key.index || r.nextHop != key.nextHop) continue;
      if (r.metric == key.metric) return std::optional<platform::RouteRow>(r);
      if (!found) found = r;
    }
    return found;
  }
  Err remove(const platform::RouteRow& r) override {
    ++removeCalls;
    std::erase(rows, r);
    return {};
  }
  bool elevated() override { return isElevated; }

  bool has(const platform::RouteRow& r) const { return std::find(rows.begin(), rows.end(), r) != rows.end(); }
};

}  // namespace kv::test
