#include "host/desktop/network/bypass_routes.h"

#include <algorithm>
#include <unordered_set>

namespace kv::desktop {

namespace {

bool countryInUse(const BypassSettings& s) { return s.Enabled && s.ChinaMainland; }

// The best covering candidate: not longer than `p` and holding its address.
const physicalCandidate* cover(const std::vector<physicalCandidate>& candidates, const IpPrefix& p) {
  const physicalCandidate* best = nullptr;
  for (const auto& c : candidates) {
    if (c.prefix.bits() > p.bits() || !c.prefix.contains(p.addr())) continue;
    if (!best || betterPhysical(c, *best)) best = &c;
  }
  return best;
}

Err unavailableRoute() {
  return routePlanningError(planning::kBypassUnavailable, "no physical route for bypass destination");
}

}  // namespace

std::vector<IpPrefix> active(const BypassSettings& s) {
  std::vector<IpPrefix> out;
  if (!s.Enabled) return out;
  for (const auto& rule : s.Rules) {
    if (!rule.Enabled) continue;
    if (auto p = parseBypassPrefix(rule.Prefix)) out.push_back(*p);
  }
  return out;
}

Result<std::vector<IpPrefix>> effective(const BypassSettings& s, const CountrySource& countryList) {
  std::vector<IpPrefix> all = active(s);
  if (countryInUse(s)) {
    auto d = countryList();
    if (!d) return d.error();
    const auto& ps = (*d)->prefixes();
    all.reserve(all.size() + ps.size());
    all.insert(all.end(), ps.begin(), ps.end());
  }
  reducePrefixes(all);
  return all;
}

Result<std::vector<Route>> bypassRoutes(std::span<const Route> physical, std::uint32_t tunnelIndex,
                                        const BypassSettings& settings, const CountrySource& countryList) {
  // The tunnel-side addresses used without a lease must stay inside the tunnel.
  static const IpAddr kProtected[] = {*IpAddr::parse("10.77.0.1"), *IpAddr::parse("fd77:7674::1")};
  auto valid = settings.Validate(kProtected);
  if (!valid) return valid.error();
  auto prefixes = effective(*valid, countryList);
  if (!prefixes) return prefixes.error();

  std::unordered_set<std::string> physicalPrefixes;
  for (const auto& r : physical) physicalPrefixes.insert(r.Prefix);
  const auto candidates = physicalCandidates(physical, tunnelIndex);

  for (const auto& rule : active(*valid)) {
    if (!cover(candidates, rule)) return unavailableRoute();
  }
  const country::Dataset* dataset = nullptr;
  if (countryInUse(*valid)) {
    auto d = countryList();
    if (!d) return d.error();
    dataset = *d;
  }

  std::vector<Route> rows;
  rows.reserve(prefixes->size());
  for (const auto& p : *prefixes) {
    const std::string text = p.toString();
    const physicalCandidate* c = cover(candidates, p);
    if (!c) {
      // Without IPv6 connectivity the guard answers for these destinations.
      if (dataset && p.addr().is6() && dataset->Contains(p.addr())) continue;
      return unavailableRoute();
    }
    if (c->route->Prefix == text) continue;  // the table already routes exactly this prefix
    if (physicalPrefixes.contains(text)) {
      return routePlanningError(planning::kBypassConflict, "bypass route conflicts with existing route");
    }
    rows.push_back(Route{"bypass", text, c->route->Index, c->route->NextHop, kOwnedRouteMetric, 0, false});
  }
  return rows;
}

}  // namespace kv::desktop
