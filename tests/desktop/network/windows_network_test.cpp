// The session factory's first steps over a route table in memory: the elevation test before
// anything else, and bootstrap resolution's own 6 s against the attempt's context.
#include "host/desktop/network/windows_network.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/base/failure.h"
#include "host/desktop/network/journal.h"
#include "support/test_loop.h"
#include "tests/desktop/network/fake_route_table.h"
#include "tests/platform/scoped_env.h"

namespace kv::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct FactoryTest : ::testing::Test {
  void SetUp() override {
    env.set("APPDATA", root.path().string());
    fs::create_directories(root.path() / "store");
  }
  NetworkOptions options(BootstrapResolve resolve) {
    NetworkOptions o;
    o.controlOrigin = "https://control.test";
    o.resolve = std::move(resolve);
    o.probeCategory = [](const Err&) { return std::string("timeout"); };
    o.clock = &loop.clock;
    o.table = &table;
    return o;
  }
  tunnel::ClientConfig config() const {
    tunnel::ClientConfig c;
    c.URL = "wss://gw.test/v1/tunnel";
    c.ExpectedIP = *IpAddr::parse("10.77.0.9");
    return c;
  }

  test::TempDir root;
  test::ScopedEnv env;
  std::shared_ptr<UserStore> store = std::make_shared<UserStore>(root.path() / "store", platform::OsHandle());
  test::FakeRouteTable table;
  test::TestLoop loop;
};

// Never answers: only the context ends the lookup.
BootstrapResolve hanging() {
  return [](const Context& ctx, std::string, std::string) -> asio::awaitable<Result<Addresses>> {
    co_await ctx.wait();
    co_return ctx.err();
  };
}

TEST_F(FactoryTest, NotElevatedIsRefusedBeforeAnythingIsTouched) {
  table.isElevated = false;
  const std::vector<Route> earlier = {Route{"", "0.0.0.0/1", 12, "0.0.0.0", kOwnedRouteMetric, 0, false}};
  ASSERT_TRUE(saveJournal(*store, 1, 4242, earlier).ok());
  int lookups = 0;
  auto factory = NewWindowsNetworkFactory(store, options([&](const Context&, std::string, std::string)
                                                             -> asio::awaitable<Result<Addresses>> {
    ++lookups;
    co_return Addresses{};
  }));
  std::optional<Result<NetworkOpened>> got;
  loop.start([&]() -> asio::awaitable<void> { got = co_await factory(Context(), config()); });
  for (int i = 0; i < 10'000 && !got; ++i) {
    loop.settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(got);
  const Failure* f = findFailure(got->error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "administrator_required");
  EXPECT_EQ(lookups, 0);
  EXPECT_TRUE(loadJournal(*store).ok()) << "the earlier run's journal is kept for an administrator";
}

TEST_F(FactoryTest, BootstrapResolutionHasItsOwnSixSeconds) {
  for (bool attemptEnds : {false, true}) {
    SCOPED_TRACE(attemptEnds ? "the attempt's context ends first" : "the 6 s pass");
    auto attempt = withCancel(Context());
    auto factory = NewWindowsNetworkFactory(store, options(hanging()));
    std::optional<Result<NetworkOpened>> got;
    auto cfg = config();
    auto done = loop.start([&]() -> asio::awaitable<void> { got = co_await factory(attempt.ctx, cfg); });
    // The recovery runs on the blocking pool; then resolution waits on the clock.
    for (int i = 0; i < 10'000 && loop.clock.pendingTimers() == 0; ++i) {
      loop.settle();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(loop.clock.pendingTimers(), 0u);
    if (attemptEnds) {
      attempt.cancel();
    } else {
      loop.clock.advance(kBootstrapBudget);
    }
    ASSERT_TRUE(loop.settleUntil(done));
    ASSERT_TRUE(got && !*got);
    const Failure* f = findFailure(got->error());
    if (attemptEnds) {
      EXPECT_EQ(f, nullptr);
      EXPECT_TRUE(is(got->error(), errCanceled)) << got->error().message();
    } else {
      ASSERT_NE(f, nullptr) << got->error().message();
      EXPECT_EQ(f->Code, "request_failed");
      EXPECT_EQ(f->Stage, "bootstrap_dns");
      EXPECT_EQ(f->probeCategory, "timeout");
      EXPECT_FALSE(f->probeRetryable);
    }
    attempt.cancel();
  }
}

}  // namespace
}  // namespace kv::desktop
