// QUIC qualification against the testbed gateway's QUIC endpoint on loopback: the real client
// wrapper and the gateway's own, with the gateway's switches.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "host/base/context.h"
#include "host/base/encoding.h"
#include "host/tunnel/quic/quic_probe.h"
#include "tests/tunnel/quic/quic_loopback.h"

namespace kv::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// Bridges the test's thread and the loop: qualify() blocks on a future while the coroutine reads
// offer and config, so a test can change both between calls without a lock.
struct QuicProbeLoopback : QuicLoopback {
  // Runs one qualification on the loop; the observer's calls are counted.
  Err qualify(Duration limit, int* observed = nullptr) {
    std::promise<Err> done;
    auto fut = done.get_future();
    asio::co_spawn(io,
                   [&]() -> asio::awaitable<void> {
                     auto ctx = withTimeout(Context(), systemClock(), limit);
                     wire::SessionId sid{};
                     sid[0] = 9;
                     Err e = co_await qualifyClientQUIC(
                         ctx.ctx, &offer, 3,
                         [observed](std::uint32_t, Duration) {
                           if (observed) ++*observed;
                         },
                         config, sid);
                     ctx.cancel();
                     done.set_value(e);
                   },
                   asio::detached);
    // A backstop well above the longest limit passed here, 10s, so an expired limit shows up as
    // the run's own error and not as this one.
    if (fut.wait_for(30s) != std::future_status::ready) return Err::make("test: qualification never ended");
    return fut.get();
  }
};

TEST_F(QuicProbeLoopback, QualifiesWithHelloAndEightEchoes) {
  int observed = 0;
  Err e = qualify(10s, &observed);
  EXPECT_FALSE(e) << e.message();
  // The observer runs once for each echo of a full run.
  EXPECT_EQ(observed, 8);
  EXPECT_EQ(gateway->hellos(), 1);
  EXPECT_EQ(gateway->lastHelloEpoch(), 3);
  ASSERT_EQ(socketAsks.size(), 1u);
  // The host comes from the URL but the port from the offer, not the URL's 443.
  EXPECT_EQ(socketAsks[0], std::string(kHost) + ":" + std::to_string(offer.port));
}

// The gateway's switches each fail the run with their own error.
TEST_F(QuicProbeLoopback, GatewaySwitchesFailTheRun) {
  {
    gateway->switches().wrongToken = true;
    int observed = 0;
    Err e = qualify(10s, &observed);
    EXPECT_TRUE(is(e, errQUICClosed)) << e.message();
    EXPECT_NE(e.message().find("QUIC hello rejected"), std::string::npos) << e.message();
    EXPECT_EQ(observed, 0);
    // Switched back so that the next block meets only its own fault.
    gateway->switches().wrongToken = false;
  }
  {
    gateway->switches().echoMismatch = true;
    int observed = 0;
    Err e = qualify(10s, &observed);
    EXPECT_TRUE(is(e, errQUICEchoMismatch)) << e.message();
    // One call, against eight in a full run: the mismatch ends the run early.
    EXPECT_EQ(observed, 1);
    gateway->switches().echoMismatch = false;
  }
  {
    // Has to come last, since the gateway is not started again in this test.
    gateway->stop();  // no QUIC: nothing answers on the port, the dial ends with the context
    Err e = qualify(1500ms);
    EXPECT_TRUE(is(e, errDeadlineExceeded)) << e.message();
  }
}

// The QUIC handshake trusts what the inner TLS trusts: a certificate for another name fails the
// dial before any hello is sent.
TEST_F(QuicProbeLoopback, GatewayCertificateIsVerified) {
  // The issuing root is still trusted and the certificate names only kHost, so the name alone
  // makes the dial fail.
  config.InnerTLS->serverName = "other.quic.example";
  Err e = qualify(5s);
  EXPECT_NE(e.message().find("failed to verify certificate"), std::string::npos) << e.message();
  EXPECT_EQ(gateway->hellos(), 0);
}

TEST_F(QuicProbeLoopback, OfferIsCheckedBeforeAnySocket) {
  // One wrong version with a usable port, then the right version with the ports just outside 1 to
  // 65535.
  for (auto [version, port] : {std::pair<std::int64_t, std::int64_t>{2, 4433}, {1, 0}, {1, 65536}}) {
    offer.version = version;
    offer.port = port;
    Err e = qualify(5s);
    EXPECT_TRUE(is(e, errInvalidQUICOffer)) << version << " " << port << ": " << e.message();
  }
  EXPECT_TRUE(socketAsks.empty());
}

TEST_F(QuicProbeLoopback, BadTokenFailsAfterTheDial) {
  std::string good = offer.token;
  // Against the good 64 digits for 32 bytes: 62 digits are one byte short, 66 are one byte long,
  // and "zz" keeps the length but is not hex.
  for (std::string bad : {good.substr(0, 62), good + "00", "zz" + good.substr(2)}) {
    offer.token = bad;
    Err e = qualify(5s);
    EXPECT_TRUE(is(e, errInvalidQUICToken)) << bad << ": " << e.message();
  }
  // One socket per case shows that the token is decoded only after the dial, unlike the version
  // and port, which are refused before it.
  EXPECT_EQ(socketAsks.size(), 3u);
  EXPECT_EQ(gateway->hellos(), 0);
}

TEST(QuicProbeMessages, HelloAndProbeLayout) {
  quicProbeOffer offer;
  offer.token = std::string(64, 'a');
  wire::SessionId sid{};
  offer.route_probe = "primary-epoch-once-v1";
  auto withEpoch = quicHello(offer, sid, 3);
  ASSERT_TRUE(withEpoch);
  ASSERT_EQ(withEpoch->size(), 80u);
  // The epoch 3 closes the hello as eight bytes, most significant first.
  EXPECT_EQ(std::vector<std::uint8_t>(withEpoch->end() - 8, withEpoch->end()),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 3}));
  EXPECT_EQ(std::string(withEpoch->begin(), withEpoch->begin() + 8), "vtqp1-hi");
  // Two 'a' digits decode to 0xaa, so the token is already in place at byte 24, in binary and not
  // as text.
  EXPECT_EQ((*withEpoch)[24], 0xaa);
  // With another label the epoch is left out although 3 is still passed: 80 - 8 = 72 bytes.
  offer.route_probe = "primary-epoch-once-v2";
  auto plain = quicHello(offer, sid, 3);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 72u);

  struct Case {
    std::uint32_t n;
    std::size_t size;
  };
  // The size depends on the probe's number, while the label and the four-byte big-endian number
  // after it keep their places.
  for (Case c : {Case{2, 1200}, Case{7, 64}}) {
    auto p = quicProbe(c.n);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), c.size);
    EXPECT_EQ(std::string(p->begin(), p->begin() + 8), "vtqp1-pg");
    EXPECT_EQ(std::vector<std::uint8_t>(p->begin() + 8, p->begin() + 12),
              (std::vector<std::uint8_t>{0, 0, 0, static_cast<std::uint8_t>(c.n)}));
  }
}

TEST(QuicProbeMessages, AddressBracketsAnIPv6Host) {
  quicProbeOffer offer;
  offer.version = 1;
  offer.port = 4433;
  ClientConfig config;
  config.URL = "wss://[2001:db8::1]:443/tunnel";
  auto a = quicAddress(&offer, config);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, "[2001:db8::1]:4433");
  // QUICHost replaces the URL's host, the port still comes from the offer, and a plain name gets
  // no brackets.
  config.QUICHost = "udp.example";
  EXPECT_EQ(*quicAddress(&offer, config), "udp.example:4433");
}

}  // namespace
}  // namespace kv::tunnel
