// The trusted clock against the reference service's signed time on 127.0.0.1: an authentic proof,
// forged ones, a rollback, a hanging control route that a proxy stands in for, and the whole chain
// of a trusted-time TLS dial to a name only the DoH sources know.
#include <gtest/gtest.h>

#include "host/base/json.h"
#include "host/bootstrapdns/resolver.h"
#include "host/net/errors.h"
#include "host/trustedtime/clock.h"
#include "host/trustedtime/tls_dial.h"
#include "testbed_fixture.h"

namespace kv::trustedtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr const char* kControl = "api.kestrova.example.net";

class TestbedTime : public ::testing::Test, protected bootstrapdns::test::TestbedFixture {
 protected:
  TestbedTime() {
    // The device clock is right; only its timers are in the test's hand.
    mclock.setWall(systemClock().wallNow());
  }

  std::vector<std::string> routes() {
    return {url("control") + "/v1/time", url("proxy-1") + "/v1/time", url("proxy-2") + "/v1/time",
            url("proxy-3") + "/v1/time"};
  }

  std::shared_ptr<Clock> makeClock(std::vector<std::string> r, net::DialFn dial = {}) {
    ClockOptions o;
    o.publicKey = tb().config().timeProofPublicKey;
    o.label = tb().config().labels.timeProof;
    o.controlOrigin = tb().config().controlOrigin;
    o.routes = std::move(r);
    o.clock = &mclock;
    o.dial = std::move(dial);
    auto c = Clock::New(std::move(o));
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }

  Err sync(const std::shared_ptr<Clock>& c, bool force = true) {
    return run([c, force]() -> asio::awaitable<Err> {
      const Context bg;
      co_return co_await c->syncRound(bg, force, false);
    });
  }

  std::size_t requestsTo(const std::string& target) {
    std::size_t n = 0;
    for (const auto& e : tb().log().entries()) n += e.target == target && e.path == "/v1/time";
    return n;
  }

  ManualClock mclock;
};

TEST_F(TestbedTime, AnAuthenticProofFromTheControlServer) {
  auto c = makeClock(routes());
  ASSERT_FALSE(sync(c, false));
  EXPECT_TRUE(c->fresh());
  EXPECT_LT(std::chrono::abs(c->Now() - systemClock().wallNow()), 5s) << "the service's own time";
  EXPECT_EQ(requestsTo("control"), 1u);
  auto entry = tb().log().entries().back();
  EXPECT_EQ(entry.method, "POST");
  auto body = parseJson(entry.body, 4096);
  ASSERT_TRUE(body && body->is_object());
  EXPECT_EQ(stringOr(*body, "nonce").size(), 43u) << "32 random bytes in URL-safe Base64 without padding";
  auto d = c->Diagnostics();
  EXPECT_EQ(d["trustedTimeRoute0HTTP"], "200");
  EXPECT_EQ(d["trustedTimeRoute0Error"], "none");
  EXPECT_EQ(d["trustedTimeRoute1Error"], "not_attempted");
}

