#include "host/desktop/network/native_routes.h"

namespace kv::desktop {

const ErrTag errInvalidRoute{"invalid route"};
const ErrTag errInvalidRouteOperation{"invalid route operation"};

Route rowRoute(const platform::RouteRow& row) {
  Route r;
  r.Prefix = row.prefix.masked().toString();
  r.Index = row.index;
  r.NextHop = row.nextHop.toString();
  r.Metric = row.metric;
  return r;
}

Result<std::vector<Route>> nativeRouteSnapshot(const Context& ctx, platform::RouteTable& table) {
  auto snap = table.snapshot(ctx);
  if (!snap) return snap.error();
  std::vector<Route> rows;
  rows.reserve(snap->rows.size());
  for (const auto& row : snap->rows) {
    if (ctx.done()) return ctx.err();
    Route r = rowRoute(row);
    auto facts = snap->interfaces.find(platform::InterfaceKey{row.index, row.prefix.addr().is4()});
    r.Disconnected = true;
    if (facts != snap->interfaces.end()) {
      r.InterfaceMetric = facts->second.metric;
      r.Disconnected = !facts->second.connected;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

Err nativeRouteCommand(std::string_view operation, std::string_view prefix, std::uint32_t index,
                       std::string_view nextHop, std::uint32_t metric, platform::RouteTable& table) {
  auto p = IpPrefix::parse(prefix);
  auto hop = IpAddr::parse(nextHop);
  if (!p || !p->valid() || !hop || !hop->valid() || p->addr().is4() != hop->is4()) return Err::make(errInvalidRoute);
  const platform::RouteRow row{p->masked(), index, *hop, metric};
  if (operation == "add") return table.add(row);
  if (operation != "delete") return Err::make(errInvalidRouteOperation);

  // The row as planted is removed at once; only one that is not there is looked up, to tell a row
  // already gone from one another program changed.
  auto removed = table.removeExisting(row);
  if (!removed) return removed.error();
  if (*removed) return {};
  auto live = table.find(row);
  if (!live) return live.error();
  if (!*live) return {};  // already gone
  const Route seen = rowRoute(**live);
  if (seen.Prefix != row.prefix.toString() || seen.Index != index || seen.NextHop != hop->toString() ||
      seen.Metric != metric) {
    return Err::make(platform::errRouteChangedBeforeCleanup);
  }
  return table.remove(row);
}

}  // namespace kv::desktop
