// Connection leases against the reference service: reserved with the lease's addresses for the
// tunnel and saved before they are checked, moved onto first, refused as the server's flags say,
// renewed every 20 s on the manual clock until trusted time passes the expiry, and ended.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "host/desktop/control/lease_diagnostics.h"
#include "support/test_loop.h"
#include "testbed_client.h"

namespace kv::desktop {
namespace {

namespace asio = boost::asio;
namespace lease = connectionlease;
using namespace std::chrono_literals;
using fakes::failureOf;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A lease as an earlier run might have left it in the identity file.
OrderedJson storedLease(std::int64_t epoch, std::int64_t expiresAt) {
  lease::Configuration c;
  c.Protocol = "connection-lease-v1";
  c.Attempt = std::string(64, 'a');
  c.Epoch = epoch;
  c.Generation = 1;
  c.ExpiresAt = expiresAt;
  c.Network.IPv4 = "10.77.0.9";
  c.Network.IPv4Prefix = 24;
  c.Network.DNS = {"10.77.0.1"};
  c.Network.MTU = 1280;
  return lease::toJson(c);
}

struct LeaseClientLoopback : ::testing::Test, fakes::TestbedClient {
  std::shared_ptr<Client> selected(const std::string& node, Client::Options o) {
    auto client = make(std::move(o));
    if (!client) return nullptr;
    auto s = run([client, node] { return client->Select(Context(), node); });
    EXPECT_TRUE(s) << s.error().message();
    return client;
  }
  std::shared_ptr<Client> selected(const std::string& node) { return selected(node, options()); }

  OrderedJson configuration(const std::shared_ptr<Client>& client) { return *client->registration()->Configuration; }

  Result<AcquiredConnection> acquire(const std::shared_ptr<Client>& client, OrderedJson config) {
    return run([client, config] { return client->acquireConnection(Context(), config); });
  }

  void change(const std::string& node, const std::string& json) {
    auto r = tb().changeNode(node, Json::parse(json));
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST_F(LeaseClientLoopback, AReservedLeaseGivesTheTunnelItsAddressesAndIsSavedThenEnded) {
  auto client = selected("testbed-1");
  ASSERT_TRUE(client);
  auto got = acquire(client, configuration(client));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->lease);
  EXPECT_EQ(got->config["expectedIP"], got->lease->Network.IPv4);
  EXPECT_EQ(got->config["expectedIPv6"], got->lease->Network.IPv6);
  EXPECT_EQ(got->config["connectionProtocol"], "connection-lease-v1");
  EXPECT_EQ(got->lease->Network.MTU, 1280);
  EXPECT_EQ(requests("/v1/connection/migrate").size(), 1u);
  // The identity file holds it as the pending lease, in its record form.
  auto states = savedStates();
  ASSERT_TRUE(states.back().pendingConnection);
  EXPECT_EQ(*states.back().pendingConnection, lease::toJson(*got->lease));
  EXPECT_EQ(dumpJson(*client->pendingConnection()), dumpJson(lease::toJson(*got->lease)));

  auto status = run([client] { return client->connectionMigrationStatus(Context()); });
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(dumpJson(*status), R"({"completed":true})");

  run([client, l = *got->lease]() -> asio::awaitable<bool> {
    co_await client->endConnection(l);
    co_return true;
  });
  EXPECT_FALSE(client->pendingConnection());
  EXPECT_FALSE(savedStates().back().pendingConnection);
  ASSERT_EQ(tb().leases().leases().size(), 1u);
  EXPECT_EQ(tb().leases().leases()[0].state, testbed::GrantedLease::State::Ended);
}

TEST_F(LeaseClientLoopback, ALeaseThatFailsItsChecksIsSavedFirstAndEndedAtTheServer) {
  auto client = selected("testbed-1");
  ASSERT_TRUE(client);
  fault(R"({"target":"control","path":"/v1/connection/reserve","patch":{"network":{"mtu":1500}},"count":1})");
  auto got = acquire(client, configuration(client));
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), lease::errUnsupportedInterface)) << got.error().message();
  // Saved before the check and ended after it; the server does not know a lease of that form, so
  // it stays pending, to be ended by the next acquisition.
  ASSERT_FALSE(savedStates().empty());
  ASSERT_TRUE(savedStates().back().pendingConnection);
  EXPECT_EQ((*savedStates().back().pendingConnection)["network"]["mtu"], 1500);
  EXPECT_EQ(requests("/v1/connection/end").size(), 1u);
  EXPECT_TRUE(client->pendingConnection());
}

