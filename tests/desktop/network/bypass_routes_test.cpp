#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/desktop/network/bypass_routes.h"
#include "host/desktop/network/route_batch.h"

namespace kv::desktop {
namespace {

constexpr std::uint32_t kAdapter = 7;
constexpr std::uint32_t kWifi = 3;

// A small country list: two IPv4 prefixes and one IPv6 prefix.
const country::Dataset& smallList() {
  static const country::Dataset d = [] {
    const std::string_view text = "1.0.1.0/24\n1.0.4.0/22\n2400:da00::/32\n";
    const auto digest = crypto::sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return country::Parse(text, hexEncode(digest), 2, 1).value();
  }();
  return d;
}
Result<const country::Dataset*> small() { return &smallList(); }
Result<const country::Dataset*> broken() { return Err::make(country::errDataUnavailable); }

Route live(const char* prefix, std::uint32_t index, const char* hop, std::uint32_t metric = 256,
           std::uint32_t ifMetric = 0, bool disconnected = false) {
  return Route{"", prefix, index, hop, metric, ifMetric, disconnected};
}

Route bypassRow(const char* prefix, std::uint32_t index, const char* hop) {
  return Route{"bypass", prefix, index, hop, 5199, 0, false};
}

std::vector<std::string> texts(const std::vector<IpPrefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.toString());
  return out;
}

BypassSettings on(std::vector<BypassRule> rules, bool china = false) { return {true, std::move(rules), china}; }

// "" when planned, else the planning category, else the error text.
std::string outcome(const Err& e) {
  if (!e) return "";
  if (const auto* f = as<routePlanningFailure>(e)) return f->category;
  return e.message();
}

TEST(BypassEffective, SortedAndReducedWithTheCountryList) {
  struct Case {
    const char* what;
    BypassSettings settings;
    std::vector<std::string> want;
  };
  const std::vector<BypassRule> rules = {{"2001:db8::/32", true},   {"11.1.0.0/16", true},  {"198.51.100.7/32", true},
                                         {"11.0.0.0/8", true},      {"11.0.0.0/16", true},  {"203.0.113.0/24", false},
                                         {"2001:db8:1::/48", true}};
  const Case cases[] = {
      {"rules only", on(rules), {"11.0.0.0/8", "198.51.100.7/32", "2001:db8::/32"}},
      {"with the list", on(rules, true),
       {"1.0.1.0/24", "1.0.4.0/22", "11.0.0.0/8", "198.51.100.7/32", "2001:db8::/32", "2400:da00::/32"}},
      {"a rule holding listed prefixes", on({{"1.0.0.0/16", true}, {"2400:da00:1::/48", true}}, true),
       {"1.0.0.0/16", "2400:da00::/32"}},
      {"a rule equal to a listed prefix", on({{"1.0.4.0/22", true}}, true), {"1.0.1.0/24", "1.0.4.0/22", "2400:da00::/32"}},
      {"bypass off", {false, rules, true}, {}},
      {"the list without bypass", {false, {}, true}, {}},
  };
  for (const auto& c : cases) {
    auto got = effective(c.settings, small);
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(texts(*got), c.want) << c.what;
  }
  EXPECT_EQ(texts(active(on(rules))), (std::vector<std::string>{"2001:db8::/32", "11.1.0.0/16", "198.51.100.7/32",
                                                                 "11.0.0.0/8", "11.0.0.0/16", "2001:db8:1::/48"}));

  // The list is only touched when both switches are on.
  EXPECT_TRUE(effective(on(rules), broken).ok());
  EXPECT_TRUE(effective({false, rules, true}, broken).ok());
  auto failed = effective(on(rules, true), broken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "country routing data unavailable");
}

TEST(BypassRoutes, RowsThroughTheBestPhysicalCover) {
  const std::vector<Route> physical = {
      live("0.0.0.0/0", kWifi, "192.168.1.1", 25, 10),
      live("0.0.0.0/0", 4, "10.0.0.1", 0, 50),
      live("192.168.1.0/24", kWifi, "0.0.0.0", 256, 10),
      live("203.0.113.0/24", 5, "0.0.0.0", 1, 1, true),  // a disconnected interface
      live("198.18.0.0/15", kAdapter, "0.0.0.0"),        // on the adapter: never a cover
  };
  struct Case {
    const char* what;
    BypassSettings settings;
    std::vector<Route> want;
    const char* error;
  };
  const Case cases[] = {
      {"an address through the default route", on({{"198.51.100.7", true}}),
       {bypassRow("198.51.100.7/32", kWifi, "192.168.1.1")}, ""},
      {"the LAN subnet itself", on({{"192.168.1.0/24", true}}), {}, ""},
      {"an address on the LAN", on({{"192.168.1.5", true}}), {bypassRow("192.168.1.5/32", kWifi, "0.0.0.0")}, ""},
      {"a wider net than the LAN", on({{"192.168.0.0/16", true}}),
       {bypassRow("192.168.0.0/16", kWifi, "192.168.1.1")}, ""},
      {"the prefix of a disconnected row", on({{"203.0.113.0/24", true}}), {}, "bypass_route_conflict"},
      {"the prefix of a row on the adapter", on({{"198.18.0.0/15", true}}), {}, "bypass_route_conflict"},
      {"an IPv6 rule without IPv6 route", on({{"2001:db8::/32", true}}), {}, "bypass_route_unavailable"},
      {"the same rule disabled", on({{"2001:db8::/32", false}, {"198.51.100.7", true}}),
       {bypassRow("198.51.100.7/32", kWifi, "192.168.1.1")}, ""},
      {"bypass off", {false, {{"198.51.100.7", true}, {"2001:db8::/32", true}}, true}, {}, ""},
      {"the list: IPv6 prefixes left to the guard", on({{"198.51.100.7", true}}, true),
       {bypassRow("1.0.1.0/24", kWifi, "192.168.1.1"), bypassRow("1.0.4.0/22", kWifi, "192.168.1.1"),
        bypassRow("198.51.100.7/32", kWifi, "192.168.1.1")},
       ""},
      {"the list and a user IPv6 rule", on({{"2001:db8::/32", true}}, true), {}, "bypass_route_unavailable"},
      {"an invalid rule", on({{"10.77.0.5", true}}), {}, errInvalidBypassRules.text},
  };
  for (const auto& c : cases) {
    auto got = bypassRoutes(physical, kAdapter, c.settings, small);
    EXPECT_EQ(outcome(got.ok() ? Err() : got.error()), c.error) << c.what;
    if (got.ok()) {
      EXPECT_EQ(*got, c.want) << c.what;
      for (const auto& r : *got) EXPECT_TRUE(validOwnedRoute(r)) << c.what << " " << r.Prefix;
    }
  }
}

TEST(BypassRoutes, CountryListFailureOnlyWhenItIsUsed) {
  const std::vector<Route> physical = {live("0.0.0.0/0", kWifi, "192.168.1.1")};
  EXPECT_TRUE(bypassRoutes(physical, kAdapter, on({{"198.51.100.7", true}}), broken).ok());
  auto r = bypassRoutes(physical, kAdapter, on({{"198.51.100.7", true}}, true), broken);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), country::errDataUnavailable));
}

