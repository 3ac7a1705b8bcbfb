// Login and enrollment against the reference service on loopback: real TLS, the service's own
// signature checks with the built-in labels, and a registration issued under its inner root.

#include <gtest/gtest.h>

#include "host/base/failure.h"
#include "host/desktop/control/client.h"
#include "host/desktop/control/control_http.h"
#include "host/desktop/store/device_key.h"
#include "testbed_fixture.h"

namespace kv::desktop {
namespace {

struct ControlLoopbackTest : ::testing::Test {
  bootstrapdns::test::TestbedFixture fx;
  std::vector<State> saved;

  Client::Options options() {
    Client::Options o;
    o.origin = fx.tb().origin();
    o.key = *NewState();
    o.save = [this](const State& s) {
      saved.push_back(s);
      return Err();
    };
    // The control name leads to the in-process service, whatever it resolves to.
    const std::uint16_t port = fx.port("control");
    ControlHttpOptions http;
    http.dial = [port](const Context& ctx, std::string, std::uint16_t) { return net::dialTcp(ctx, "127.0.0.1", port); };
    http.roots = fx.serviceRoots();
    o.http = buildControlHttpClient(o.origin, std::move(http))->client;
    o.controlTransport = true;
    o.trusted.now = [] { return std::chrono::system_clock::now(); };
    o.trusted.builtinOrigin = o.origin;
    o.loginLabel = fx.tb().config().labels.login;
    o.enrollmentLabel = fx.tb().config().labels.enrollment;
    return o;
  }

  std::shared_ptr<Client> make(Client::Options o) {
    auto made = fx.run([o = std::move(o)]() mutable { return Client::New(Context(), std::move(o)); });
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : nullptr;
  }
};

TEST_F(ControlLoopbackTest, EnrollsAndLogsIn) {
  auto client = make(options());
  ASSERT_TRUE(client);
  auto summary = fx.run([client] { return client->Select(Context(), "testbed-1"); });
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ((*summary)["nodeId"], "testbed-1");
  ASSERT_EQ(saved.size(), 1u);
  auto registration = client->registration();
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->DeviceNumber, client->deviceID());
  EXPECT_EQ(registration->configText("billingURL"), client->origin());

  auto token = fx.run([client] { return client->credentials(Context()); });
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_TRUE(validChallengeToken(*token));
  EXPECT_FALSE(fx.run([client] { return client->reauthenticate(Context()); }));
  EXPECT_NE(*fx.run([client] { return client->credentials(Context()); }), *token);

  // A restart with the stored identity keeps it.
  auto o = options();
  o.key = saved[0].key;
  o.registration = saved[0].registration;
  auto restarted = make(std::move(o));
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->summary()["nodeId"], "testbed-1");
}

TEST_F(ControlLoopbackTest, SignaturesUnderOtherLabelsAreRefused) {
  auto o = options();
  o.loginLabel = std::string(21, 'x') + ":";
  o.enrollmentLabel = std::string(18, 'y') + ":";
  auto client = make(std::move(o));
  ASSERT_TRUE(client);
  for (bool enroll : {false, true}) {
    Err e = enroll ? fx.run([client] { return client->ensure(Context()); })
                   : fx.run([client] { return client->reauthenticate(Context()); });
    const Failure* f = findFailure(e);
    ASSERT_NE(f, nullptr) << e.message();
    EXPECT_EQ(f->Code, "service");
    EXPECT_EQ(f->Status, 401);
  }
  EXPECT_TRUE(saved.empty());
}

}  // namespace
}  // namespace kv::desktop