TEST_F(LeaseClientLoopback, TheServersFlagsDecideWhatAConnectionGets) {
  auto client = selected("testbed-1");
  ASSERT_TRUE(client);
  const OrderedJson leaseNode = configuration(client);
  OrderedJson plainNode = leaseNode;
  plainNode["connectionProtocol"] = "legacy";

  // Leases off: a node without them goes as it is; one that requires them cannot.
  change("testbed-1", R"({"leasesEnabled":false})");
  auto plain = acquire(client, plainNode);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->lease);
  EXPECT_EQ(plain->config, plainNode);
  auto refused = acquire(client, leaseNode);
  ASSERT_FALSE(refused);
  EXPECT_EQ(failureOf(refused.error()).Code, "connection_protocol_unavailable");
  auto rows = client->LeaseResponseFailures();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().Kind, "not_enabled");
  EXPECT_EQ(rows.back().Enabled, false);
  EXPECT_EQ(rows.back().Status, 200);

  // A 404 to the status query is an answer for a node without leases, a failure for one with.
  fault(R"({"target":"control","path":"/v1/connection/status","status":404,"count":2})");
  EXPECT_TRUE(acquire(client, plainNode));
  const Failure f = failureOf(acquire(client, leaseNode).error());
  EXPECT_EQ(f.Code, "service");
  EXPECT_EQ(f.Status, 404);

  // Not moved onto leases yet: no lease, and the summary says the move is pending.
  change("testbed-1", R"({"leasesEnabled":true,"migrationReady":false})");
  const Failure pending = failureOf(acquire(client, leaseNode).error());
  EXPECT_EQ(pending.Code, "address_migration_pending");
  EXPECT_EQ(pending.Status, 409);
  auto summary = run([client] { return client->prepareMigration(Context(), client->summary()); });
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ((*summary)["connectionMigrationPending"], true);
  EXPECT_TRUE(tb().leases().leases().empty());
}

TEST_F(LeaseClientLoopback, AnOlderLeaseIsStaleOnlyWhileThePendingOneHasNotExpired) {
  // Pending from an earlier run, with an epoch no server lease reaches, and an end the server
  // keeps refusing.
  fault(R"({"target":"control","path":"/v1/connection/end","status":409})");
  const std::int64_t huge = 9'000'000'000'000'000;

  auto o = options();
  o.pendingLease = storedLease(huge, nowMs() + 3'600'000);
  auto live = selected("testbed-1", std::move(o));
  ASSERT_TRUE(live);
  auto stale = acquire(live, configuration(live));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "stale connection receipt");
  EXPECT_EQ((*live->pendingConnection())["epoch"], huge);

  o = options();
  o.pendingLease = storedLease(huge, nowMs() - 1'000);
  auto expired = selected("testbed-1", std::move(o));
  ASSERT_TRUE(expired);
  auto got = acquire(expired, configuration(expired));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_LT(got->lease->Epoch, huge);
  EXPECT_EQ((*expired->pendingConnection())["attemptId"], got->lease->Attempt);
}