TEST_F(TestbedTime, EveryBadAnswerIsRefused) {
  struct Case {
    const char* fault;
    const ErrTag* err;
  };
  const Case kCases[] = {
      {R"({"target":"control","path":"/v1/time","wrongSignature":true})", &errInvalidProof},
      {R"({"target":"control","path":"/v1/time","wrongNonce":true})", &errInvalidProof},
      {R"({"target":"control","path":"/v1/time","unixMillis":4102444800001})", &errInvalidProof},
      {R"({"target":"control","path":"/v1/time","malformed":true})", &errInvalidProof},
      {R"({"target":"control","path":"/v1/time","bodySize":2049})", &errInvalidProof},
      {R"({"target":"control","path":"/v1/time","status":503})", &errUnavailable},
      {R"({"target":"control","path":"/v1/time","status":403})", &errHttpRejected},
      {R"({"target":"control","path":"/v1/time","redirect":"https://127.0.0.1:1/v1/time"})", &errUnavailable},
      {R"({"target":"control","path":"/v1/time","action":"close"})", &errUnavailable},
  };
  // The control route alone: each answer decides the round at once.
  auto c = makeClock({routes()[0]});
  for (const auto& k : kCases) {
    tb().faults().clear();
    fault(k.fault);
    Err e = sync(c);
    EXPECT_TRUE(is(e, *k.err)) << k.fault << ": " << e.message();
    EXPECT_FALSE(c->fresh()) << k.fault;
  }
  tb().faults().clear();
  fault(R"({"target":"control","path":"/v1/time","bodySize":2048})");
  EXPECT_FALSE(sync(c)) << "a padded proof of exactly 2048 bytes is judged, and authentic";
}

TEST_F(TestbedTime, ARolledBackProofIsRefused) {
  auto c = makeClock({routes()[0]});
  ASSERT_FALSE(sync(c));
  const WallTime trusted = c->Now();
  // The service's clock 10 s behind what the last proof and the continuous clock say.
  fault(R"({"target":"control","path":"/v1/time","clockOffsetMs":-10000})");
  Err e = sync(c);
  EXPECT_EQ(e.message(), "trusted_time_invalid_proof: trusted time rollback");
  EXPECT_TRUE(c->fresh());
  EXPECT_EQ(c->Now(), trusted);

  // Within the tolerance the proof is taken.
  tb().faults().clear();
  fault(R"({"target":"control","path":"/v1/time","clockOffsetMs":-3000})");
  EXPECT_FALSE(sync(c));
}

TEST_F(TestbedTime, AHangingControlRouteHandsOverToTheFirstProxy) {
  auto c = makeClock(routes());
  fault(R"({"target":"control","path":"/v1/time","action":"hang"})");
  auto done = boost::asio::co_spawn(
      runtime().executor(),
      [c]() -> asio::awaitable<Err> {
        const Context bg;
        co_return co_await c->syncRound(bg, false, false);
      },
      boost::asio::use_future);
  ASSERT_TRUE(tb().log().waitUntil(
      [](const std::vector<testbed::LogEntry>& log) {
        return !log.empty() && log.back().target == "control" && log.back().outcome == "pending";
      },
      30s));
  EXPECT_EQ(requestsTo("proxy-1"), 0u) << "the control server is asked alone at first";
  mclock.advance(350ms);
  ASSERT_TRUE(tb().log().waitUntil(
      [](const std::vector<testbed::LogEntry>& log) {
        for (const auto& e : log) {
          if (e.target == "proxy-1" && e.outcome == "answered") return true;
        }
        return false;
      },
      30s));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  Err e = done.get();
  EXPECT_FALSE(e) << e.message();
  EXPECT_TRUE(c->fresh());
  auto d = c->Diagnostics();
  EXPECT_EQ(d["trustedTimeRoute1Error"], "none");
  EXPECT_EQ(d["trustedTimeRoute0Error"], "cancelled") << "the hung request ended with the fetch";
}

TEST_F(TestbedTime, TrustedTimeTlsToANameOnlyTheDohSourcesKnow) {
  testbed::ZoneEntry here;
  here.a = {*IpAddr::parse("127.0.0.1")};
  tb().zone().set(kControl, here);
  bootstrapdns::ResolverOptions ro;
  ro.sources = sources();
  ro.smallGroupProvider = tb().config().dohSmallGroupProvider;
  ro.roots = serviceRoots();
  ro.clock = &mclock;
  ro.system = [](const Context&, std::string host, std::string) -> asio::awaitable<Result<bootstrapdns::Addresses>> {
    co_return net::makeDnsError(host, true, false, "no such host");
  };
  auto resolver = std::make_shared<bootstrapdns::Resolver>(std::move(ro));
  const std::string port = std::to_string(this->port("control"));
  auto r = routes();
  r[0] = "https://" + std::string(kControl) + ":" + port + "/v1/time";
  auto c = makeClock(r, resolver->dialer());

  net::TlsConfig cfg;
  cfg.roots = serviceRoots();
  const std::uint16_t controlPort = this->port("control");
  auto dial = [&]() {
    return run([c, cfg, controlPort]() -> asio::awaitable<Result<std::unique_ptr<net::TlsStream>>> {
      const Context bg;
      co_return co_await DialTLS(bg, c, kControl, controlPort, cfg);
    });
  };
  auto ok = dial();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(c->fresh()) << "the dial synced first, over the bootstrap dialer";
  EXPECT_EQ(requestsTo("control"), 1u);

  // A control certificate that expired yesterday by the service's time: refused after one forced
  // sync, as a certificate-date failure.
  const WallTime now = systemClock().wallNow();
  ASSERT_FALSE(tb().reissue("control", now - 48h, now - 24h));
  auto expired = dial();
  ASSERT_FALSE(expired);
  EXPECT_TRUE(net::isCertificateDateError(expired.error())) << expired.error().message();
  EXPECT_EQ(requestsTo("control"), 2u) << "the forced sync";
}

}  // namespace
}  // namespace kv::trustedtime
