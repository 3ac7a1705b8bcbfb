#pragma once
// The network session of one connection attempt: it owns everything the host changes on the
// machine for it (the adapter, its addresses, MTU, metric and DNS, the owned routes, the route
// journal and the watchdog child) and undoes it on close. The factory checks, resolves and plans
// what can be settled before the tunnel exists; Commit configures the adapter and plants the
// routes once the tunnel is ready; a route observer keeps the owned routes and the pinned sockets
// on the physical path the machine's own route table gives.
//
// Locks: `mu` serialises Commit, Close and the route refresh and may be held while taking the
// reader/writer lock of the endpoints (`transportMu`), never the reverse.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "host/base/clock.h"
#include "host/desktop/network/bootstrap_endpoints.h"
#include "host/desktop/network/bypass_routes.h"
#include "host/desktop/network/network_session.h"
#include "host/desktop/store/user_store.h"
#include "host/platform/route_table.h"

namespace kv::desktop {

inline constexpr auto kBootstrapBudget = std::chrono::seconds(6);
inline constexpr auto kCloseRecoveryLimit = std::chrono::seconds(35);
inline constexpr auto kRefreshLimit = std::chrono::seconds(15);
inline constexpr std::string_view kControlPort = "443";

extern const ErrTag errNetworkClosed;              // "network closed"
extern const ErrTag errUnexpectedQuicDestination;  // "unexpected QUIC destination"
extern const ErrTag errInvalidQuicPort;            // "invalid QUIC port"
extern const ErrTag errNoPhysicalQuicDestination;  // "no physical QUIC destination"
extern const ErrTag errNoProtectedQuicInterface;   // "no protected QUIC interface"

// What the session takes from its host: the built-in service endpoints and the process's
// services. Only main reads the compiled-in values.
struct NetworkOptions {
  std::string controlOrigin;                // "https://host"
  std::vector<std::string> controlProxies;  // the built-in control proxy URLs
  BootstrapResolve resolve;                 // bootstrap resolution (context, host, "ip4")
  // The classifying category of a failed bootstrap resolution (the control client's probe category).
  std::function<std::string(const Err&)> probeCategory;
  boost::asio::any_io_executor executor;  // the route observer's task runs here
  Clock* clock = nullptr;                 // null: systemClock()
  std::string watchdogProgram;            // empty: this process's own program
  platform::RouteTable* table = nullptr;  // null: the system's
  std::string resolvedBus;                // empty: the system bus
  CountrySource countryList = country::Default;
};

// The factory bound to the store; the connection manager calls it once per attempt.
NetworkFactory NewWindowsNetworkFactory(std::shared_ptr<UserStore> store, NetworkOptions options);

}  // namespace kv::desktop
