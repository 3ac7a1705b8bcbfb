// The connection manager the host runs today, behind the UI's connection methods: no session,
// so "status" is "disconnected", "connect" fails with "connection_failed", there is no traffic,
// and the diagnostics show no session but the failure history and the lease replies of the
// previous run.

#include <gtest/gtest.h>

#include "host/base/failure.h"
#include "host/desktop/manager/connection_manager.h"
#include "host/desktop/store/device_key.h"
#include "support/test_loop.h"

namespace kv::desktop {
namespace {

struct ConnectionManagerTest : ::testing::Test {
  test::TestLoop loop;
  std::shared_ptr<Client> client;
  std::shared_ptr<ConnectionManager> manager;

  void SetUp() override {
    Client::Options o;
    o.origin = "https://api.kestrova.example.net";
    o.key = *NewState();
    o.clock = &loop.clock;
    std::optional<Result<std::shared_ptr<Client>>> made;
    auto done = loop.start([&]() -> boost::asio::awaitable<void> { made.emplace(co_await Client::New(Context(), o)); });
    ASSERT_TRUE(loop.settleUntil(done));
    ASSERT_TRUE(*made);
    client = **made;
    manager = std::make_shared<ConnectionManager>(ConnectionManager::Options{client, nullptr, &loop.clock});
    client->Runtime = manager;
  }

  MethodResult call(const std::string& method) {
    MethodResult out;
    auto done = loop.start([&]() -> boost::asio::awaitable<void> { out = co_await client->Handle(Context(), method, nullptr); });
    EXPECT_TRUE(loop.settleUntil(done));
    return out;
  }
};

TEST_F(ConnectionManagerTest, TheConnectionMethodsAnswerForNoSession) {
  EXPECT_EQ(call("status").value, "disconnected");
  auto connect = call("connect");
  ASSERT_NE(findFailure(connect.error), nullptr) << connect.error.message();
  EXPECT_EQ(findFailure(connect.error)->Code, "connection_failed");
  EXPECT_TRUE(connect.value.is_null());
  auto disconnect = call("disconnect");
  EXPECT_FALSE(disconnect.error);
  EXPECT_TRUE(disconnect.value.is_null());
  auto traffic = call("trafficStats");
  EXPECT_FALSE(traffic.error);
  EXPECT_TRUE(traffic.value.is_null());
  EXPECT_FALSE(manager->Active());

  auto text = call("diagnostics");
  ASSERT_TRUE(text.value.is_string());
  auto snapshot = parseJson(text.value.get<std::string>(), 1 << 20);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["connectionGeneration"], 0);
  EXPECT_EQ((*snapshot)["status"], "disconnected");
  EXPECT_EQ((*snapshot)["errorCode"], "");
  EXPECT_EQ((*snapshot)["lifecycleHistoryStatus"], "unavailable");
  for (const char* key : {"recentFailures", "leaseResponseFailures", "recentNodeProbes"}) {
    EXPECT_TRUE((*snapshot)[key].is_array()) << key;
  }
  EXPECT_TRUE((*snapshot)["trustedTime"].is_object());
  EXPECT_TRUE(snapshot->contains("backendTransport"));
}

TEST_F(ConnectionManagerTest, ThePreviousRunsRowsComeBack) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(loop.clock.wallNow().time_since_epoch()).count();
  Json failure = {{"timestamp", now - 1000}, {"stage", "gateway_welcome"}, {"reason", "timeout"}, {"elapsedMs", 10},
                  {"timingsMs", Json::object()}, {"recordState", {{"rekeyEnabled", false}}}};
  Json lease = {{"timestamp", now - 1000},   {"operation", "reserve"}, {"status", 503},   {"backendCode", "pool_exhausted"},
                {"failure", "http_error"}, {"elapsedMs", 12},        {"observedRoute", "proxy_2"}};
  const std::string file =
      Json{{"recentFailures", {failure}}, {"leaseResponseFailures", {lease}}, {"status", "connected"}}.dump();
  manager->RestoreFailureHistory(file);
  client->RestoreLeaseResponseFailures(file);
  const Json d = manager->Diagnostics();
  ASSERT_EQ(d["recentFailures"].size(), 1u);
  EXPECT_EQ(d["recentFailures"][0]["reason"], "timeout");
  ASSERT_EQ(d["leaseResponseFailures"].size(), 1u);
  EXPECT_EQ(d["leaseResponseFailures"][0]["observedRoute"], "proxy_2");
  EXPECT_EQ(d["status"], "disconnected") << "what the file said of its own run is not this run's";
}

}  // namespace
}  // namespace kv::desktop
