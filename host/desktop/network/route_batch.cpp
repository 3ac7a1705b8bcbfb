#include "host/desktop/network/route_batch.h"

#include <set>

namespace kv::desktop {

const ErrTag errRouteBatchCapacity{"route batch capacity exceeded"};
const ErrTag errInvalidRouteBatch{"invalid route batch"};

namespace {

std::set<routeIdentity> identities(std::span<const Route> rows) {
  std::set<routeIdentity> out;
  for (const auto& r : rows) out.insert(routeIdentity::of(r));
  return out;
}

}  // namespace

RouteDelta routeDelta(std::span<const Route> oldRoutes, std::span<const Route> newRoutes) {
  const auto oldSet = identities(oldRoutes), newSet = identities(newRoutes);
  RouteDelta d;
  for (const auto& r : oldRoutes) {
    const bool follows = r.Kind == "bypass" || r.Kind == kOverrideKind;
    if (follows && !newSet.contains(routeIdentity::of(r))) d.removed.push_back(r);
  }
  for (const auto& r : newRoutes) {
    if (!oldSet.contains(routeIdentity::of(r))) d.added.push_back(r);
  }
  return d;
}

Err applyRouteBatch(const Context& ctx, std::span<const Route> oldRoutes, std::span<const Route> newRoutes,
                    const PersistRoutes& persist, std::span<const Route> live, const RouteCommand& command) {
  RouteDelta d = routeDelta(oldRoutes, newRoutes);
  if (d.removed.empty() && d.added.empty()) return {};
  if (oldRoutes.size() + d.added.size() > kMaxBatchRoutes) return Err::make(errRouteBatchCapacity);
  std::vector<Route> widened(oldRoutes.begin(), oldRoutes.end());
  widened.insert(widened.end(), d.added.begin(), d.added.end());
  for (const auto& r : widened) {
    if (!validOwnedRoute(r)) return Err::make(errInvalidRouteBatch);
  }
  if (ctx.done()) return ctx.err();
  if (Err e = persist(widened)) return e;
  const auto liveSet = identities(live);
  for (const auto& r : d.removed) {
    if (ctx.done()) return ctx.err();
    if (!liveSet.contains(routeIdentity::of(r))) continue;  // the system dropped it already
    if (Err e = command(ctx, "delete", r)) return e;
  }
  for (const auto& r : d.added) {
    if (ctx.done()) return ctx.err();
    if (Err e = command(ctx, "add", r)) return e;
  }
  if (ctx.done()) return ctx.err();
  return persist(newRoutes);
}

boost::asio::awaitable<void> runBypassRefresh(Context ctx, std::shared_ptr<Channel<bool>> events,
                                              std::function<boost::asio::awaitable<Err>(const Context&)> refresh,
                                              std::function<void(const Err&)> fail) {
  for (;;) {
    auto ev = co_await events->receive(ctx);
    if (!ev || ctx.done()) co_return;
    Err e = co_await refresh(ctx);
    if (!e) continue;
    if (ctx.done() || is(e, errCanceled)) co_return;
    fail(e);
    co_return;
  }
}

}  // namespace kv::desktop
