#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

#include "host/base/failure.h"
#include "host/desktop/network/journal.h"
#include "host/desktop/network/native_routes.h"
#include "host/platform/protect.h"
#include "tests/desktop/network/fake_route_table.h"
#include "tests/platform/scoped_env.h"

namespace kv::desktop {
namespace {

namespace fs = std::filesystem;
using platform::InterfaceFacts;
using platform::InterfaceKey;
using platform::RouteRow;
using test::FakeRouteTable;

RouteRow row(const char* prefix, std::uint32_t index, const char* hop, std::uint32_t metric) {
  return RouteRow{*IpPrefix::parse(prefix), index, *IpAddr::parse(hop), metric};
}

Route owned(const char* prefix, std::uint32_t index, const char* hop = "0.0.0.0", const char* kind = "") {
  return Route{kind, prefix, index, hop, kOwnedRouteMetric, 0, false};
}

bool failureCode(const Err& e, std::string_view code, std::string_view stage = {}) {
  const Failure* f = findFailure(e);
  return f && f->Code == code && f->Stage == stage;
}

TEST(NativeRoutes, SnapshotAddsTheFactsOfEachRowsInterfaceAndFamily) {
  FakeRouteTable t;
  t.rows = {row("0.0.0.0/0", 7, "192.168.1.1", 25), row("::/0", 7, "fe80::1", 256), row("10.0.0.0/8", 9, "0.0.0.0", 5)};
  t.interfaces[{7, true}] = {35, true};
  t.interfaces[{7, false}] = {15, false};
  auto live = nativeRouteSnapshot(Context(), t);
  ASSERT_TRUE(live.ok()) << live.error().message();
  ASSERT_EQ(live->size(), 3u);
  EXPECT_EQ((*live)[0], (Route{"", "0.0.0.0/0", 7, "192.168.1.1", 25, 35, false}));
  EXPECT_EQ((*live)[1], (Route{"", "::/0", 7, "fe80::1", 256, 15, true})) << "the key includes the family";
  EXPECT_EQ((*live)[2], (Route{"", "10.0.0.0/8", 9, "0.0.0.0", 5, 0, true})) << "an unlisted interface";

  t.snapshotError = Err::make(platform::errRouteSnapshotFailed);
  EXPECT_TRUE(is(nativeRouteSnapshot(Context(), t).error(), platform::errRouteSnapshotFailed));
}

TEST(NativeRoutes, InterfaceFactsAreStrictAndBounded) {
  auto entry = [](int index, const char* family, int metric, bool connected) {
    return "{\"index\":" + std::to_string(index) + ",\"family\":\"" + family + "\",\"metric\":" +
           std::to_string(metric) + ",\"connected\":" + (connected ? "true" : "false") + "}";
  };
  auto array = [&](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + entry(i + 1, "IPv4", 5, true);
    return s + "]";
  };
  auto facts = platform::parseInterfaceFacts("[" + entry(4, "IPv4", 25, true) + "," + entry(4, "IPv6", 75, false) +
                                             "," + entry(4, "IPv4", 30, false) + "]");
  ASSERT_TRUE(facts.ok());
  ASSERT_EQ(facts->size(), 2u);
  EXPECT_EQ(facts->at({4, true}).metric, 30u) << "a later entry with the same key replaces an earlier one";
  EXPECT_FALSE(facts->at({4, true}).connected);
  EXPECT_EQ(facts->at({4, false}).metric, 75u);
  EXPECT_TRUE(platform::parseInterfaceFacts(array(2000)).ok());

  for (const std::string& bad : {array(2001), std::string("{}"), std::string("[1]"), std::string("["),
                                 std::string(R"([{"index":1,"family":"IPv4","metric":4294967296,"connected":true}])"),
                                 std::string(R"([{"index":-1,"family":"IPv4","metric":1,"connected":true}])"),
                                 std::string(R"([{"index":1,"family":4,"metric":1,"connected":true}])"),
                                 std::string(R"([{"index":1,"family":"IPv4","metric":1,"connected":"yes"}])"),
                                 std::string(R"([{"index":1,"family":"IPv4","connected":true}])")}) {
    EXPECT_TRUE(is(platform::parseInterfaceFacts(bad).error(), platform::errInvalidInterfaceSnapshot)) << bad;
  }
}

TEST(NativeRoutes, DeleteRemovesOnlyTheRowStillAsPlanted) {
  const RouteRow planted = row("0.0.0.0/1", 12, "0.0.0.0", kOwnedRouteMetric);
  struct Case {
    const char* name;
    std::vector<RouteRow> live;
    const ErrTag* error;  // null: success
    bool removes;
  } cases[] = {
      {"still as planted", {planted}, nullptr, true},
      {"already gone", {}, nullptr, false},
      {"metric changed by another program", {row("0.0.0.0/1", 12, "0.0.0.0", 10)}, &platform::errRouteChangedBeforeCleanup, false},
  };
  for (const auto& c : cases) {
    FakeRouteTable t;
    t.rows = c.live;
    Err e = nativeRouteCommand("delete", "0.0.0.0/1", 12, "0.0.0.0", kOwnedRouteMetric, t);
    if (c.error) {
      EXPECT_TRUE(is(e, *c.error)) << c.name << ": " << e.message();
      EXPECT_EQ(t.rows, c.live) << c.name;
    } else {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.message();
      EXPECT_FALSE(t.has(planted)) << c.name;
    }
    EXPECT_EQ(t.removeCalls, c.removes ? 1 : 0) << c.name;
  }

  FakeRouteTable t;
  EXPECT_TRUE(is(nativeRouteCommand("delete", "0.0.0.0/33", 12, "0.0.0.0", 1, t), errInvalidRoute));
  EXPECT_TRUE(is(nativeRouteCommand("add", "0.0.0.0/1", 12, "::", 1, t), errInvalidRoute));
  EXPECT_TRUE(is(nativeRouteCommand("replace", "0.0.0.0/1", 12, "0.0.0.0", 1, t), errInvalidRouteOperation));
  EXPECT_TRUE(t.rows.empty());
  EXPECT_TRUE(nativeRouteCommand("add", "::/1", 12, "::", kOwnedRouteMetric, t).ok());
  EXPECT_EQ(t.rows, (std::vector{row("::/1", 12, "::", kOwnedRouteMetric)}));
}

TEST(RouteCommand, ChangesOnlyOwnedRoutesWhileTheContextLasts) {
  FakeRouteTable t;
  Route foreign = owned("0.0.0.0/1", 12);
  foreign.Metric = 25;
  EXPECT_TRUE(is(routeCommand(Context(), "add", foreign, t), errInvalidOwnedRoute));
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  EXPECT_TRUE(is(routeCommand(ctx, "add", owned("0.0.0.0/1", 12), t), errCanceled));
  EXPECT_TRUE(t.rows.empty());
  EXPECT_TRUE(routeCommand(Context(), "add", owned("0.0.0.0/1", 12), t).ok());
  EXPECT_EQ(t.rows.size(), 1u);
}

TEST(CleanupOwnedRoutes, DeletesLiveOwnedRoutesLastToFirstAndStopsAtTheFirstError) {
  const std::vector<Route> journal = {owned("10.77.0.1/32", 12), owned("0.0.0.0/1", 12), owned("128.0.0.0/1", 12)};
  std::vector<Route> live = {journal[0], journal[2], Route{"", "0.0.0.0/1", 12, "0.0.0.0", 25, 0, false}};
  live[0].InterfaceMetric = 5;  // interface facts take no part in the identity
  std::vector<std::string> deleted;
  Err e = cleanupOwnedRoutes(journal, live, [&](const Route& r) {
    deleted.push_back(r.Prefix);
    return Err();
  });
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(deleted, (std::vector<std::string>{"128.0.0.0/1", "10.77.0.1/32"}));

  deleted.clear();
  e = cleanupOwnedRoutes(journal, journal, [&](const Route& r) {
    deleted.push_back(r.Prefix);
    return deleted.size() == 2 ? Err::make(platform::errRouteDeletionFailed) : Err();
  });
  EXPECT_TRUE(is(e, platform::errRouteDeletionFailed));
  EXPECT_EQ(deleted, (std::vector<std::string>{"128.0.0.0/1", "0.0.0.0/1"}));

  std::vector<Route> withForeign = journal;
  withForeign.push_back(Route{"", "0.0.0.0/1", 12, "0.0.0.0", 25, 0, false});
  int calls = 0;
  e = cleanupOwnedRoutes(withForeign, withForeign, [&](const Route&) {
    ++calls;
    return Err();
  });
  EXPECT_TRUE(is(e, errInvalidOwnedRecoveryRoute));
  EXPECT_EQ(calls, 0) << "nothing is deleted before every route was checked";
}

TEST(JournalDecoding, AcceptsOnlyVersionOneOfAProcessWithValidOwnedRoutes) {
  const std::string good = R"({"version":1,"pid":42,"routes":[{"prefix":"0.0.0.0/1","index":12,"nextHop":"0.0.0.0","metric":5199}]})";
  auto j = decodeJournal(good);
  ASSERT_TRUE(j.ok()) << j.error().message();
  EXPECT_EQ(j->PID, 42);
  EXPECT_EQ(j->Routes, (std::vector{owned("0.0.0.0/1", 12)}));
  EXPECT_TRUE(decodeJournal(R"({"version":1,"pid":42,"routes":null})").ok());
  EXPECT_EQ(dumpJson(toJson(routeJournal{1, 42, {}})), R"({"version":1,"pid":42,"routes":null})");

  struct Case {
    std::string text;
    const ErrTag* error;
  } cases[] = {
      {R"({"version":2,"pid":42,"routes":null})", &errInvalidRecoveryJournal},
      {R"({"pid":42,"routes":null})", &errInvalidRecoveryJournal},
      {R"({"version":1,"pid":0,"routes":null})", &errInvalidRecoveryJournal},
      {R"({"version":1,"pid":4294967296,"routes":null})", &errInvalidRecoveryJournal},
      {R"({"version":1,"pid":"42","routes":null})", &errInvalidRecoveryJournal},
      {R"({"version":1,"pid":42,"routes":{}})", &errInvalidRecoveryJournal},
      {R"({"version":1,"pid":42,"routes":[{"prefix":"0.0.0.0/1"}]})", &errInvalidRecoveryJournal},
      {R"([1])", &errInvalidRecoveryJournal},
      {R"({"version":1,"pid":42,"routes":[{"prefix":"0.0.0.0/1","index":12,"nextHop":"0.0.0.0","metric":25}]})",
       &errInvalidRecoveryRoute},
  };
  for (const auto& c : cases) EXPECT_TRUE(is(decodeJournal(c.text).error(), *c.error)) << c.text;

  routeJournal big{1, 42, std::vector<Route>(kMaxJournalRoutes + 1, owned("0.0.0.0/1", 12))};
  EXPECT_TRUE(is(decodeJournal(dumpJson(toJson(big))).error(), errInvalidRecoveryJournal));
}

class RecoverNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", root_.path().string());
    fs::create_directories(dir());
    table_.rows = {row("0.0.0.0/0", 3, "192.168.1.1", 25), row("0.0.0.0/1", 12, "0.0.0.0", 25)};
    for (const auto& r : routes_) ASSERT_TRUE(routeCommand(Context(), "add", r, table_).ok());
  }
  fs::path dir() const { return root_.path() / "store"; }
  fs::path journal() const { return dir() / "network-recovery.dpapi"; }
  std::vector<RouteRow> foreignRows() const { return {table_.rows[0], table_.rows[1]}; }

