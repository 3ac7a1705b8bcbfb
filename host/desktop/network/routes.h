#pragma once
// The route plan: the row every piece of route code shares, the split routes that send all traffic
// into the adapter without replacing the machine's default routes, the physical route that
// carries an endpoint, the rules for a route the host may own, and the failure of a refused plan.
// Pure functions over copies of route rows; the live table is read elsewhere.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/ip.h"
#include "host/base/json.h"
#include "host/base/result.h"
#include "host/connectionlease/lease.h"
#include "host/startup/startup_trace.h"

namespace kv::desktop {

// Every route the host plants carries this metric; it is how an owned route is told apart.
inline constexpr std::uint32_t kOwnedRouteMetric = 5199;

// One IP route as planned, journalled and read from the live table.
struct Route {
  std::string Kind;    // "" split route or live row, "lease", "bypass", "override"
  std::string Prefix;  // canonical text, e.g. "128.0.0.0/1"
  std::uint32_t Index = 0;  // interface index
  std::string NextHop;      // "0.0.0.0" or "::" on-link
  std::uint32_t Metric = 0;
  std::uint32_t InterfaceMetric = 0;  // live rows only
  bool Disconnected = false;          // live rows only

  friend bool operator==(const Route&, const Route&) = default;
};

// What makes two rows the same route.
struct routeIdentity {
  std::string prefix;
  std::uint32_t index = 0;
  std::string hop;
  std::uint32_t metric = 0;

  static routeIdentity of(const Route& r) { return {r.Prefix, r.Index, r.NextHop, r.Metric}; }
  friend auto operator<=>(const routeIdentity&, const routeIdentity&) = default;
};

// Route JSON as the route journal keeps it: "kind" left out when empty, "interfaceMetric" when 0,
// "disconnected" when false. Decoding is strict about types and ranges and ignores unknown keys.
OrderedJson toJson(const Route& r);
Result<Route> decodeRoute(const Json& v);

// The error of a refused plan; its category reaches the start-up trace and the failure history.
class routePlanningFailure final : public startup::startupDiagnosticError {
 public:
  routePlanningFailure(std::string category, std::string message)
      : category(std::move(category)), message(std::move(message)) {}
  startup::StartupDiagnostic startupDiagnostic() const override { return {category, 0, 0}; }

  std::string category;
  std::string message;
};

// An error whose text is `message` and whose detail is the planning failure.
Err routePlanningError(std::string category, std::string message);

namespace planning {
inline constexpr const char* kPhysicalConflict = "physical_route_conflict";
inline constexpr const char* kRouteConflict = "route_conflict";
inline constexpr const char* kBypassConflict = "bypass_route_conflict";
inline constexpr const char* kBypassUnavailable = "bypass_route_unavailable";
}  // namespace planning

extern const ErrTag errMissingOwnedAdapter;  // "missing owned adapter"
extern const ErrTag errNoPhysicalRoute;      // "no physical route to endpoint"

// The split plan for the adapter `adapterIndex`, checked against the live rows: a physical route
// inside the tunnel's reserved addresses, or any other route with a planned prefix, refuses it.
// With a lease, its host routes come first (DNS servers last to first, IPv6, IPv4), and the
// adapter's own on-link host route for a lease address replaces the planned one.
Result<std::vector<Route>> splitRoutes(std::span<const Route> live, std::uint32_t adapterIndex,
                                       const std::optional<connectionlease::Network>& lease);

// The connected physical row that carries `address`: longest prefix, then the lowest sum of route
// and interface metric, then table order.
Result<Route> bestPhysicalRoute(std::span<const Route> live, const IpAddr& address, std::uint32_t adapterIndex);

// Whether a row is one the host may plant, journal and delete.
bool validOwnedRoute(const Route& r);

// The kind of the answer to a route that would take traffic past the split routes: rows on the
// adapter, planted ahead of the row they answer (on Linux in the session's own table, which the
// kernel consults first; on Windows longer than that row).
inline constexpr std::string_view kOverrideKind = "override";

// Whether `prefix` meets a range that stays on the local network whatever the tunnel does:
// unspecified, loopback, private, link-local, multicast and reserved addresses of either family.
// No answer ever meets one.
bool touchesLocalRange(const IpPrefix& prefix);

// Where the answers go. `ahead`: a table consulted before every other row, so an answer of the same
// prefix wins (Linux). `shared`: the one table beside every other row, where the longest prefix
// and then the lowest metric win (Windows): an answer must be longer than the row it answers.
enum class AnswerTable { ahead, shared };

struct RouteAnswers {
  std::vector<Route> routes;    // kind "override", on the adapter, on-link, metric 5199; by address
  std::vector<Route> answered;  // the rows of `foreign` they answer, in table order
};

// The answers to the rows of `foreign` (the table without the session's own rows) that would take
// traffic past the split routes: every connected row of a physical interface longer than the split
// halves, through a router or on-link (a network that hands out a public subnet as its own), is
// answered on the adapter for its whole prefix but the blocks that stay outside the tunnel:
//   - the local ranges: a link subnet inside a private or link-local range is the local network;
//   - the bypass destinations: the user's way to reach a public LAN directly;
//   - the physical routers' own addresses (the rows' next hops), so that what the link itself
//     asks of its router (DHCP renewals above all) still reaches it.
// A row of the same prefix is answered with the prefix's two halves where the table is shared; a
// host route there cannot be outdone and gets no answer (on Windows those are also the interface's
// own address and its subnet's broadcast).
RouteAnswers overrideRoutes(std::span<const Route> foreign, std::uint32_t adapterIndex,
                            std::span<const IpPrefix> bypass, AnswerTable table);

// Sorts `prefixes` (IPv4 first, then by address, the shorter first) and drops every prefix that
// another one contains.
void reducePrefixes(std::vector<IpPrefix>& prefixes);

// Ordering among physical candidates for one destination: longer prefix, then the lower metric
// sum; false on a tie, so a stable pick keeps table order.
struct physicalCandidate {
  const Route* route = nullptr;
  IpPrefix prefix;
};
bool betterPhysical(const physicalCandidate& a, const physicalCandidate& b);

// The rows that may carry traffic out of the machine: prefix and next hop parse and are of one
// family, on an interface that is neither 0 nor the adapter, and connected.
std::vector<physicalCandidate> physicalCandidates(std::span<const Route> rows, std::uint32_t adapterIndex);

}  // namespace kv::desktop
