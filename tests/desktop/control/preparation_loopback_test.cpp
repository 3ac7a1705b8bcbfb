// Device preparation against the reference service: a fresh device chooses the first enabled
// node that answers a complete probe, passes over a node whose gateway is off, chooses nothing
// when none answers, leaves a chosen node alone, and shares the probe slots with the UI.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "fake_runtime.h"
#include "testbed_client.h"

namespace kv::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::failureOf;

using Prepared = Result<OrderedJson>;

struct PreparationLoopback : ::testing::Test, fakes::TestbedClient {
  std::shared_ptr<Client> client;

  void SetUp() override {
    client = make(options(true));
    ASSERT_TRUE(client);
  }
  void node(const std::string& id, const std::string& change) {
    auto r = tb().changeNode(id, Json::parse(change));
    ASSERT_TRUE(r) << r.error().message();
  }
  Prepared prepare() {
    return run([c = client] { return c->Prepare(Context()); });
  }
  std::future<std::optional<Prepared>> start() {
    return asio::co_spawn(
        runtime().executor(),
        [c = client]() -> asio::awaitable<std::optional<Prepared>> { co_return co_await c->Prepare(Context()); },
        asio::use_future);
  }
  bool workersWaiting() {
    for (int i = 0; i < 10'000 && client->probes().waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
    return client->probes().waiting() > 0;
  }
  std::vector<ProbeSlot> takeAllSlots() {
    std::vector<ProbeSlot> held;
    for (std::size_t i = 0; i < kProbeSlots; ++i) {
      auto slot = run([c = client, ctx = Context()] { return c->probes().start(ctx, false); });
      EXPECT_TRUE(slot);
      if (slot) held.push_back(std::move(*slot));
    }
    return held;
  }
};

TEST_F(PreparationLoopback, AFreshDeviceTakesAReachableNodeAndPassesOverOneThatIsOff) {
  node("testbed-1", R"({"online":false})");
  auto s = prepare();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)["nodeId"], "testbed-2");
  EXPECT_EQ((*s)["forceWSS"], true);
  EXPECT_EQ((*s)["connectionMigrationPending"], false);
  EXPECT_EQ(client->registration()->configText("nodeId"), "testbed-2");
  EXPECT_TRUE(requests("/ready", "gateway-testbed-3").empty()) << "a disabled node is not probed";

  // Chosen once, it stays: no probe, only the migration check.
  const std::size_t probed = requests("/ready", "gateway-testbed-2").size();
  auto again = prepare();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["nodeId"], "testbed-2");
  EXPECT_EQ(requests("/ready", "gateway-testbed-2").size(), probed);
}

TEST_F(PreparationLoopback, OnlyTheLastNodeAnswers) {
  node("testbed-1", R"({"online":false})");
  node("testbed-2", R"({"online":false})");
  node("testbed-3", R"({"enabled":true})");
  auto s = prepare();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)["nodeId"], "testbed-3");
}

TEST_F(PreparationLoopback, NoNodeAnswersAndNothingIsChosen) {
  node("testbed-1", R"({"online":false})");
  node("testbed-2", R"({"online":false})");
  auto s = prepare();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(dumpJson(*s), R"({"forceWSS":true,"nodeId":"","nodeName":""})");
  // The catalog's "enabled" must be the boolean: a text of the word is no node to probe.
  fault(R"({"target":"control","path":"/v1/nodes","catalog":"wrongTypes"})");
  node("testbed-1", R"({"online":true})");
  const std::size_t probes = requests("/v1/node-status").size();
  clock.advance(31s);  // past the catalog's cache
  auto none = prepare();
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["nodeId"], "");
  EXPECT_EQ(requests("/v1/node-status").size(), probes);
}

TEST_F(PreparationLoopback, WhileConnectedItAsksNothing) {
  auto manager = std::make_shared<fakes::FakeRuntime>();
  manager->active = true;
  client->Runtime = manager;
  auto s = prepare();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["nodeId"], "");
  EXPECT_TRUE(tb().log().entries().empty());
}

TEST_F(PreparationLoopback, ItWaitsForSlotsTheUiHoldsButNotForAConnection) {
  {
    auto held = takeAllSlots();
    auto pending = start();
    ASSERT_TRUE(workersWaiting()) << "the workers wait for a slot rather than give up";
    held.clear();
    auto s = *pending.get();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_NE((*s)["nodeId"], "");
  }
  // A new identity: a connection that begins while the workers wait ends the choice.
  client = make(options(true));
  ASSERT_TRUE(client);
  auto held = takeAllSlots();
  auto pending = start();
  ASSERT_TRUE(workersWaiting());
  auto end = client->probes().beginConnectionLease();
  ASSERT_TRUE(end);
  auto s = *pending.get();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)["nodeId"], "");
  (*end)();
}

}  // namespace
}  // namespace kv::desktop
