#pragma once
// The route journal: every route the host owns is written to network-recovery.dpapi before it is
// planted and leaves it only after it has been deleted, so that recovery can remove exactly what
// a host left behind, and nothing that another program changed or planted since.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "host/base/context.h"
#include "host/base/json.h"
#include "host/base/result.h"
#include "host/desktop/network/routes.h"
#include "host/desktop/store/user_store.h"
#include "host/platform/route_table.h"

namespace kv::desktop {

inline constexpr std::size_t kMaxJournalRoutes = 40'000;
// The journal must hold every owned route, up to 40,000 of them, before they are planted: far
// more than the other protected files' 131,072 bytes. The largest route's JSON is under 200 bytes.
inline constexpr std::size_t kMaxJournalBytes = 8u << 20;              // plaintext
inline constexpr std::size_t kMaxJournalFileBytes = kMaxJournalBytes + 65'536;  // protected

extern const ErrTag errInvalidRecoveryJournal;     // "invalid recovery journal"
extern const ErrTag errInvalidRecoveryRoute;       // "invalid recovery route"
extern const ErrTag errInvalidOwnedRecoveryRoute;  // "invalid owned recovery route"
extern const ErrTag errInvalidOwnedRoute;          // "invalid owned route"

struct routeJournal {
  std::int64_t Version = 1;
  std::int64_t PID = 0;  // the host that may own the routes
  std::vector<Route> Routes;
};

// {"version", "pid", "routes"}; no routes are written as null.
OrderedJson toJson(const routeJournal& j);
// Strict: version 1, a pid from 1 to 2^32 - 1, at most kMaxJournalRoutes routes, each a valid
// owned route (errInvalidRecoveryRoute); anything else is errInvalidRecoveryJournal.
Result<routeJournal> decodeJournal(std::string_view text);

// The journal as the store's folder holds it. A missing file is platform::errFileNotFound.
Result<routeJournal> loadJournal(const UserStore& store);
// Protects the journal for the current user and replaces the file atomically.
Err saveJournal(UserStore& store, std::int64_t version, std::int64_t pid, std::span<const Route> routes);

// Deletes, from the last owned route to the first, each one whose identity is among the live
// rows; the first error stops it, leaving the routes not yet visited. An owned route that is not
// a valid owned route refuses the whole call before anything is deleted.
Err cleanupOwnedRoutes(std::span<const Route> owned, std::span<const Route> live,
                       const std::function<Err(const Route&)>& remove);

// The one way the host changes a route: only valid owned routes, only while `ctx` lasts.
Err routeCommand(const Context& ctx, std::string_view operation, const Route& route,
                 platform::RouteTable& table = platform::systemRouteTable());

// What UserStore::RecoverNetwork does, over the given table. `onStep`, when set, hears of every
// owned route removed and of the host changes restored, as each completes.
Err recoverNetwork(UserStore& store, const Context& ctx, std::uint32_t pid, platform::RouteTable& table,
                   const std::function<void()>& onStep = {});

}  // namespace kv::desktop
