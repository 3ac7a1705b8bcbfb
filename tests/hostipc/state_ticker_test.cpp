/*
 * Drives runStateTicker on a manual clock through hooks that read and write the fixture's members,
 * and checks what it sends and stores. A test changes the snapshot or fingerprint, then calls
 * tick(), which moves the clock one second and returns the events of that second. The last two
 * tests check networkFingerprint and makeRequestHandler without the ticker.
 */
#include "host/hostipc/state_ticker.h"

#include <gtest/gtest.h>

#include "host/base/failure.h"
#include "host/base/sync.h"
#include "host/hostipc/request_handler.h"
#include "support/test_loop.h"

namespace kv::hostipc {
namespace {

using namespace std::chrono_literals;

// The host around the ticker: a snapshot the test changes, a network it swaps, and what the ticker
// sent and stored.
struct TickerTest : ::testing::Test {
  test::TestLoop loop;
  WithCancel root = withCancel(Context());
  // Holds the fields copied into the state event, the fields whose change causes a store, and
  // trustedTime, whose change causes neither a store nor a different event.
  Json snapshot = {{"connectionGeneration", 3}, {"status", "connected"}, {"errorCode", ""},     {"stage", "forwarding"},
                   {"recentFailures", Json::array()}, {"recentNodeProbes", Json::array()},
                   {"backendTransport", {{"route", "direct"}}}, {"leaseResponseFailures", Json::array()},
                   {"trustedTime", {{"fresh", "true"}}}};
  std::string fingerprint = "a";
  int resets = 0;
  std::vector<std::pair<std::string, Json>> events;
  int stored = 0;

