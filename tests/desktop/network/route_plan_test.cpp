#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "host/desktop/network/routes.h"
#include "host/startup/startup_trace.h"

namespace kv::desktop {
namespace {

constexpr std::uint32_t kAdapter = 7;
constexpr std::uint32_t kWifi = 3;

Route live(const char* prefix, std::uint32_t index, const char* hop, std::uint32_t metric = 256,
           std::uint32_t ifMetric = 0, bool disconnected = false) {
  return Route{"", prefix, index, hop, metric, ifMetric, disconnected};
}

std::vector<std::string> prefixesOf(const std::vector<Route>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Prefix);
  return out;
}

connectionlease::Network lease() {
  return {"100.96.0.7", 24, "fd00:1::7", 64, {"100.96.0.1", "2001:db8::53"}, 1280};
}

// "" when the plan is accepted, else the planning category, else the error text.
std::string outcome(const Result<std::vector<Route>>& r) {
  if (r) return "";
  if (const auto* f = as<routePlanningFailure>(r.error())) return f->category;
  return r.error().message();
}

TEST(SplitRoutes, WithoutLeaseThePlanIsTheTemplate) {
  auto plan = splitRoutes({}, kAdapter, std::nullopt);
  ASSERT_TRUE(plan.ok());
  const std::vector<Route> want = {
      {"", "10.77.0.1/32", kAdapter, "0.0.0.0", 5199},   {"", "fd77:7674::/120", kAdapter, "::", 5199},
      {"", "0.0.0.0/1", kAdapter, "0.0.0.0", 5199},      {"", "128.0.0.0/1", kAdapter, "0.0.0.0", 5199},
      {"", "::/1", kAdapter, "::", 5199},                {"", "8000::/1", kAdapter, "::", 5199},
  };
  EXPECT_EQ(*plan, want);
  for (const auto& r : *plan) EXPECT_TRUE(validOwnedRoute(r)) << r.Prefix;
}

TEST(SplitRoutes, LiveRowsWithoutLease) {
  struct Case {
    const char* what;
    Route row;
    const char* want;
  };
  const Case cases[] = {
      {"home network on the tunnel subnet", live("10.77.0.0/24", kWifi, "0.0.0.0"), "physical_route_conflict"},
      {"part of the tunnel subnet", live("10.77.0.128/25", kWifi, "0.0.0.0"), "physical_route_conflict"},
      {"tunnel IPv6 subnet on wifi", live("fd77:7674::/120", kWifi, "::"), "physical_route_conflict"},
      {"wider private network", live("10.0.0.0/8", kWifi, "0.0.0.0"), ""},
      {"tunnel subnet on a disconnected interface", live("10.77.0.0/24", kWifi, "0.0.0.0", 256, 0, true), ""},
      {"default route", live("0.0.0.0/0", kWifi, "192.168.1.1"), ""},
      {"another VPN's half", live("0.0.0.0/1", 9, "10.8.0.1"), "route_conflict"},
      {"a half left by another instance", live("128.0.0.0/1", kAdapter, "0.0.0.0", 5199), "route_conflict"},
      {"a disconnected half", live("8000::/1", kWifi, "::", 256, 0, true), "route_conflict"},
      {"a host route for the DNS server", live("10.77.0.1/32", kAdapter, "0.0.0.0"), "route_conflict"},
      {"a row that does not parse", live("not a prefix", kWifi, "0.0.0.0"), ""},
  };
  for (const auto& c : cases) {
    const Route rows[] = {live("0.0.0.0/0", kWifi, "192.168.1.1"), c.row};
    EXPECT_EQ(outcome(splitRoutes(rows, kAdapter, std::nullopt)), c.want) << c.what;
  }
}

TEST(SplitRoutes, MissingAdapterComesBeforeAnyConflict) {
  const Route rows[] = {live("0.0.0.0/1", kWifi, "0.0.0.0")};
  auto plan = splitRoutes(rows, 0, lease());
  ASSERT_FALSE(plan.ok());
  EXPECT_TRUE(is(plan.error(), errMissingOwnedAdapter));
  EXPECT_EQ(plan.error().message(), "missing owned adapter");
}

TEST(SplitRoutes, LeaseHostRoutesComeFirstInReverse) {
  auto plan = splitRoutes({}, kAdapter, lease());
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(prefixesOf(*plan), (std::vector<std::string>{"2001:db8::53/128", "100.96.0.1/32", "fd00:1::7/128",
                                                         "100.96.0.7/32", "0.0.0.0/1", "128.0.0.0/1", "::/1",
                                                         "8000::/1"}));
  EXPECT_EQ((*plan)[0], (Route{"lease", "2001:db8::53/128", kAdapter, "::", 5199}));
  EXPECT_EQ((*plan)[3], (Route{"lease", "100.96.0.7/32", kAdapter, "0.0.0.0", 5199}));
  for (const auto& r : *plan) EXPECT_TRUE(validOwnedRoute(r)) << r.Prefix;
}

TEST(SplitRoutes, LiveRowsWithLease) {
  struct Case {
    const char* what;
    Route row;
    const char* want;  // category, or "dropped" when the plan loses the row's prefix
  };
  const Case cases[] = {
      {"the adapter's own route for the lease IPv4", live("100.96.0.7/32", kAdapter, "0.0.0.0"), "dropped"},
      {"the adapter's own route for the lease IPv6", live("fd00:1::7/128", kAdapter, "::"), "dropped"},
      {"the same for a lease DNS server", live("100.96.0.1/32", kAdapter, "0.0.0.0"), "route_conflict"},
      {"an owned metric", live("100.96.0.7/32", kAdapter, "0.0.0.0", 5199), "route_conflict"},
      {"disconnected", live("100.96.0.7/32", kAdapter, "0.0.0.0", 256, 0, true), "route_conflict"},
      {"with a gateway", live("100.96.0.7/32", kAdapter, "100.96.0.254"), "route_conflict"},
      {"journalled as ours", Route{"lease", "100.96.0.7/32", kAdapter, "0.0.0.0", 256}, "route_conflict"},
      {"lease address on wifi", live("100.96.0.7/32", kWifi, "0.0.0.0"), "physical_route_conflict"},
      {"lease DNS server on wifi", live("2001:db8::53/128", kWifi, "::"), "physical_route_conflict"},
      {"lease subnet on wifi", live("100.96.0.0/24", kWifi, "0.0.0.0"), ""},
      {"the no-lease subnet is free", live("10.77.0.0/24", kWifi, "0.0.0.0"), ""},
  };
  for (const auto& c : cases) {
    const Route rows[] = {c.row};
    auto plan = splitRoutes(rows, kAdapter, lease());
    if (std::string_view(c.want) == "dropped") {
      ASSERT_TRUE(plan.ok()) << c.what;
      auto got = prefixesOf(*plan);
      EXPECT_EQ(got.size(), 7u) << c.what;
      EXPECT_EQ(std::count(got.begin(), got.end(), c.row.Prefix), 0) << c.what;
    } else {
      EXPECT_EQ(outcome(plan), c.want) << c.what;
    }
  }

  auto bad = lease();
  bad.MTU = 1500;
  EXPECT_EQ(outcome(splitRoutes({}, kAdapter, bad)), "unsupported interface parameters");
}

TEST(SplitRoutes, PlanningFailureCarriesItsCategoryIntoTheTrace) {
  const Route rows[] = {live("0.0.0.0/1", kWifi, "0.0.0.0")};
  auto plan = splitRoutes(rows, kAdapter, std::nullopt);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message(), "another split-route VPN is active");
  Err wrapped = plan.error().wrap("network commit");
  EXPECT_EQ(startup::ClassifyStartupError(wrapped), (std::pair<std::string, std::uint32_t>{"route_conflict", 0}));
}

