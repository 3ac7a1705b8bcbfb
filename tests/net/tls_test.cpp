#include "host/net/tls.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Another user of OpenSSL on the thread (a certificate parse, a hash) may leave an error on the
// thread's queue. The session's reads and writes do not take it for their own: each starts with
// the queue cleared, so "no data yet" stays that and not someone else's failure.
TEST_F(TlsTest, AStaleErrorOnTheThreadsQueueLeavesReadsWorking) {
  test::RawServer server(loop, recordPeer(std::make_shared<TlsPeer>()),
                         test::serverTls(pki.server.pem, pki.server.key.privatePem));
  Loop one(1);  // every step of the client on the thread whose queue holds the error
  TlsConfig cfg;
  cfg.roots = poolOf(pki.root);
  one.run([&]() -> asio::awaitable<void> {
    auto s = co_await connectTls(server.port(), cfg);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) co_return;
    for (int i = 0; i < 3; ++i) {
      ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
      EXPECT_FALSE(co_await (*s)->write(Context(), bytesOf("ping")));
      ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
      std::uint8_t back[4];
      Err e = co_await (*s)->readFull(Context(), back);
      EXPECT_FALSE(e) << "round " << i << ": " << e.message();
      if (e) co_return;
      EXPECT_EQ(std::string(back, back + 4), "ping");
    }
    ERR_clear_error();
  });
}

// A TLS 1.2 server that asks for a renegotiation once the session runs (a HelloRequest): the client
// refuses it, and the session ends there with an error that says so, instead of running a second
// handshake under the layers above or failing a write made meanwhile with no word of why. The
// server is OpenSSL on a blocking socket of its own, so that it can renegotiate at all.
TEST_F(TlsTest, ARenegotiationEndsTheSessionWithAClearError) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);

  std::thread server([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    // A client that went along with the renegotiation leaves this server waiting for data.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    BIO* certBio = BIO_new_mem_buf(pki.server.pem.data(), static_cast<int>(pki.server.pem.size()));
    BIO* keyBio = BIO_new_mem_buf(pki.server.key.privatePem.data(), static_cast<int>(pki.server.key.privatePem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    char b[64];
    if (SSL_accept(ssl) == 1 && SSL_read(ssl, b, 5) == 5) {
      SSL_renegotiate(ssl);
      SSL_do_handshake(ssl);  // sends the HelloRequest
      while (SSL_read(ssl, b, sizeof b) > 0) {
      }
    }
    SSL_free(ssl);
    ::close(fd);
    EVP_PKEY_free(key);
    X509_free(cert);
    BIO_free(keyBio);
    BIO_free(certBio);
    SSL_CTX_free(ctx);
    ERR_clear_error();
  });

  TlsConfig cfg;
  cfg.roots = poolOf(pki.root);
  loop.run([&]() -> asio::awaitable<void> {
    auto s = co_await connectTls(port, cfg);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) co_return;
    EXPECT_EQ((*s)->protocolVersion(), 0x0303);
    EXPECT_FALSE(co_await (*s)->write(Context(), bytesOf("hello")));
    std::uint8_t buf[64];
    auto n = co_await (*s)->readSome(Context(), buf);
    EXPECT_TRUE(!n && is(n.error(), errTlsRenegotiation)) << (n ? "read data" : n.error().message());
    (*s)->close();
  });
  server.join();
  ::close(listener);
}

// A TLS client over a TCP connection to `port` wrapped in a `Wrap`, which `bottom` points to.
template <class Wrap>
asio::awaitable<Result<std::unique_ptr<TlsStream>>> tlsOverWrapped(std::uint16_t port, const TlsConfig& cfg,
                                                                    Wrap*& bottom) {
  auto tcp = co_await dialTcp(Context(), "127.0.0.1", port);
  if (!tcp) co_return tcp.error();
  auto owned = std::make_unique<Wrap>(std::move(*tcp));
  bottom = owned.get();
  co_return co_await tlsClient(Context(), std::move(owned), cfg, "localhost");
}