  // The ticker is started and the loop settled before the clock moves, so its first wait counts
  // from the start of the test. The hooks read the members at call time, so an assignment in a
  // test shows at the next tick.
  void SetUp() override {
    TickerHooks hooks;
    hooks.snapshot = [this]() -> std::optional<Json> { return snapshot; };
    hooks.traffic = [] { return Json{{"session", "3"}, {"uploaded", 10}}; };
    hooks.resetNetwork = [this] { ++resets; };
    hooks.fingerprint = [this] { return fingerprint; };
    hooks.sendEvent = [this](const std::string& key, Json e) { events.emplace_back(key, std::move(e)); };
    hooks.store = [this](const Json&) { ++stored; };
    spawn(loop.executor(), runStateTicker(root.ctx, loop.clock, std::move(hooks)));
    loop.settle();
  }
  // The hooks point into this fixture, so the ticker has to end while the members still exist:
  // cancel asks it to stop and settle lets it run to its end.
  void TearDown() override {
    root.cancel();
    loop.settle();
  }
  // The events of the next tick.
  std::vector<std::pair<std::string, Json>> tick() {
    // Cleared first, so that events from earlier ticks do not count for this one.
    events.clear();
    loop.advance(1s);
    return events;
  }
  static int count(const std::vector<std::pair<std::string, Json>>& of, const char* key) {
    int n = 0;
    for (const auto& e : of) n += e.first == key;
    return n;
  }
};

TEST_F(TickerTest, AStateLineEverySecondFromTheSnapshot) {
  loop.advance(999ms);
  EXPECT_TRUE(events.empty()) << "the first tick comes a second after the start";
  // The clock stands at 999 ms, so this call moves it to 1999 ms and passes the tick due at 1000
  // ms.
  auto first = tick();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, "state");
  EXPECT_EQ(dumpJson(first[0].second),
            R"({"connectionGeneration":3,"errorCode":"","event":"state","status":"connected","traffic":{"session":"3","uploaded":10}})");
  // A snapshot without its fields still gives a well-formed line.
  snapshot = Json{{"status", 7}, {"connectionGeneration", -1}};
  auto odd = tick();
  EXPECT_EQ(dumpJson(odd[0].second),
            R"({"connectionGeneration":0,"errorCode":"","event":"state","status":"","traffic":{"session":"3","uploaded":10}})");
}

TEST_F(TickerTest, TheNetworkIsCheckedEveryFiveTicksAndOnlyAChangeIsReported) {
  // Checks fall on ticks 1, 6, 11, 16, 21 and 26. The first only records "a"; the change to "b"
  // after tick 5 is reported at tick 6, with one network reset.
  fingerprint = "a";
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(count(tick(), "network"), 0) << "tick " << i;  // tick 1 remembers
  fingerprint = "b";
  for (int i = 6; i <= 10; ++i) EXPECT_EQ(count(tick(), "network"), i == 6 ? 1 : 0) << "tick " << i;
  EXPECT_EQ(resets, 1);
  // Changed after one check and changed back before the next: nothing to report.
  EXPECT_EQ(count(tick(), "network"), 0);  // tick 11 checks
  fingerprint = "c";
  for (int i = 12; i <= 15; ++i) tick();
  fingerprint = "b";
  EXPECT_EQ(count(tick(), "network"), 0);  // tick 16 checks
  // Interfaces that cannot be read change nothing; the next good reading is compared with the last.
  fingerprint = "";
  for (int i = 17; i <= 21; ++i) EXPECT_EQ(count(tick(), "network"), 0) << "tick " << i;
  fingerprint = "b";
  for (int i = 22; i <= 26; ++i) EXPECT_EQ(count(tick(), "network"), 0) << "tick " << i;
  EXPECT_EQ(resets, 1);
}

TEST_F(TickerTest, SnapshotsAreStoredOnlyWhenWhatSupportReadsChanged) {
  tick();
  EXPECT_EQ(stored, 1) << "the first tick always stores";
  tick();
  // Neither of these two fields leads to a store, though connectionGeneration does appear in the
  // state event.
  snapshot["trustedTime"] = {{"fresh", "false"}};
  snapshot["connectionGeneration"] = 4;
  tick();
  EXPECT_EQ(stored, 1);
  struct Change {
    const char* key;
    Json value;
  };
  const Change kChanges[] = {{"status", "disconnected"},
                             {"stage", "inner_tls"},
                             {"recentFailures", Json::array({1})},
                             {"recentNodeProbes", Json::array({1})},
                             {"backendTransport", {{"route", "proxy_1"}}},
                             {"leaseResponseFailures", Json::array({1})}};
  // Starts at the one store of the first tick. The changes pile up in the snapshot, so each step
  // differs from the one before in a single key and must add exactly one store.
  int want = 1;
  for (const auto& c : kChanges) {
    snapshot[c.key] = c.value;
    tick();
    EXPECT_EQ(stored, ++want) << c.key;
  }
  root.cancel();
  tick();
  EXPECT_TRUE(events.empty()) << "the ticker ends with the root";
}

TEST(NetworkFingerprint, AddressesOfInterfacesThatAreUpAndNotLoopback) {
  using platform::NetworkInterface;
  auto prefix = [](const char* text) { return *IpPrefix::parse(text); };
  // The fields are name, up, loopback and addresses. The loopback and the interface that is down
  // are left out, and the one without addresses adds nothing, so two entries go into the hash.
  std::vector<NetworkInterface> list = {
      {"Ethernet", true, false, {prefix("192.0.2.10/24"), prefix("2001:db8::5/64")}},
      {"Loopback", true, true, {prefix("127.0.0.1/8")}},
      {"Wi-Fi", false, false, {prefix("198.51.100.3/24")}},
      {"Empty", true, false, {}},
  };
  // SHA-256 of "[Ethernet:192.0.2.10/24 Ethernet:2001:db8::5/64]".
  const std::string got = networkFingerprint(list);
  EXPECT_EQ(got, "5381117c198cc894e30569db14338f92815cd052f77695376e4f931d20f8ed21");
  // The order of interfaces and addresses does not matter; an unreadable list gives "".
  std::reverse(list.begin(), list.end());
  // After the reversal "Ethernet" is last, so this swaps the order of its two addresses.
  std::reverse(list.back().addresses.begin(), list.back().addresses.end());
  EXPECT_EQ(networkFingerprint(list), got);
  // The host's own adapter coming or going changes nothing; another tunnel's adapter does.
  list.push_back({"KestrovaV4242", true, false, {prefix("10.77.0.2/24")}});
  EXPECT_EQ(networkFingerprint(list, "KestrovaV4242"), got);
  EXPECT_NE(networkFingerprint(list, "KestrovaV4243"), got);
  // The first removal takes the tunnel adapter off, the second takes "Ethernet". No counted
  // address is left, so the hash must differ.
  list.pop_back();
  list.pop_back();
  EXPECT_NE(networkFingerprint(list), got);
  EXPECT_EQ(networkFingerprint(Err::make("no interfaces")), "");
  // An empty list still gives a 64-digit hash, which keeps "no interfaces" apart from "could not
  // be read".
  EXPECT_EQ(networkFingerprint(std::vector<NetworkInterface>{}).size(), 64u);  // of "[]"
  // This machine's own interfaces can be read.
  EXPECT_EQ(networkFingerprint("").size(), 64u);
}

TEST(RequestHandler, SnapshotsAfterFailuresAndDiagnosticsOnly) {
  test::TestLoop loop;
  int stores = 0;
  Handler methods = [](Context, std::string method, Json) -> boost::asio::awaitable<Outcome> {
    if (method == "probeNode") co_return Outcome{nullptr, makeFailure(code::kBusy)};
    co_return Outcome{"ok", {}};
  };
  SnapshotHooks hooks{[]() -> std::optional<Json> { return Json::object(); }, [&](const Json&) { ++stores; }};
  // Runs one call to its end on the loop. The handler waits for nothing outside, so it must be
  // done when start returns.
  auto run = [&](const Handler& h, const char* method) {
    Outcome out;
    auto done = loop.start([&]() -> boost::asio::awaitable<void> { out = co_await h(Context(), method, nullptr); });
    EXPECT_TRUE(*done);
    return out;
  };
  // The empty first argument means the host started without a failure, so calls go through to
  // methods.
  const Handler handler = makeRequestHandler({}, methods, hooks);
  EXPECT_EQ(run(handler, "status").value, "ok");
  EXPECT_EQ(stores, 0);
  EXPECT_EQ(findFailure(run(handler, "probeNode").error)->Code, "busy");
  EXPECT_EQ(stores, 1);
  // Stores although it succeeds, unlike "status"; "probeNode" stored because it failed.
  run(handler, "diagnostics");
  EXPECT_EQ(stores, 2);
  // A host that failed to start answers every method with that failure and stores nothing.
  const Handler degraded = makeRequestHandler(makeFailure(code::kIdentityUnavailable), methods, hooks);
  for (const char* m : {"status", "diagnostics", "probeNode"}) {
    EXPECT_EQ(findFailure(run(degraded, m).error)->Code, "identity_unavailable") << m;
  }
  EXPECT_EQ(stores, 2);
}

}  // namespace
}  // namespace kv::hostipc
