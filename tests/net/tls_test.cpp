#include "host/net/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <thread>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "host/base/sync.h"
#include "host/net/dial.h"
#include "host/net/errors.h"
#include "pki.h"
#include "servers.h"
#include "tests/support/sanitizers.h"

#if KV_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace kv::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using test::Cert;
using test::CertSpec;
using test::bytesOf;
using test::Loop;
using test::Pki;

std::shared_ptr<const CertPool> poolOf(const Cert& c) {
  auto p = CertPool::fromPem(c.pem);
  EXPECT_TRUE(p) << p.error().message();
  return *p;
}

// Server side of the exporter check: answers "exporter" with 32 exported bytes, then echoes.
struct TlsPeer {
  std::mutex mu;
  std::vector<std::uint8_t> exporter;
  std::vector<std::vector<std::uint8_t>> clientChain;
  std::string alpn;
  int version = 0;
};

test::ConnHandler recordPeer(std::shared_ptr<TlsPeer> peer) {
  return [peer](const Context& ctx, std::unique_ptr<ByteStream> s) -> asio::awaitable<void> {
    auto* tls = dynamic_cast<TlsConnection*>(s.get());
    if (tls) {
      auto x = tls->exportKeyingMaterial("EXPORTER-test", bytesOf("ctx"), 32);
      std::lock_guard l(peer->mu);
      if (x) peer->exporter = *x;
      peer->clientChain = tls->verifiedChain();
      peer->alpn = tls->alpn();
      peer->version = tls->protocolVersion();
    }
    std::uint8_t buf[256];
    for (;;) {
      auto n = co_await s->readSome(ctx, buf);
      if (!n) break;
      if (Err werr = co_await s->write(ctx, Bytes(buf, *n))) break;
    }
  };
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> connectTls(std::uint16_t port, TlsConfig cfg,
                                                               std::string host = "localhost",
                                                               Context ctx = Context()) {
  auto tcp = co_await dialTcp(ctx, "127.0.0.1", port);
  if (!tcp) co_return tcp.error();
  co_return co_await tlsClient(ctx, std::move(*tcp), std::move(cfg), host);
}

class TlsTest : public ::testing::Test {
 protected:
  Loop loop;
  Pki pki = Pki::make();
};

TEST_F(TlsTest, ClientCertificateAlpnVersionsAndExporter) {
  CertSpec clientSpec;
  clientSpec.commonName = "device";
  clientSpec.clientAuth = true;
  Cert client = test::makeCert(clientSpec, &pki.root);

  struct Case {
    TlsVersion max;
    bool derIdentity;
    int version;
  };
  const Case kCases[] = {{TlsVersion::Tls13, false, 0x0304}, {TlsVersion::Tls12, true, 0x0303}};
  for (const auto& c : kCases) {
    auto peer = std::make_shared<TlsPeer>();
    auto scfg = test::serverTls(pki.server.pem, pki.server.key.privatePem);
    scfg.clientRoots = poolOf(pki.root);
    scfg.requireClientCertificate = true;
    scfg.alpn = {"veltrand/3", "veltrand/2"};
    test::RawServer server(loop, recordPeer(peer), scfg);

    TlsConfig cfg;
    cfg.roots = poolOf(pki.root);
    cfg.maxVersion = c.max;
    cfg.alpn = {"veltrand/2", "veltrand/3"};
    cfg.certificate = c.derIdentity ? client.der : client.pem;
    cfg.privateKey = c.derIdentity ? client.key.privateDer : client.key.privatePem;
    std::vector<std::vector<std::uint8_t>> hookChain;
    cfg.verifyConnection = [&](const TlsConnection& state) {
      hookChain = state.verifiedChain();
      return Err();
    };
    loop.run([&]() -> asio::awaitable<void> {
      auto s = co_await connectTls(server.port(), cfg);
      EXPECT_TRUE(s) << s.error().message();
      if (!s) co_return;
      EXPECT_EQ((*s)->protocolVersion(), c.version);
      EXPECT_EQ((*s)->alpn(), "veltrand/3");  // the server's preference decides
      EXPECT_EQ((*s)->verifiedChain().size(), 2u);
      EXPECT_EQ((*s)->verifiedChain()[0], std::vector<std::uint8_t>(pki.server.der.begin(), pki.server.der.end()));
      EXPECT_EQ(hookChain, (*s)->verifiedChain());
      EXPECT_FALSE(co_await (*s)->write(Context(), bytesOf("ping")));
      std::uint8_t buf[4];
      EXPECT_FALSE(co_await (*s)->readFull(Context(), buf));
      auto x = (*s)->exportKeyingMaterial("EXPORTER-test", bytesOf("ctx"), 32);
      EXPECT_TRUE(x);
      std::lock_guard l(peer->mu);
      EXPECT_EQ(*x, peer->exporter);
      EXPECT_EQ(peer->clientChain.size(), 2u);
      EXPECT_EQ(peer->version, c.version);
    });
  }
}

TEST_F(TlsTest, ValidityJudgedAtTheInjectedTime) {
  const auto now = std::chrono::system_clock::now();
  // The server certificate is valid from now+10d to now+20d; the device clock says it is not.
  Pki later = Pki::make(now + 24h * 10, now + 24h * 20);
  auto peer = std::make_shared<TlsPeer>();
  test::RawServer server(loop, recordPeer(peer), test::serverTls(later.server.pem, later.server.key.privatePem));

  using R = CertificateError::Reason;
  struct Case {
    std::chrono::system_clock::time_point at;
    bool ok;
    R reason;
    const char* why;
  };
  const Case kCases[] = {
      {now, false, R::NotYetValid, "device time, before notBefore"},
      {now + 24h * 15, true, R::Invalid, "inside the period"},
      {now + 24h * 25, false, R::Expired, "after notAfter"},
      {now + 24h * 20 - 1min, true, R::Invalid, "just before notAfter"},
  };
  for (const auto& c : kCases) {
    TlsConfig cfg;
    cfg.roots = poolOf(later.root);
    cfg.now = [at = c.at] { return at; };
    loop.run([&]() -> asio::awaitable<void> {
      auto s = co_await connectTls(server.port(), cfg);
      EXPECT_EQ(static_cast<bool>(s), c.ok) << c.why << (s ? "" : s.error().message());
      if (!c.ok && !s) {
        const auto* ce = findCertificateError(s.error());
        EXPECT_NE(ce, nullptr) << c.why;
        if (ce) {
          EXPECT_EQ(ce->reason, c.reason) << c.why << ": " << s.error().message();
        }
        EXPECT_TRUE(isCertificateDateError(s.error()));
      }
    });
  }
}

TEST_F(TlsTest, VerificationFailuresStayClassifiable) {
  auto peer = std::make_shared<TlsPeer>();
  test::RawServer server(loop, recordPeer(peer), test::serverTls(pki.server.pem, pki.server.key.privatePem));
  Pki other = Pki::make();
  using R = CertificateError::Reason;
  const Err hookErr = makeCertificateError(R::Expired, "expired or not yet valid");

  struct Case {
    const char* why;
    std::function<void(TlsConfig&)> setup;
    std::string host;
    R reason;
    bool hookError;
  };
  const Case kCases[] = {
      {"unknown authority", [&](TlsConfig& c) { c.roots = poolOf(other.root); }, "localhost", R::UnknownAuthority,
       false},
      {"system store", [](TlsConfig& c) { c.roots = nullptr; }, "localhost", R::UnknownAuthority, false},
      {"name mismatch", [&](TlsConfig& c) { c.roots = poolOf(pki.root); }, "gateway.example", R::HostnameMismatch,
       false},
      {"IP name",
       [&](TlsConfig& c) {
         c.roots = poolOf(pki.root);
         c.serverName = "127.0.0.2";
       },
       "localhost", R::HostnameMismatch, false},
      {"hook refuses",
       [&](TlsConfig& c) {
         c.roots = poolOf(pki.root);
         c.verifyConnection = [&](const TlsConnection& st) { return st.verifiedChain().empty() ? Err() : hookErr; };
       },
       "localhost", R::Expired, true},
      {"hook refuses without verification",
       [&](TlsConfig& c) {
         c.insecureSkipVerify = true;
         c.verifyConnection = [](const TlsConnection& st) {
           return st.verifiedChain().empty() ? Err::make("TLS peer has no verified certificate path") : Err();
         };
       },
       "localhost", R::Invalid, true},
  };
  for (const auto& c : kCases) {
    TlsConfig cfg;
    c.setup(cfg);
    loop.run([&]() -> asio::awaitable<void> {
      auto s = co_await connectTls(server.port(), cfg, c.host);
      EXPECT_FALSE(s) << c.why;
      if (s) co_return;
      const auto* ce = findCertificateError(s.error());
      if (c.hookError && c.reason == R::Invalid) {
        EXPECT_EQ(ce, nullptr) << c.why;
        EXPECT_NE(s.error().message().find("no verified certificate path"), std::string::npos) << s.error().message();
        co_return;
      }
      EXPECT_NE(ce, nullptr) << c.why << ": " << s.error().message();
      if (ce) {
        EXPECT_EQ(ce->reason, c.reason) << c.why << ": " << s.error().message();
      }
    });
  }
  // The IP literal that the certificate does name passes.
  TlsConfig cfg;
  cfg.roots = poolOf(pki.root);
  loop.run([&]() -> asio::awaitable<void> {
    auto s = co_await connectTls(server.port(), cfg, "127.0.0.1");
    EXPECT_TRUE(s) << s.error().message();
  });
}

TEST_F(TlsTest, PeersThatFailTheHandshake) {
  // A plain HTTP server answers the ClientHello with text.
  test::RawServer http(loop, [](const Context& ctx, std::unique_ptr<ByteStream> s) -> asio::awaitable<void> {
    std::uint8_t buf[512];
    (void)co_await s->readSome(ctx, buf);
    (void)co_await s->write(ctx, bytesOf("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
  });
  // A TLS server that wants a client certificate the client does not have.
  auto scfg = test::serverTls(pki.server.pem, pki.server.key.privatePem);
  scfg.clientRoots = poolOf(pki.root);
  scfg.requireClientCertificate = true;
  test::RawServer strict(loop, recordPeer(std::make_shared<TlsPeer>()), scfg);
  // A server that closes the connection at once.
  test::RawServer hangup(loop, [](const Context&, std::unique_ptr<ByteStream> s) -> asio::awaitable<void> {
    s->close();
    co_return;
  });

  TlsConfig cfg;
  cfg.roots = poolOf(pki.root);
  loop.run([&]() -> asio::awaitable<void> {
    auto a = co_await connectTls(http.port(), cfg);
    EXPECT_TRUE(!a && is(a.error(), errTlsRecordHeader)) << (a ? "ok" : a.error().message());
    auto b = co_await connectTls(strict.port(), cfg);
    if (b) {
      // TLS 1.3 completes the client's side first; the refusal arrives with the first read.
      std::uint8_t buf[1];
      auto n = co_await (*b)->readSome(Context(), buf);
      EXPECT_FALSE(n);
    }
    auto c = co_await connectTls(hangup.port(), cfg);
    EXPECT_TRUE(!c && (is(c.error(), errEOF) || isNetOpError(c.error()))) << (c ? "ok" : c.error().message());
  });
}

TEST_F(TlsTest, StalledHandshakeEndsAtTheDeadline) {
  auto reached = std::make_shared<std::promise<void>>();
  test::RawServer silent(loop, [reached](const Context& ctx, std::unique_ptr<ByteStream> s) -> asio::awaitable<void> {
    std::uint8_t buf[1];
    (void)co_await s->readSome(ctx, buf);  // the ClientHello has arrived; never answer it
    reached->set_value();
    co_await ctx.wait();
  });
  ManualClock clock;
  TlsConfig cfg;
  cfg.roots = poolOf(pki.root);
  auto [ctx, cancel] = withTimeout(Context(), clock, 5s);
  auto done = loop.start([&, c = ctx] { return connectTls(silent.port(), cfg, "localhost", c); });
  reached->get_future().wait();
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  clock.advance(5s);
  auto r = std::move(*done.get());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errDeadlineExceeded)) << r.error().message();
}

// Threads that end return the small blocks their cache kept: one that sealed records (its blocks
// cached while it ran) and one whose only use of OpenSSL was its error queue, which OpenSSL frees
// only as the thread ends, after every thread_local destructor has run.
TEST(TlsBlockCache, AThreadThatEndsReturnsItsBlocks) {
  auto endThreads = [](int n) {
    for (int i = 0; i < n; ++i) {
      std::thread([i] {
        if (i % 2 == 0) {
          ERR_clear_error();
          return;
        }
        unsigned char b[16];
        ASSERT_EQ(RAND_bytes(b, sizeof b), 1);
      }).join();
    }
  };
  endThreads(4);
#if KV_ADDRESS_SANITIZER
  endThreads(4);
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#elif defined(__GLIBC__)
  const std::size_t before = mallinfo2().uordblks;
  constexpr int kThreads = 64;
  endThreads(kThreads);
  const std::size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + kThreads * 16) << "heap in use grew by " << after - before << " bytes";
#endif
}

}  // namespace
}  // namespace kv::net
