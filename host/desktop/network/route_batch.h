#pragma once
// Route batches: moving the owned route set from one list to another so that the journal on disk
// always lists every route that may be in the table (widened to old plus added before anything
// changes, narrowed to the new set only after every change succeeded); and the refresh loop that
// turns route-change notices into refreshes, one at a time, ending at its first failure.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/result.h"
#include "host/base/sync.h"
#include "host/desktop/network/routes.h"

namespace kv::desktop {

inline constexpr std::size_t kMaxBatchRoutes = 40'000;

extern const ErrTag errRouteBatchCapacity;  // "route batch capacity exceeded"
extern const ErrTag errInvalidRouteBatch;   // "invalid route batch"

struct RouteDelta {
  std::vector<Route> removed;  // old bypass and override rows that the new set lacks; no other kind is ever removed
  std::vector<Route> added;    // new rows that the old set lacks
};
RouteDelta routeDelta(std::span<const Route> oldRoutes, std::span<const Route> newRoutes);

using PersistRoutes = std::function<Err(std::span<const Route>)>;
using RouteCommand = std::function<Err(const Context&, std::string_view action, const Route&)>;

Err applyRouteBatch(const Context& ctx, std::span<const Route> oldRoutes, std::span<const Route> newRoutes,
                    const PersistRoutes& persist, std::span<const Route> live, const RouteCommand& command);

// Waits for an event (or the end of `ctx`), runs `refresh`, and again; the first failure that is
// not a cancellation goes to `fail` and ends the loop.
boost::asio::awaitable<void> runBypassRefresh(Context ctx, std::shared_ptr<Channel<bool>> events,
                                              std::function<boost::asio::awaitable<Err>(const Context&)> refresh,
                                              std::function<void(const Err&)> fail);

}  // namespace kv::desktop