  test::TempDir root_;
  test::ScopedEnv env_;
  UserStore store_{root_.path() / "store", platform::OsHandle()};
  FakeRouteTable table_;
  const std::vector<Route> routes_ = {owned("0.0.0.0/1", 12), owned("128.0.0.0/1", 12), owned("::/1", 12, "::"),
                                      owned("93.184.216.0/24", 3, "192.168.1.1", "bypass")};
};

TEST_F(RecoverNetworkTest, JournalIsProtectedAndHoldsEveryRouteUpToTheLimit) {
  ASSERT_TRUE(saveJournal(store_, 1, 77, routes_).ok());
  const auto sealed = test::readAll(journal());
  const std::string needle = "128.0.0.0/1";
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), needle.begin(), needle.end()), sealed.end());
  auto back = loadJournal(store_);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->PID, 77);
  EXPECT_EQ(back->Routes, routes_);

  std::vector<Route> many;
  for (std::uint32_t i = 0; i < kMaxJournalRoutes; ++i) {
    std::array<std::uint8_t, 16> b{0xfd, 0x00, 0x12, 0x34};
    b[4] = 0xff;  // the longest canonical text: no run of zero groups to shorten
    for (int k = 5; k < 14; ++k) b[k] = 0xee;
    b[14] = static_cast<std::uint8_t>(i >> 8);
    b[15] = static_cast<std::uint8_t>(i);
    b[13] = static_cast<std::uint8_t>(0x80 | (i >> 16));
    const std::string prefix = IpPrefix(IpAddr::v6(b), 128).toString();
    many.push_back(owned(prefix.c_str(), 4'000'000'000u, "::", "lease"));
  }
  ASSERT_TRUE(saveJournal(store_, 1, 77, many).ok());
  back = loadJournal(store_);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Routes.size(), kMaxJournalRoutes);
}