TEST(BestPhysicalRoute, LongestPrefixThenMetricSumThenTableOrder) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  const std::vector<Route> table = {
      live("0.0.0.0/0", 4, "10.0.0.1", 0, 50),            // sum 50
      live("0.0.0.0/0", kWifi, "192.168.1.1", 25, 10),    // sum 35
      live("0.0.0.0/0", 5, "172.16.0.1", kMax, kMax),     // the largest sum, not a wrapped small one
      live("8.8.8.0/24", 6, "192.168.2.1", 10, 0, true),  // interface down
      live("8.8.8.0/24", kAdapter, "0.0.0.0", 5199),      // the adapter
      live("8.8.4.0/24", 0, "0.0.0.0"),                   // no interface
      live("9.9.9.0/24", 8, "::"),                        // next hop of the other family
      live("1.1.1.0/24", 8, "192.168.3.1", 5, 5),
      live("1.1.1.0/24", 9, "192.168.4.1", 3, 7),  // same sum: the first row wins
      live("::/0", 10, "fe80::1", 20, 5),
      live("2001:db8::/32", 11, "fe80::2", 20, 5),
  };
  struct Case {
    const char* address;
    std::uint32_t index;  // 0: no route
  };
  const Case cases[] = {
      {"8.8.8.8", kWifi}, {"8.8.4.4", kWifi}, {"9.9.9.9", kWifi}, {"1.1.1.1", 8},
      {"2001:db8::1", 11}, {"2606:4700::1", 10},
  };
  for (const auto& c : cases) {
    auto r = bestPhysicalRoute(table, *IpAddr::parse(c.address), kAdapter);
    ASSERT_TRUE(r.ok()) << c.address;
    EXPECT_EQ(r->Index, c.index) << c.address;
  }

  std::vector<Route> withLan = table;
  withLan.push_back(live("8.8.8.0/24", 12, "192.168.5.1", 900, 900));
  EXPECT_EQ(bestPhysicalRoute(withLan, *IpAddr::parse("8.8.8.8"), kAdapter)->Index, 12u);

  const std::vector<Route> v4only(table.begin(), table.begin() + 3);
  auto none = bestPhysicalRoute(v4only, *IpAddr::parse("2001:db8::1"), kAdapter);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(is(none.error(), errNoPhysicalRoute));
  EXPECT_EQ(none.error().message(), "no physical route to endpoint");
}