TEST_F(LeaseClientLoopback, RenewalsMoveTheExpiryUntilTrustedTimePassesIt) {
  auto client = selected("testbed-1", options(true));
  ASSERT_TRUE(client);
  auto got = acquire(client, configuration(client));
  ASSERT_TRUE(got) << got.error().message();
  const lease::Configuration granted = *got->lease;

  auto managed = std::make_shared<std::atomic<bool>>(false);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The upkeep sleeps until each 20 s mark; once its earliest timer is that mark again, the last
  // renewal has been answered and handled.
  MonoTime mark = clock.now();
  auto asleep = [&] {
    mark += 20s;
    for (int i = 0; i < 10'000; ++i) {
      MonoTime due{};
      if (clock.nextDue(due) && due == mark) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  WithCancel session = withCancel(Context());
  auto upkeep = asio::co_spawn(
      runtime().executor(),
      [client, granted, managed, cancelled, ctx = session.ctx]() -> asio::awaitable<void> {
        // Made before the co_await: g++ 12 destroys a temporary of the awaited call's arguments twice.
        std::function<void()> onExpired = [cancelled] { *cancelled = true; };
        co_await client->maintainConnection(ctx, granted, std::move(onExpired), managed);
      },
      asio::use_future);
  auto renewals = [this] { return requests("/v1/connection/renew").size(); };

  ASSERT_TRUE(asleep());
  clock.advance(20s);
  ASSERT_TRUE(asleep());  // renewed, and the answer handled: the expiry moved with it
  EXPECT_EQ(renewals(), 1u);
  // A renewal for another generation moves nothing; once trusted time is past the expiry the lease
  // had, the session is cancelled.
  fault(R"({"target":"control","path":"/v1/connection/renew","patch":{"generation":99}})");
  trustedOffset = std::chrono::milliseconds(granted.ExpiresAt - nowMs()) + 30min;
  clock.advance(20s);
  EXPECT_EQ(upkeep.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(*cancelled);
  EXPECT_EQ(renewals(), 2u);
  session.cancel();

  // While the gateway renews, nothing is sent and nothing ends, however late it is.
  auto quietCancelled = std::make_shared<std::atomic<bool>>(false);
  *managed = true;
  mark = clock.now();
  WithCancel quiet = withCancel(Context());
  auto idle = asio::co_spawn(
      runtime().executor(),
      [client, granted, managed, quietCancelled, ctx = quiet.ctx]() -> asio::awaitable<void> {
        std::function<void()> onExpired = [quietCancelled] { *quietCancelled = true; };
        co_await client->maintainConnection(ctx, granted, std::move(onExpired), managed);
      },
      asio::use_future);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(asleep());
    clock.advance(20s);
  }
  ASSERT_TRUE(asleep());
  EXPECT_EQ(renewals(), 2u);
  EXPECT_FALSE(*quietCancelled);
  quiet.cancel();
  EXPECT_EQ(idle.wait_for(10s), std::future_status::ready);
}

TEST(LeaseDiagnostics, RowsReadBackPassEveryCheck) {
  const std::int64_t now = 1'800'000'000'000;
  auto row = [&](const std::string& patch) {
    Json r = {{"timestamp", now - 1000}, {"operation", "renew"},  {"status", 503},    {"backendCode", "retry_later"},
              {"failure", "http_error"}, {"elapsedMs", 12},      {"observedRoute", "direct"}};
    r.merge_patch(Json::parse(patch));
    return r;
  };
  struct Case {
    const char* patch;
    bool kept;
    const char* code;
    const char* route;
  };
  const Case kCases[] = {
      {"{}", true, "retry_later", "direct"},
      {R"({"status":99})", false, "", ""},
      {R"({"status":600})", false, "", ""},
      {R"({"elapsedMs":3600001})", false, "", ""},
      {R"({"elapsedMs":-1})", false, "", ""},
      {R"({"operation":"renewal"})", false, "", ""},
      {R"({"failure":"timeout"})", false, "", ""},
      {R"({"timestamp":1799999880000})", true, "retry_later", "direct"},   // 2 minutes ago
      {R"({"timestamp":1800000120000})", false, "", ""},                   // 2 minutes ahead
      {R"({"timestamp":1799395199000})", false, "", ""},                   // over 7 days ago
      {R"({"observedRoute":"proxy_4"})", true, "retry_later", "unknown"},
      {R"({"observedRoute":"checking"})", true, "retry_later", "checking"},
      {R"({"backendCode":""})", true, "unrecognized", "direct"},
      {R"({"backendCode":"Retry_Later"})", true, "unrecognized", "direct"},
      {R"({"backendCode":"absent"})", true, "absent", "direct"},
  };
  for (const auto& c : kCases) {
    Json file = {{"leaseResponseFailures", Json::array({row(c.patch)})}};
    auto rows = restoreLeaseFailureRows(file.dump(), now);
    ASSERT_TRUE(rows) << c.patch;
    ASSERT_EQ(rows->size(), c.kept ? 1u : 0u) << c.patch;
    if (!c.kept) continue;
    EXPECT_EQ((*rows)[0].Code, c.code) << c.patch;
    EXPECT_EQ((*rows)[0].Route, c.route) << c.patch;
  }
  // A row of the wrong shape refuses the whole file; so does one byte too many.
  EXPECT_FALSE(restoreLeaseFailureRows(Json{{"leaseResponseFailures", {row("{}"), row(R"({"status":"503"})")}}}.dump(), now));
  std::string big = Json{{"leaseResponseFailures", {row("{}")}}}.dump();
  big.insert(big.size() - 1, std::string(kMaxLeaseFailureFile + 1 - big.size(), ' '));
  EXPECT_FALSE(restoreLeaseFailureRows(big, now));
  big.erase(big.size() - 2, 1);
  EXPECT_TRUE(restoreLeaseFailureRows(big, now));

  // The log keeps the newest 20 of the last 7 days.
  LeaseResponseLog log;
  for (int i = 0; i < 21; ++i) {
    LeaseResponseFailure r;
    r.Timestamp = now - (i == 0 ? 8 * 86'400'000LL : 0);
    r.ElapsedMS = i;
    log.record(r, now - (i == 0 ? 8 * 86'400'000LL : 0));
  }
  auto kept = log.rows(now);
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front().ElapsedMS, 1);
  EXPECT_EQ(normalizeBackendCode(std::string(32, 'a')), "unrecognized");
  EXPECT_EQ(leaseOperation("/v1/connection/end?x=1"), "end");
  EXPECT_EQ(leaseOperation("/v1/connection/ends"), "");
}

}  // namespace
}  // namespace kv::desktop