TEST_F(RecoverNetworkTest, DeletesTheJournalledRoutesStillPresentAndKeepsForeignOnes) {
  ASSERT_TRUE(saveJournal(store_, 1, 77, routes_).ok());
  std::erase(table_.rows, row("128.0.0.0/1", 12, "0.0.0.0", kOwnedRouteMetric));  // already gone
  for (std::uint32_t pid : {0u, 77u}) {
    Err e = recoverNetwork(store_, Context(), pid, table_);
    EXPECT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(table_.rows, foreignRows()) << "the same prefix with another metric is not ours";
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_TRUE(recoverNetwork(store_, Context(), pid, table_).ok()) << "no journal: nothing to do";
    ASSERT_TRUE(saveJournal(store_, 1, 77, routes_).ok());
    for (const auto& r : routes_) ASSERT_TRUE(routeCommand(Context(), "add", r, table_).ok());
  }
}

TEST_F(RecoverNetworkTest, EveryRefusalKeepsTheJournalAndTheRoutes) {
  auto plantedRows = table_.rows;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::uint32_t pid;
    std::string_view code;  // empty: success without touching anything
    std::string_view stage;
  } cases[] = {
      {"another process's journal", [] {}, 78, "", ""},
      {"not elevated", [this] { table_.isElevated = false; }, 0, code::kAdministratorRequired, ""},
      {"snapshot fails", [this] { table_.snapshotError = Err::make(platform::errRouteSnapshotFailed); }, 0,
       code::kNetworkRecoveryRequired, ""},
      {"metric changed after the snapshot",
       [this] {
         table_.beforeFind = [this] {
           for (auto& r : table_.rows) {
             if (r.prefix.toString() == "::/1") r.metric = 30;
           }
         };
       },
       0, code::kNetworkRecoveryRequired, "route changed before cleanup"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(saveJournal(store_, 1, 77, routes_).ok());
    const auto before = test::readAll(journal());
    table_.rows = plantedRows;
    table_.isElevated = true;
    table_.snapshotError = Err();
    table_.beforeFind = nullptr;
    c.arrange();
    Err e = recoverNetwork(store_, Context(), c.pid, table_);
    if (c.code.empty()) {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.message();
    } else {
      EXPECT_TRUE(failureCode(e, c.code, c.stage)) << c.name << ": " << e.message();
    }
    EXPECT_EQ(test::readAll(journal()), before) << c.name;
    if (!table_.beforeFind) {
      EXPECT_EQ(table_.rows, plantedRows) << c.name;
    } else {
      // Deletion runs last to first: the bypass route went, the changed one stays, and so do the rest.
      EXPECT_FALSE(table_.has(row("93.184.216.0/24", 3, "192.168.1.1", kOwnedRouteMetric))) << c.name;
      EXPECT_TRUE(table_.has(row("::/1", 12, "::", 30))) << c.name;
      EXPECT_TRUE(table_.has(row("0.0.0.0/1", 12, "0.0.0.0", kOwnedRouteMetric))) << c.name;
    }
  }
}