TEST(ValidOwnedRoute, Rules) {
  struct Case {
    Route route;
    bool want;
  };
  const Case cases[] = {
      {{"", "10.77.0.1/32", kAdapter, "0.0.0.0", 5199}, true},
      {{"", "8000::/1", kAdapter, "::", 5199}, true},
      {{"", "10.77.0.1/32", kAdapter, "::", 5199}, false},         // families differ
      {{"", "128.0.0.1/1", kAdapter, "0.0.0.0", 5199}, false},     // not canonical
      {{"", "0.0.0.0/1", kAdapter, "0.0.0.0", 5198}, false},       // not the owned metric
      {{"", "0.0.0.0/1", 0, "0.0.0.0", 5199}, false},              // no interface
      {{"", "0.0.0.0/0", kAdapter, "0.0.0.0", 5199}, false},       // not a split prefix
      {{"", "0.0.0.0/1", kAdapter, "10.77.0.1", 5199}, false},     // split routes are on-link
      {{"", "8000::/1", kAdapter, "::", 5199, 25, true}, true},    // live-only fields play no part
      {{"lease", "100.96.0.7/32", kAdapter, "0.0.0.0", 5199}, true},
      {{"lease", "2001:db8::53/128", kAdapter, "::", 5199}, true},
      {{"lease", "100.96.0.0/24", kAdapter, "0.0.0.0", 5199}, false},  // not a host prefix
      {{"lease", "100.96.0.7/32", kAdapter, "100.96.0.1", 5199}, false},
      {{"lease", "127.0.0.1/32", kAdapter, "0.0.0.0", 5199}, false},
      {{"lease", "224.0.0.1/32", kAdapter, "0.0.0.0", 5199}, false},
      {{"lease", "0.0.0.0/32", kAdapter, "0.0.0.0", 5199}, false},
      {{"bypass", "198.51.100.7/32", kWifi, "192.168.1.1", 5199}, true},
      {{"bypass", "1.0.1.0/24", kWifi, "0.0.0.0", 5199}, true},
      {{"bypass", "2400:da00::/32", kWifi, "fe80::1", 5199}, true},
      {{"bypass", "10.77.0.0/24", kWifi, "192.168.1.1", 5199}, false},  // not acceptable as a rule
      {{"bypass", "1.0.0.0/7", kWifi, "192.168.1.1", 5199}, false},
      {{"bypass", "198.51.100.7/32", kWifi, "224.0.0.1", 5199}, false},
      {{"bypass", "198.51.100.7/32", kWifi, "127.0.0.1", 5199}, false},
      {{"bypass", "198.51.100.7/32", kWifi, "gateway", 5199}, false},
      {{"override", "100.64.80.0/24", kAdapter, "0.0.0.0", 5199}, true},
      {{"override", "2a00:1450::/32", kAdapter, "::", 5199}, true},
      {{"override", "0.0.0.0/1", kAdapter, "0.0.0.0", 5199}, false},       // no longer than a split half
      {{"override", "192.168.1.0/24", kAdapter, "0.0.0.0", 5199}, false},  // a local range
      {{"override", "fe80::/64", kAdapter, "::", 5199}, false},
      {{"override", "100.64.80.0/24", kAdapter, "192.0.2.1", 5199}, false},  // on-link only
      {{"other", "0.0.0.0/1", kAdapter, "0.0.0.0", 5199}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validOwnedRoute(c.route), c.want) << c.route.Kind << " " << c.route.Prefix << " via " << c.route.NextHop;
  }
}

