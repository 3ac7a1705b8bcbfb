/*
 * SetUp builds what a client needs to dial a live gateway: it issues a certificate for kHost from
 * a fresh PKI, starts the gateway with it, and fills offer and config from the results. A test may
 * alter offer or config before it dials. The gateway runs on io, driven by one thread, while the
 * test's own thread waits for results. TearDown stops the gateway first, then lets the loop run
 * out of work and joins its thread.
 */
#pragma once
// The QUIC loopback tests' fixture: the testbed gateway's QUIC endpoint on 127.0.0.1 with an inner
// certificate of the test PKI, a client configuration that trusts it, and a QUIC socket function
// that records what it was asked for. The loop runs on a thread of its own from SetUp on.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "host/base/encoding.h"
#include "host/tunnel/client/client.h"
#include "host/tunnel/client/welcome.h"
#include "testbed/gateway/quic_endpoint.h"
#include "testbed/pki.h"
#include "testbed/service_config.h"

namespace kv::tunnel {

struct QuicLoopback : ::testing::Test {
  static constexpr const char* kHost = "gw.quic.example";

  boost::asio::io_context io;
  // Keeps io.run() from returning while no handler is pending, such as between two dials.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::thread runner;
  std::unique_ptr<testbed::quicEndpoint> gateway;
  std::optional<testbed::CertKey> inner;  // the gateway's inner certificate
  ClientConfig config;
  quicProbeOffer offer;
  std::array<std::uint8_t, 32> token{};
  std::vector<std::string> socketAsks;

  void SetUp() override {
    using namespace std::chrono_literals;
    namespace asio = boost::asio;
    using asio::ip::udp;
    auto service = testbed::builtinServiceConfig();
    auto pki = testbed::Pki::generate(std::chrono::system_clock::now(), 24h * 30, service->proxyCaPem,
                                      testbed::proxyCaKeyPem());
    ASSERT_TRUE(pki);
    testbed::LeafSpec leaf;
    leaf.commonName = kHost;
    leaf.dnsNames = {kHost};
    leaf.notBefore = std::chrono::system_clock::now() - 24h;
    leaf.notAfter = std::chrono::system_clock::now() + 24h;
    auto issued = pki->issueInner(leaf);
    ASSERT_TRUE(issued);
    inner = *issued;
    // Gives 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so no value wraps and no two bytes are
    // equal.
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto started = testbed::quicEndpoint::start(io.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                                *inner, token);
    ASSERT_TRUE(started) << started.error().message();
    gateway = std::move(*started);

    offer.version = 1;
    // The endpoint was bound to port 0, so the port the system picked has to be read back.
    offer.port = gateway->local().port();
    offer.token = hexEncode(token);
    offer.route_probe = "primary-epoch-once-v1";
    config.URL = std::string("wss://") + kHost + ":443/tunnel";
    net::TlsConfig tls;
    auto roots = net::CertPool::fromPem(pki->innerRoot().certPem);
    ASSERT_TRUE(roots);
    tls.roots = *roots;
    tls.minVersion = net::TlsVersion::Tls13;
    tls.alpn = {"veltrand/3"};
    config.InnerTLS = tls;
    auto remote = gateway->local();
    // The address is only recorded: the socket is paired with the gateway's real endpoint, so
    // kHost need not resolve here.
    config.QUICSocket = [this, remote](const Context&, std::string address) -> asio::awaitable<Result<ClientQUICSocket>> {
      socketAsks.push_back(address);
      udp::socket s(co_await asio::this_coro::executor);
      boost::system::error_code ec;
      s.open(udp::v4(), ec);
      if (ec) co_return Err::fromCode(ec);
      co_return ClientQUICSocket{std::move(s), remote};
    };
    // A failed assertion above returns before this line, which is why TearDown checks joinable()
    // before it joins.
    runner = std::thread([this] { io.run(); });
  }

  void TearDown() override {
    if (gateway) gateway->stop();
    work.reset();
    if (runner.joinable()) runner.join();
  }
};

}  // namespace kv::tunnel
