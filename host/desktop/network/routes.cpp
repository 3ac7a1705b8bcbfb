#include "host/desktop/network/routes.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "host/desktop/store/bypass.h"

namespace kv::desktop {

const ErrTag errMissingOwnedAdapter{"missing owned adapter"};
const ErrTag errNoPhysicalRoute{"no physical route to endpoint"};

namespace {

constexpr const char* kOnLink4 = "0.0.0.0";
constexpr const char* kOnLink6 = "::";

const char* onLinkHop(const IpAddr& a) { return a.is4() ? kOnLink4 : kOnLink6; }
bool isOnLinkHop(const std::string& hop) { return hop == kOnLink4 || hop == kOnLink6; }

// The split template in its order: the no-lease DNS server and IPv6 subnet, then the halves.
struct templateRow {
  const char* prefix;
  const char* hop;
};
constexpr templateRow kSplitTemplate[] = {
    {"10.77.0.1/32", kOnLink4}, {"fd77:7674::/120", kOnLink6}, {"0.0.0.0/1", kOnLink4},
    {"128.0.0.0/1", kOnLink4},  {"::/1", kOnLink6},            {"8000::/1", kOnLink6},
};
constexpr std::size_t kFirstHalf = 2;  // template rows from here on are the four halves

Route ownedRow(std::string kind, std::string prefix, std::uint32_t index, std::string hop) {
  return Route{std::move(kind), std::move(prefix), index, std::move(hop), kOwnedRouteMetric, 0, false};
}

IpPrefix hostPrefix(const IpAddr& a) { return IpPrefix(a, a.bitLen()); }

std::uint64_t metricSum(const Route& r) { return std::uint64_t{r.Metric} + r.InterfaceMetric; }

bool readUint32(const Json& obj, const char* key, bool required, std::uint32_t& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return !required;
  std::uint64_t v = 0;
  if (!readUint64(*it, v) || v > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

OrderedJson toJson(const Route& r) {
  OrderedJson j;
  if (!r.Kind.empty()) j["kind"] = r.Kind;
  j["prefix"] = r.Prefix;
  j["index"] = r.Index;
  j["nextHop"] = r.NextHop;
  j["metric"] = r.Metric;
  if (r.InterfaceMetric != 0) j["interfaceMetric"] = r.InterfaceMetric;
  if (r.Disconnected) j["disconnected"] = true;
  return j;
}

Result<Route> decodeRoute(const Json& v) {
  if (!v.is_object()) return Err::make("route: not an object");
  Route r;
  auto text = [&v](const char* key, bool required, std::string& out) {
    auto it = v.find(key);
    if (it == v.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("kind", false, r.Kind)) return Err::make("route: invalid kind");
  if (!text("prefix", true, r.Prefix)) return Err::make("route: invalid prefix");
  if (!readUint32(v, "index", true, r.Index)) return Err::make("route: invalid index");
  if (!text("nextHop", true, r.NextHop)) return Err::make("route: invalid nextHop");
  if (!readUint32(v, "metric", true, r.Metric)) return Err::make("route: invalid metric");
  if (!readUint32(v, "interfaceMetric", false, r.InterfaceMetric)) return Err::make("route: invalid interfaceMetric");
  if (auto it = v.find("disconnected"); it != v.end()) {
    if (!it->is_boolean()) return Err::make("route: invalid disconnected");
    r.Disconnected = it->get<bool>();
  }
  return r;
}

Err routePlanningError(std::string category, std::string message) {
  std::string text = message;
  return Err::withDetail(std::make_shared<routePlanningFailure>(std::move(category), std::move(message)),
                         std::move(text));
}

bool betterPhysical(const physicalCandidate& a, const physicalCandidate& b) {
  if (a.prefix.bits() != b.prefix.bits()) return a.prefix.bits() > b.prefix.bits();
  return metricSum(*a.route) < metricSum(*b.route);
}

std::vector<physicalCandidate> physicalCandidates(std::span<const Route> rows, std::uint32_t adapterIndex) {
  std::vector<physicalCandidate> out;
  for (const auto& r : rows) {
    if (r.Disconnected || r.Index == 0 || r.Index == adapterIndex) continue;
    auto prefix = IpPrefix::parse(r.Prefix);
    auto hop = IpAddr::parse(r.NextHop);
    if (!prefix || !prefix->valid() || !hop || hop->is4() != prefix->addr().is4()) continue;
    out.push_back({&r, *prefix});
  }
  return out;
}

Result<std::vector<Route>> splitRoutes(std::span<const Route> live, std::uint32_t adapterIndex,
                                       const std::optional<connectionlease::Network>& lease) {
  if (adapterIndex == 0) return Err::make(errMissingOwnedAdapter);

  std::vector<Route> planned;
  std::vector<IpPrefix> reserved;
  std::vector<std::string> leaseHosts;  // the lease's own addresses as host prefixes
  if (!lease) {
    for (const auto& row : kSplitTemplate) planned.push_back(ownedRow("", row.prefix, adapterIndex, row.hop));
    // Without a lease the adapter takes its addresses and DNS server from these subnets.
    reserved = {*IpPrefix::parse("10.77.0.0/24"), *IpPrefix::parse("fd77:7674::/120")};
  } else {
    if (Err e = lease->Validate()) return e;
    std::vector<IpAddr> addrs;  // IPv4, IPv6, DNS servers in lease order
    addrs.push_back(*IpAddr::parse(lease->IPv4));
    if (!lease->IPv6.empty()) addrs.push_back(*IpAddr::parse(lease->IPv6));
    const std::size_t ownCount = addrs.size();
    for (const auto& dns : lease->DNS) addrs.push_back(*IpAddr::parse(dns));

    for (std::size_t i = 0; i < addrs.size(); ++i) {
      reserved.push_back(hostPrefix(addrs[i]));
      if (i < ownCount) leaseHosts.push_back(reserved.back().toString());
    }
    // Each lease host route goes in front, so the last DNS server ends up first.
    for (auto it = addrs.rbegin(); it != addrs.rend(); ++it) {
      planned.push_back(ownedRow("lease", hostPrefix(*it).toString(), adapterIndex, onLinkHop(*it)));
    }
    for (std::size_t i = kFirstHalf; i < std::size(kSplitTemplate); ++i) {
      planned.push_back(ownedRow("", kSplitTemplate[i].prefix, adapterIndex, kSplitTemplate[i].hop));
    }
  }

  std::vector<bool> dropped(planned.size(), false);
  for (const auto& row : live) {
    if (row.Index != adapterIndex && !row.Disconnected) {
      if (auto p = IpPrefix::parse(row.Prefix); p && p->valid()) {
        for (const auto& r : reserved) {
          if (p->bits() >= r.bits() && r.contains(p->addr())) {
            return routePlanningError(planning::kPhysicalConflict, "physical route conflicts with reserved tunnel subnet");
          }
        }
      }
    }
    for (std::size_t i = 0; i < planned.size(); ++i) {
      const Route& plan = planned[i];
      if (plan.Prefix != row.Prefix) continue;
      // Windows puts an on-link host route on the adapter for each address netsh assigns: that
      // one stands in for ours. Anything else with a planned prefix is another VPN's.
      const bool adaptersOwn = std::find(leaseHosts.begin(), leaseHosts.end(), plan.Prefix) != leaseHosts.end() &&
                               row.Index == adapterIndex && !row.Disconnected && row.Kind.empty() &&
                               row.Metric != kOwnedRouteMetric && isOnLinkHop(row.NextHop) &&
                               row.NextHop == plan.NextHop;
      if (!adaptersOwn) return routePlanningError(planning::kRouteConflict, "another split-route VPN is active");
      dropped[i] = true;
    }
  }

  std::vector<Route> out;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    if (!dropped[i]) out.push_back(std::move(planned[i]));
  }
  return out;
}

Result<Route> bestPhysicalRoute(std::span<const Route> live, const IpAddr& address, std::uint32_t adapterIndex) {
  const physicalCandidate* best = nullptr;
  const auto candidates = physicalCandidates(live, adapterIndex);
  for (const auto& c : candidates) {
    if (!c.prefix.contains(address)) continue;
    if (!best || betterPhysical(c, *best)) best = &c;
  }
  if (!best) return Err::make(errNoPhysicalRoute);
  return *best->route;
}

bool validOwnedRoute(const Route& r) {
  if (r.Index == 0 || r.Metric != kOwnedRouteMetric) return false;
  auto prefix = IpPrefix::parse(r.Prefix);
  auto hop = IpAddr::parse(r.NextHop);
  if (!prefix || !prefix->valid() || !hop || prefix->masked().toString() != r.Prefix) return false;
  if (prefix->addr().is4() != hop->is4()) return false;

  if (r.Kind == "lease") {
    const IpAddr& a = prefix->addr();
    return prefix->isSingleIp() && isOnLinkHop(r.NextHop) && !a.isLoopback() && !a.isMulticast() &&
           !a.isUnspecified();
  }
  if (r.Kind == "bypass") {
    return parseBypassPrefix(r.Prefix).ok() && !hop->isMulticast() && !hop->isLoopback();
  }
  if (r.Kind == kOverrideKind) {
    const int halves = 1;  // the split routes' length: an answer is always longer
    return prefix->bits() > halves && !touchesLocalRange(*prefix) && isOnLinkHop(r.NextHop);
  }
  if (r.Kind.empty()) {
    const bool split = std::any_of(std::begin(kSplitTemplate), std::end(kSplitTemplate),
                                   [&r](const templateRow& t) { return r.Prefix == t.prefix; });
    return split && isOnLinkHop(r.NextHop);
  }
  return false;
}

namespace {

const std::vector<IpPrefix>& localRanges() {
  static const std::vector<IpPrefix> kLocal = [] {
    std::vector<IpPrefix> out;
    for (const char* p : {"0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                          "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4", "::/128", "::1/128", "::ffff:0:0/96",
                          "fc00::/7", "fe80::/10", "ff00::/8"}) {
      out.push_back(*IpPrefix::parse(p));
    }
    return out;
  }();
  return kLocal;
}

// The two prefixes one bit longer that make up `p` (masked, shorter than a host prefix).
std::pair<IpPrefix, IpPrefix> halves(const IpPrefix& p) {
  auto b = p.addr().bytes16();  // IPv4 in its mapped form
  const int bit = (p.addr().is4() ? 96 : 0) + p.bits();
  b[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  const IpAddr upper = p.addr().is4() ? IpAddr::v4({b[12], b[13], b[14], b[15]}) : IpAddr::v6(b);
  return {IpPrefix(p.addr(), p.bits() + 1), IpPrefix(upper, p.bits() + 1)};
}

// The blocks of `p` outside `holes`, every one of which lies inside `p`; sorted by address, none
// overlapping another. A hole no shorter than `p` is `p` itself.
void carveInside(const IpPrefix& p, std::span<const IpPrefix> holes, std::vector<IpPrefix>& out) {
  if (holes.empty()) {
    out.push_back(p);
    return;
  }
  if (holes.front().bits() <= p.bits()) return;
  const auto [lower, upper] = halves(p);
  const IpAddr& split = upper.addr();
  const auto mid =
      std::partition_point(holes.begin(), holes.end(), [&split](const IpPrefix& h) { return h.addr() < split; });
  carveInside(lower, {holes.begin(), mid}, out);
  carveInside(upper, {mid, holes.end()}, out);
}

// The blocks of `p` outside `holes` (reduced: sorted, none inside another), appended to `out`.
void carve(const IpPrefix& p, std::span<const IpPrefix> holes, std::vector<IpPrefix>& out) {
  auto first = std::lower_bound(holes.begin(), holes.end(), p.addr(),
                                [](const IpPrefix& h, const IpAddr& a) { return h.addr() < a; });
  // Only a hole that holds all of `p` can begin before it.
  if (first != holes.begin() && std::prev(first)->contains(p.addr())) return;
  auto last = first;
  while (last != holes.end() && p.contains(last->addr())) ++last;
  carveInside(p, {first, last}, out);
}

}  // namespace

bool touchesLocalRange(const IpPrefix& prefix) {
  const auto& local = localRanges();
  return std::any_of(local.begin(), local.end(), [&](const IpPrefix& l) {
    return l.addr().is4() == prefix.addr().is4() && l.overlaps(prefix);
  });
}

void reducePrefixes(std::vector<IpPrefix>& prefixes) {
  std::sort(prefixes.begin(), prefixes.end());
  std::vector<IpPrefix> kept;
  kept.reserve(prefixes.size());
  for (const auto& p : prefixes) {
    if (kept.empty() || !kept.back().contains(p.addr())) kept.push_back(p);
  }
  prefixes = std::move(kept);
}

RouteAnswers overrideRoutes(std::span<const Route> foreign, std::uint32_t adapterIndex,
                            std::span<const IpPrefix> bypass, AnswerTable table) {
  const auto candidates = physicalCandidates(foreign, adapterIndex);
  std::vector<IpPrefix> outside = localRanges();
  for (const auto& b : bypass) outside.push_back(b.masked());
  for (const auto& c : candidates) {
    if (!isOnLinkHop(c.route->NextHop)) outside.push_back(hostPrefix(*IpAddr::parse(c.route->NextHop)));
  }
  reducePrefixes(outside);

  RouteAnswers out;
  std::vector<IpPrefix> blocks;
  for (const auto& c : candidates) {
    const IpPrefix p = c.prefix.masked();
    // No longer than a split half: the split plan refuses such a row, or it is a default route.
    if (p.bits() <= 1 || (table == AnswerTable::shared && p.isSingleIp())) continue;
    const std::size_t before = blocks.size();
    carve(p, outside, blocks);
    if (blocks.size() == before) continue;
    if (table == AnswerTable::shared && blocks.back() == p) {
      const auto [lower, upper] = halves(p);
      blocks.back() = lower;
      blocks.push_back(upper);
    }
    out.answered.push_back(*c.route);
  }
  if (table == AnswerTable::ahead) {
    // One table holds them all: a block inside another answers nothing more.
    reducePrefixes(blocks);
  } else {
    // Each row needs answers longer than itself, so a block inside another still counts.
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  }
  out.routes.reserve(blocks.size());
  for (const auto& b : blocks) {
    out.routes.push_back(ownedRow(std::string(kOverrideKind), b.toString(), adapterIndex, onLinkHop(b.addr())));
  }
  return out;
}

}  // namespace kv::desktop