// Every physical row longer than the split halves, on-link or through a router, is answered on the
// adapter for what of it lies outside the local ranges, the bypass destinations and the routers'
// own addresses; where the table is shared, only by rows longer than the one answered.
TEST(OverrideRoutes, AnswerWhatLiesOutsideTheLocalNetwork) {
  constexpr std::uint32_t kWired = 4;
  using Prefixes = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<Route> rows;
    Prefixes bypass;
    Prefixes ahead, shared;  // the answers' prefixes in each kind of table
  };
  const Case cases[] = {
      {"a public subnet the network hands out as its own", {live("203.0.113.96/28", kWifi, "0.0.0.0")}, {},
       {"203.0.113.96/28"}, {"203.0.113.96/29", "203.0.113.104/29"}},
      {"the same in IPv6", {live("2001:db8:99::/64", kWifi, "::")}, {},
       {"2001:db8:99::/64"}, {"2001:db8:99::/65", "2001:db8:99:0:8000::/65"}},
      {"a private or link-local LAN is the local network",
       {live("10.99.0.0/24", kWifi, "0.0.0.0"), live("169.254.0.0/16", kWifi, "0.0.0.0"),
        live("fd00:5::/64", kWifi, "::"), live("fe80::/64", kWifi, "::"), live("10.20.0.0/16", kWifi, "192.168.1.1")},
       {}, {}, {}},
      {"a router route over loopback is answered around it", {live("64.0.0.0/2", kWifi, "192.168.1.1")}, {},
       {"64.0.0.0/3", "96.0.0.0/4", "112.0.0.0/5", "120.0.0.0/6", "124.0.0.0/7", "126.0.0.0/8"},
       {"64.0.0.0/3", "96.0.0.0/4", "112.0.0.0/5", "120.0.0.0/6", "124.0.0.0/7", "126.0.0.0/8"}},
      {"a small on-link subnet keeps the wider route answered",
       {live("203.0.113.0/24", kWifi, "192.168.1.1"), live("203.0.113.96/28", kWifi, "0.0.0.0")}, {},
       {"203.0.113.0/24"}, {"203.0.113.0/25", "203.0.113.96/29", "203.0.113.104/29", "203.0.113.128/25"}},
      {"the router's own address stays on the link",
       {live("198.51.100.0/24", kWired, "0.0.0.0"), live("0.0.0.0/0", kWired, "198.51.100.1")}, {},
       {"198.51.100.0/32", "198.51.100.2/31", "198.51.100.4/30", "198.51.100.8/29", "198.51.100.16/28",
        "198.51.100.32/27", "198.51.100.64/26", "198.51.100.128/25"},
       {"198.51.100.0/32", "198.51.100.2/31", "198.51.100.4/30", "198.51.100.8/29", "198.51.100.16/28",
        "198.51.100.32/27", "198.51.100.64/26", "198.51.100.128/25"}},
      {"a bypass destination is answered around", {live("93.184.0.0/16", kWifi, "192.168.1.1")}, {"93.184.216.0/24"},
       {"93.184.0.0/17", "93.184.128.0/18", "93.184.192.0/20", "93.184.208.0/21", "93.184.217.0/24",
        "93.184.218.0/23", "93.184.220.0/22", "93.184.224.0/19"},
       {"93.184.0.0/17", "93.184.128.0/18", "93.184.192.0/20", "93.184.208.0/21", "93.184.217.0/24",
        "93.184.218.0/23", "93.184.220.0/22", "93.184.224.0/19"}},
      {"a bypass rule is the way to a public LAN", {live("203.0.113.96/28", kWifi, "0.0.0.0")}, {"203.0.113.0/24"},
       {}, {}},
      {"shared address space is no LAN's", {live("100.64.0.0/10", kWifi, "0.0.0.0")}, {},
       {"100.64.0.0/10"}, {"100.64.0.0/11", "100.96.0.0/11"}},
      {"host routes: answered ahead, never outdone in a shared table",
       {live("100.64.80.80/32", kWifi, "192.168.1.1"), live("203.0.113.98/32", kWifi, "0.0.0.0")}, {},
       {"100.64.80.80/32", "203.0.113.98/32"}, {}},
      {"one prefix twice, whatever the metrics: one answer",
       {live("100.64.80.0/24", kWifi, "192.168.1.1", 0), live("100.64.80.0/24", kWired, "10.1.0.1")}, {},
       {"100.64.80.0/24"}, {"100.64.80.0/25", "100.64.80.128/25"}},
      {"rows that carry nothing past the split routes",
       {live("8.8.8.0/24", kWifi, "192.168.1.1", 100, 0, true), live("203.0.113.0/24", kAdapter, "0.0.0.0"),
        live("128.0.0.0/1", kWifi, "192.168.1.1"), live("8.8.4.0/24", 0, "0.0.0.0")},
       {}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Route> foreign = {live("0.0.0.0/0", kWifi, "192.168.1.1"), live("192.168.1.0/24", kWifi, "0.0.0.0"),
                                  live("::/0", kWifi, "fe80::1")};
    foreign.insert(foreign.end(), c.rows.begin(), c.rows.end());
    std::vector<IpPrefix> bypass;
    for (const auto& b : c.bypass) bypass.push_back(*IpPrefix::parse(b));
    for (auto table : {AnswerTable::ahead, AnswerTable::shared}) {
      const bool ahead = table == AnswerTable::ahead;
      const auto answers = overrideRoutes(foreign, kAdapter, bypass, table);
      EXPECT_EQ(prefixesOf(answers.routes), ahead ? c.ahead : c.shared) << c.what << (ahead ? " (ahead)" : " (shared)");
      for (const auto& r : answers.routes) {
        EXPECT_EQ(r.Kind, "override");
        EXPECT_EQ(r.Index, kAdapter);
        EXPECT_EQ(r.NextHop, r.Prefix.find(':') == std::string::npos ? "0.0.0.0" : "::");
        EXPECT_TRUE(validOwnedRoute(r)) << c.what << ": " << r.Prefix;
      }
      // The rows answered, for the diagnostics: those of the case that got an answer.
      EXPECT_EQ(answers.answered.empty(), (ahead ? c.ahead : c.shared).empty()) << c.what;
      for (const auto& r : answers.answered) {
        EXPECT_NE(std::find(c.rows.begin(), c.rows.end(), r), c.rows.end()) << c.what << ": " << r.Prefix;
      }
    }
  }
}