// A byte stream whose read, once armed, ends the operation's context just as its bytes arrive.
class endingStream final : public ByteStream {
 public:
  explicit endingStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf) override {
    auto n = co_await inner_->readSome(ctx, buf);
    if (n && *n > 0) {
      if (auto end = std::exchange(onBytes, {})) end();
    }
    co_return n;
  }
  asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers) override {
    return inner_->write(ctx, buffers);
  }
  void close() override { inner_->close(); }
  std::function<void()> onBytes;

 private:
  std::unique_ptr<ByteStream> inner_;
};

// A read whose context ends just as the socket's bytes arrive cannot hand them on, and the session
// cannot skip them either: its next record would not decrypt. The stream is closed then, so the
// next read reports a closed stream rather than a forged record.
TEST_F(TlsTest, BytesThatArriveAsTheReadsContextEndsCloseTheStream) {
  auto next = std::make_shared<Event>();
  test::RawServer server(
      loop,
      [next](const Context& ctx, std::unique_ptr<ByteStream> s) -> asio::awaitable<void> {
        Err e = co_await s->write(ctx, bytesOf("one"));
        if (!e) e = co_await next->wait(ctx);
        if (!e) e = co_await s->write(ctx, bytesOf("two"));
        if (e) co_return;
        co_await ctx.wait();
      },
      test::serverTls(pki.server.pem, pki.server.key.privatePem));
  TlsConfig cfg;
  cfg.roots = poolOf(pki.root);
  loop.run([&]() -> asio::awaitable<void> {
    endingStream* bottom = nullptr;
    auto s = co_await tlsOverWrapped(server.port(), cfg, bottom);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) co_return;
    auto read = withCancel(Context());
    bottom->onBytes = read.cancel;
    std::uint8_t buf[16];
    auto first = co_await (*s)->readSome(read.ctx, buf);
    EXPECT_TRUE(!first && is(first.error(), errCanceled)) << (first ? "read data" : first.error().message());
    next->set();
    auto second = co_await (*s)->readSome(Context(), buf);
    EXPECT_TRUE(!second && is(second.error(), errClosed)) << (second ? "read data" : second.error().message());
  });
}

// A stream below the session that, like a QUIC stream's, holds each read until the bytes the
// session said it awaits are in.
class awaitingStream final : public ByteStream {
 public:
  explicit awaitingStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf) override {
    return inner_->readSome(ctx, buf);
  }
  asio::awaitable<Result<std::size_t>> readAwaiting(const Context& ctx, MutableBytes buf,
                                                    std::size_t awaited) override {
    largest = std::max(largest, awaited);
    const std::size_t n = std::min(awaited, buf.size());
    if (Err e = co_await inner_->readFull(ctx, buf.first(n))) co_return e;
    co_return n;
  }
  asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers) override {
    return inner_->write(ctx, buffers);
  }
  void close() override { inner_->close(); }
  std::size_t largest = 0;

 private:
  std::unique_ptr<ByteStream> inner_;
};

// The session awaits no more than the rest of the record it is reading: a stream that waits for
// that much is not left waiting for bytes the peer never sends (here the peer goes quiet after
// one large record), and the wait covers the whole record, not one byte at a time.
TEST_F(TlsTest, ReadsAwaitTheRestOfTheRecordAndNoMore) {
  constexpr std::size_t kRecord = 10000;
  test::RawServer server(
      loop,
      [](const Context& ctx, std::unique_ptr<ByteStream> s) -> asio::awaitable<void> {
        const std::vector<std::uint8_t> record(kRecord, 'r');
        if (Err e = co_await s->write(ctx, record)) co_return;
        co_await ctx.wait();
      },
      test::serverTls(pki.server.pem, pki.server.key.privatePem));
  TlsConfig cfg;
  cfg.roots = poolOf(pki.root);
  loop.run([&]() -> asio::awaitable<void> {
    awaitingStream* bottom = nullptr;
    auto s = co_await tlsOverWrapped(server.port(), cfg, bottom);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) co_return;
    auto [ctx, cancel] = withTimeout(Context(), systemClock(), 10s);
    std::vector<std::uint8_t> buf(kRecord);
    Err e = co_await (*s)->readFull(ctx, buf);
    EXPECT_FALSE(e) << e.message();
    EXPECT_GT(bottom->largest, kRecord) << "the record's body was not awaited whole";
  });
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
