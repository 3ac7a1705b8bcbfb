// The stream path of a lane (inner TLS over a WebSocket's messages over TLS over TCP) allocates
// nothing per packet once it runs: every malloc-family call of the process (operator new, Asio's
// recycled memory, OpenSSL's) is counted while packets go back and forth one write at a time.
#include <gtest/gtest.h>

#include "host/net/tls.h"
#include "host/net/websocket.h"
#include "pki.h"
#include "servers.h"
#include "support/malloc_counter.h"

namespace kv::net {
namespace {

namespace asio = boost::asio;
using test::Cert;
using test::CertSpec;
using test::Loop;
using test::Pki;

TEST(StreamPathTest, NoAllocationPerPacketThroughInnerTlsWebSocketAndOuterTls) {
  Loop loop(1);  // as the tunnel's one network thread
  Pki pki = Pki::make();
  CertSpec gwSpec;
  gwSpec.commonName = "gateway.inner";
  gwSpec.dnsNames = {"gateway.inner"};
  Cert gateway = test::makeCert(gwSpec, &pki.root);

  // The gateway's side: the same three layers, echoing what it reads.
  test::RawServer server(
      loop,
      [&](const Context& ctx, std::unique_ptr<ByteStream> conn) -> asio::awaitable<void> {
        auto ws = co_await acceptWebSocket(ctx, std::move(conn));
        if (!ws) co_return;
        auto tls = co_await tlsServer(ctx, (*ws)->byteStream(ctx), test::serverTls(gateway.pem, gateway.key.privatePem));
        if (!tls) co_return;
        std::vector<std::uint8_t> buf(64 * 1024);
        for (;;) {
          auto n = co_await (*tls)->readSome(ctx, buf);
          if (!n) co_return;
          if (Err e = co_await (*tls)->write(ctx, Bytes(buf.data(), *n))) co_return;
        }
      },
      test::serverTls(pki.server.pem, pki.server.key.privatePem));

  TransportSettings settings;
  settings.tls.roots = *CertPool::fromPem(pki.root.pem);
  Transport transport(settings);
  std::uint64_t before = 0, allocations = 0;
  constexpr int kWarm = 200, kPackets = 2000;
  loop.run([&]() -> asio::awaitable<void> {
    auto ws = co_await dialWebSocket(Context(), transport, "wss://localhost:" + std::to_string(server.port()) + "/");
    EXPECT_TRUE(ws) << ws.error().message();
    if (!ws) co_return;
    TlsConfig inner;
    inner.serverName = "gateway.inner";
    inner.roots = settings.tls.roots;
    auto tls = co_await tlsClient(Context(), (*ws)->byteStream(Context()), inner, "localhost");
    EXPECT_TRUE(tls) << tls.error().message();
    if (!tls) co_return;
    std::vector<std::uint8_t> packet(1300, 0x5a), back(1300);
    for (int i = 0; i < kWarm + kPackets; ++i) {
      if (i == kWarm) before = kv::test::mallocCalls();
      packet[0] = static_cast<std::uint8_t>(i);
      Err w = co_await (*tls)->write(Context(), Bytes(packet));
      Err r = w ? w : co_await (*tls)->readFull(Context(), back);
      if (w || r || back != packet) {
        ADD_FAILURE() << "packet " << i << ": " << (w ? w.message() : r ? r.message() : "echo differs");
        co_return;
      }
    }
    allocations = kv::test::mallocCalls() - before;
  });
  // Each packet is one write and one read on either side (eight operations through three layers):
  // a single allocation per operation of any layer would count several per packet.
  // Under a sanitizer the path still runs (for its checks), uncounted.
  if (!kv::test::mallocCounted()) GTEST_SKIP() << "a sanitizer's allocator is not counted";
  EXPECT_LT(allocations, static_cast<std::uint64_t>(kPackets / 20)) << "allocations for " << kPackets << " packets";
}

}  // namespace
}  // namespace kv::net