// Address by address: an answer holds exactly what lies outside everything that stays on the
// link, whatever the holes' sizes and order.
TEST(OverrideRoutes, AnswersCoverTheRowButItsHolesExactly) {
  const std::vector<Route> foreign = {live("198.51.100.0/24", kWifi, "0.0.0.0"),
                                      live("0.0.0.0/0", kWifi, "198.51.100.77")};
  const std::vector<IpPrefix> bypass = {*IpPrefix::parse("198.51.100.128/27"), *IpPrefix::parse("198.51.100.200/32"),
                                        *IpPrefix::parse("198.51.100.0/31"), *IpPrefix::parse("198.51.100.130/32")};
  for (auto table : {AnswerTable::ahead, AnswerTable::shared}) {
    const auto answers = overrideRoutes(foreign, kAdapter, bypass, table);
    for (int host = 0; host < 256; ++host) {
      const IpAddr a = IpAddr::v4({198, 51, 100, static_cast<std::uint8_t>(host)});
      const bool kept = std::any_of(bypass.begin(), bypass.end(), [&](const IpPrefix& b) { return b.contains(a); }) ||
                        host == 77;
      int covering = 0;
      for (const auto& r : answers.routes) covering += IpPrefix::parse(r.Prefix)->contains(a) ? 1 : 0;
      EXPECT_EQ(covering, kept ? 0 : 1) << a.toString();
    }
  }
}

