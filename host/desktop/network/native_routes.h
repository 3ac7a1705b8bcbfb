#pragma once
// The machine's route table as `Route` rows, and the one-row change that deletes a route only
// while the live row is still exactly the one the host planted.

#include <cstdint>
#include <string_view>
#include <vector>

#include "host/base/context.h"
#include "host/base/result.h"
#include "host/desktop/network/routes.h"
#include "host/platform/route_table.h"

namespace kv::desktop {

extern const ErrTag errInvalidRoute;               // "invalid route"
extern const ErrTag errInvalidRouteOperation;      // "invalid route operation"

// The live table in table order, each row with the metric and connection state of its interface
// and family; an interface the table's facts do not list counts as disconnected with metric 0.
Result<std::vector<Route>> nativeRouteSnapshot(const Context& ctx,
                                               platform::RouteTable& table = platform::systemRouteTable());
inline Result<std::vector<Route>> snapshotRoutes(const Context& ctx) { return nativeRouteSnapshot(ctx); }

// A live row as a `Route`: the empty kind, canonical texts, no interface facts.
Route rowRoute(const platform::RouteRow& row);

// "add" plants the row; "delete" removes it when the live row with its interface, prefix and next
// hop still has its metric (platform::errRouteChangedBeforeCleanup otherwise, leaving it in place), and
// succeeds without a change when there is no such row. Prefix and next hop must parse as one
// family (errInvalidRoute). Nothing here checks ownership; routeCommand does.
// `ahead`: the row of the session's own table (platform::RouteRow).
Err nativeRouteCommand(std::string_view operation, std::string_view prefix, std::uint32_t index,
                       std::string_view nextHop, std::uint32_t metric,
                       platform::RouteTable& table = platform::systemRouteTable(), bool ahead = false);

}  // namespace kv::desktop
