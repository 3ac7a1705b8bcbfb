// The trusted-time TLS dial against TLS servers on 127.0.0.1, with the trusted clock fed by a
// scripted time service: which hosts sync first, the forced sync after a certificate-date failure,
// the interval check, and a transport set up with ConfigureTransport.
#include "host/trustedtime/tls_dial.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fake_time_service.h"
#include "host/base/encoding.h"
#include "host/net/errors.h"
#include "pki.h"
#include "servers.h"

namespace kv::trustedtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using test::FakeTimeService;
using test::RouteScript;
using Kind = RouteScript::Kind;

// One route: the manual clock does not move here, so no route may wait for its turn.
const std::vector<std::string> kRoutes = {TimeRoutes(test::kOrigin, {})[0]};

class TlsDialTest : public ::testing::Test {
 protected:
  TlsDialTest() {
    ClockOptions o;
    o.publicKey = key.publicDer();
    o.label = test::kLabel;
    o.controlOrigin = test::kOrigin;
    o.routes = kRoutes;
    o.clock = &mclock;
    o.transport = svc;
    clock = *Clock::New(std::move(o));
  }

  // A TLS server for "localhost" whose certificates hold from `from` to `to`; it answers "ok".
  void serve(WallTime from, WallTime to) {
    pki = net::test::Pki::make(from, to);
    roots = *net::CertPool::fromPem(pki.root.pem);
    server = std::make_unique<net::test::RawServer>(
        loop,
        [](const Context& ctx, std::unique_ptr<ByteStream> s) -> asio::awaitable<void> {
          const std::string ok = "ok";
          Err e = co_await s->write(ctx, asBytes(ok));
          (void)e;
        },
        net::test::serverTls(pki.server.pem, pki.server.key.privatePem));
  }

  // Every host goes to the test server.
  net::DialFn toServer() {
    const std::uint16_t port = server->port();
    return [port](const Context& ctx, std::string, std::uint16_t) { return net::dialTcp(ctx, "127.0.0.1", port); };
  }

  net::TlsConfig tlsConfig() {
    net::TlsConfig cfg;
    cfg.roots = roots;
    cfg.serverName = "localhost";
    return cfg;
  }

  Result<std::unique_ptr<net::TlsStream>> dial(const std::string& host) {
    auto c = clock;
    auto cfg = tlsConfig();
    auto d = toServer();
    return loop.run([c, host, cfg, d]() -> asio::awaitable<Result<std::unique_ptr<net::TlsStream>>> {
      const Context bg;
      co_return co_await DialTLS(bg, c, host, 443, cfg, d);
    });
  }

  Err syncNow(bool force = true) {
    auto c = clock;
    return loop.run([c, force]() -> asio::awaitable<Err> {
      const Context bg;
      co_return co_await c->syncRound(bg, force, false);
    });
  }

  ManualClock mclock;
  test::TestKey key;
  std::shared_ptr<FakeTimeService> svc = std::make_shared<FakeTimeService>(mclock, key, test::kLabel, test::kOrigin);
  std::shared_ptr<Clock> clock;
  net::test::Loop loop;
  net::test::Pki pki;
  std::shared_ptr<const net::CertPool> roots;
  std::unique_ptr<net::test::RawServer> server;
};

TEST_F(TlsDialTest, LocalHostsDoNotSyncOthersDo) {
  serve(mclock.wallNow() - 1h, mclock.wallNow() + 24h);
  struct Case {
    const char* host;
    bool syncs;
  };
  constexpr Case kCases[] = {{"localhost", false}, {"LocalHost", false}, {"127.0.0.1", false}, {"::1", false},
                             {"::ffff:127.0.0.1", false}, {"api.example.test", false}, {"api.TEST", true}};
  for (const auto& c : kCases) {
    mclock.setWall(mclock.wallNow() + 20s);  // never fresh at the dial
    const std::size_t before = svc->requestCount();
    auto r = dial(c.host);
    ASSERT_TRUE(r) << c.host << ": " << r.error().message();
    EXPECT_EQ(svc->requestCount() > before, c.syncs) << c.host;
  }
}