TEST(RouteJson, JournalFormRoundTripsAndDecodingIsStrict) {
  const Route split{"", "0.0.0.0/1", kAdapter, "0.0.0.0", 5199};
  EXPECT_EQ(dumpJson(toJson(split)), R"({"prefix":"0.0.0.0/1","index":7,"nextHop":"0.0.0.0","metric":5199})");
  const Route row{"bypass", "1.0.1.0/24", 4'294'967'295u, "192.168.1.1", 5199, 25, true};
  EXPECT_EQ(dumpJson(toJson(row)),
            R"({"kind":"bypass","prefix":"1.0.1.0/24","index":4294967295,"nextHop":"192.168.1.1","metric":5199,)"
            R"("interfaceMetric":25,"disconnected":true})");
  for (const Route& r : {split, row}) {
    auto back = decodeRoute(Json::parse(dumpJson(toJson(r))));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, r);
  }

  const char* bad[] = {
      R"({"index":7,"nextHop":"0.0.0.0","metric":5199})",
      R"({"prefix":"0.0.0.0/1","index":-1,"nextHop":"0.0.0.0","metric":5199})",
      R"({"prefix":"0.0.0.0/1","index":4294967296,"nextHop":"0.0.0.0","metric":5199})",
      R"({"prefix":"0.0.0.0/1","index":7,"nextHop":"0.0.0.0","metric":"5199"})",
      R"({"prefix":"0.0.0.0/1","index":7.5,"nextHop":"0.0.0.0","metric":5199})",
      R"({"prefix":"0.0.0.0/1","index":7,"nextHop":"0.0.0.0","metric":5199,"kind":null})",
      R"({"prefix":"0.0.0.0/1","index":7,"nextHop":"0.0.0.0","metric":5199,"disconnected":1})",
      R"(["0.0.0.0/1"])",
  };
  for (const char* text : bad) EXPECT_FALSE(decodeRoute(Json::parse(text)).ok()) << text;
}

TEST(RouteIdentity, PrefixIndexHopAndMetricOnly) {
  const Route a{"bypass", "1.0.1.0/24", 3, "192.168.1.1", 5199};
  Route b = a;
  b.Kind = "";
  b.InterfaceMetric = 40;
  b.Disconnected = true;
  EXPECT_EQ(routeIdentity::of(a), routeIdentity::of(b));
  b.Metric = 256;
  EXPECT_NE(routeIdentity::of(a), routeIdentity::of(b));
}

}  // namespace
}  // namespace kv::desktop