TEST(BypassRoutes, WholeBuiltInListThroughBothDefaults) {
  const std::vector<Route> physical = {live("0.0.0.0/0", kWifi, "192.168.1.1", 25, 10),
                                       live("::/0", kWifi, "fe80::1", 25, 10)};
  auto list = country::Default();
  ASSERT_TRUE(list.ok());
  auto rows = bypassRoutes(physical, kAdapter, on({}, true));
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), (*list)->prefixes().size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    ASSERT_EQ((*rows)[i].Prefix, (*list)->prefixes()[i].toString());
    ASSERT_TRUE(validOwnedRoute((*rows)[i])) << (*rows)[i].Prefix;
  }
  EXPECT_EQ(rows->back().NextHop, "fe80::1");

  // Without IPv6 route the IPv6 half is skipped, not refused.
  auto v4only = bypassRoutes({physical.data(), 1}, kAdapter, on({}, true));
  ASSERT_TRUE(v4only.ok());
  EXPECT_EQ(v4only->size(), (*list)->ipv4Count());
}

// The widest routes a hostile network can add besides the split halves, with the whole country
// list bypassed: answered around every country prefix, and the whole owned set still fits a batch.
TEST(BypassRoutes, WholeBuiltInListCarvedOutOfAHostileNetworksWidestRoutes) {
  std::vector<Route> physical = {live("0.0.0.0/0", kWifi, "192.168.1.1", 25, 10),
                                 live("::/0", kWifi, "fe80::1", 25, 10)};
  for (const char* quarter : {"0.0.0.0/2", "64.0.0.0/2", "128.0.0.0/2", "192.0.0.0/2"}) {
    physical.push_back(live(quarter, kWifi, "192.168.1.1"));
  }
  physical.push_back(live("2000::/3", kWifi, "fe80::1"));
  const BypassSettings settings = on({}, true);
  auto rows = bypassRoutes(physical, kAdapter, settings);
  auto destinations = effective(settings);
  ASSERT_TRUE(rows.ok() && destinations.ok());
  const auto answers = overrideRoutes(physical, kAdapter, *destinations, AnswerTable::ahead);
  EXPECT_LT(rows->size() + answers.routes.size() + 8, kMaxBatchRoutes) << answers.routes.size() << " answers";
  // Both lists are sorted: one pass finds any answer that meets a destination.
  std::size_t d = 0;
  for (const auto& r : answers.routes) {
    const IpPrefix a = *IpPrefix::parse(r.Prefix);
    while (d < destinations->size() && (*destinations)[d] < a && !(*destinations)[d].overlaps(a)) ++d;
    ASSERT_TRUE(d == destinations->size() || !(*destinations)[d].overlaps(a)) << r.Prefix;
  }
}

}  // namespace
}  // namespace kv::desktop