TEST_F(TlsDialTest, ADeviceClockFarAheadIsCorrectedByTheForcedSync) {
  serve(mclock.wallNow() - 1h, mclock.wallNow() + 24h);
  // The first round cannot reach the service: the device-local window opens, and the device
  // clock, two years ahead, makes the certificate look expired.
  for (const auto& r : kRoutes) svc->scriptNext(r, {Kind::NetworkError});
  mclock.setWall(mclock.wallNow() + std::chrono::hours(24 * 730));
  auto r = dial("api.example.net");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(server->accepted(), 2) << "one handshake on the device clock, one on trusted time";
  EXPECT_TRUE(clock->fresh());
  EXPECT_EQ(svc->requestCount(), 2u) << "a refused round, then one proof";
}

TEST_F(TlsDialTest, AFailedForcedSyncReturnsTheHandshakeError) {
  serve(mclock.wallNow() - 1h, mclock.wallNow() + 24h);
  svc->scriptAll(kRoutes, {Kind::NetworkError});
  mclock.setWall(mclock.wallNow() + std::chrono::hours(24 * 730));
  auto r = dial("api.example.net");
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::isCertificateDateError(r.error())) << r.error().message();
  EXPECT_FALSE(is(r.error(), errUnavailable)) << "the sync's own error is not what the caller sees";
  EXPECT_EQ(server->accepted(), 1);
}

TEST_F(TlsDialTest, ACertificateMustHoldOverTheWholeUncertainty) {
  // A round that took 5 s (the machine slept meanwhile): the trusted interval is 5 s wide.
  svc->scriptAll(kRoutes, {Kind::Proof, 0ms, 200, 0, {}, {}, 0, [this] { mclock.suspend(5s); }});
  ASSERT_FALSE(syncNow());
  const auto b = clock->bounds();
  ASSERT_EQ(b.latest - b.earliest, 5s);

  // Valid at the upper end, where the handshake judges it, but not from the lower end on.
  serve(b.earliest + 2s, b.earliest + 24h);
  auto r = dial("api.example.net");
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::isCertificateDateError(r.error())) << r.error().message();
  EXPECT_EQ(server->accepted(), 2) << "a date failure forces one sync and one more handshake";

  serve(b.earliest - 1h, b.earliest + 24h);
  auto ok = dial("api.example.net");
  EXPECT_TRUE(ok) << ok.error().message();
}

TEST_F(TlsDialTest, ConfiguredTransportJudgesByTrustedTime) {
  serve(mclock.wallNow() - 1h, mclock.wallNow() + 24h);
  ASSERT_FALSE(syncNow());
  net::TransportSettings ts;
  ts.clock = &mclock;
  ts.tls.roots = roots;
  ts.dial = toServer();
  ConfigureTransport(ts, clock);
  ts.dial = nullptr;  // later changes do not reach the TLS dial
  ASSERT_TRUE(ts.tls.now);
  EXPECT_EQ(ts.tls.now(), clock->Now());

  auto tlsDial = ts.tlsDial;
  auto handshakes = std::make_shared<std::atomic<int>>(0);
  auto open = [this, tlsDial, handshakes]() {
    auto trace = std::make_shared<net::ClientTrace>();
    trace->tlsHandshakeDone = [handshakes](const TlsConnection*, const Err&) { ++*handshakes; };
    return loop.run([tlsDial, trace]() -> asio::awaitable<Result<std::unique_ptr<net::TlsStream>>> {
      const Context bg;
      const std::string host = "localhost";
      co_return co_await tlsDial(bg, host, 443, trace.get());
    });
  };
  auto r = open();
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(*handshakes, 1) << "the trace saw the handshake";

  // Trusted time has lapsed and the service is out of reach: "localhost" is not synced for
  // before the handshake, 1970 fails the certificate, and the forced sync after it fails too.
  mclock.advance(901s);
  svc->scriptAll(kRoutes, {Kind::NetworkError});
  const std::size_t before = svc->requestCount();
  auto lapsed = open();
  ASSERT_FALSE(lapsed);
  EXPECT_TRUE(net::isCertificateDateError(lapsed.error())) << lapsed.error().message();
  EXPECT_EQ(svc->requestCount(), before + 1) << "only the forced sync asked the service";
  EXPECT_EQ(*handshakes, 2);

  // With the service back, the forced sync repairs the clock and the second handshake passes.
  svc->clearScripts();
  mclock.advance(901s);
  auto repaired = open();
  EXPECT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(*handshakes, 4);
}

}  // namespace
}  // namespace kv::trustedtime