TEST_F(RecoverNetworkTest, AJournalThatCannotBeReadIsKeptAsItIs) {
  routeJournal wrongVersion{2, 77, routes_};
  std::string text = dumpJson(toJson(wrongVersion));
  auto sealed = platform::protectForUser({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                         kRouteJournalFile);
  ASSERT_TRUE(sealed.ok());
  const std::vector<std::vector<std::uint8_t>> damaged = {*sealed, {'n', 'o', 't', ' ', 's', 'e', 'a', 'l', 'e', 'd'}, {}};
  const auto plantedRows = table_.rows;
  for (const auto& bytes : damaged) {
    test::writeAll(journal(), std::string(bytes.begin(), bytes.end()));
    for (std::uint32_t pid : {0u, 77u, 78u}) {
      EXPECT_TRUE(failureCode(recoverNetwork(store_, Context(), pid, table_), code::kNetworkRecoveryRequired))
          << bytes.size() << " bytes, pid " << pid;
      EXPECT_EQ(test::readAll(journal()), bytes);
    }
  }
  EXPECT_EQ(table_.rows, plantedRows);
}

TEST_F(RecoverNetworkTest, AJournalWhoseProtectionKeyIsGoneIsNotNothingToDo) {
  ASSERT_TRUE(saveJournal(store_, 1, 77, routes_).ok());
  const auto before = test::readAll(journal());
  const auto plantedRows = table_.rows;
  // The key lives outside the data folder; without it the journal cannot be opened, and that must
  // not read as a journal that does not exist.
  ASSERT_TRUE(fs::remove(root_.path() / "Ferrowind" / "Protect" / "user.key"));
  Err e = recoverNetwork(store_, Context(), 0, table_);
  EXPECT_TRUE(failureCode(e, code::kNetworkRecoveryRequired)) << e.message();
  EXPECT_EQ(test::readAll(journal()), before);
  EXPECT_EQ(table_.rows, plantedRows);
}

}  // namespace
}  // namespace kv::desktop
