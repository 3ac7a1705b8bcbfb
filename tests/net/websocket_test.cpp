#include "host/net/websocket.h"

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "host/base/sync.h"
#include "host/net/errors.h"
#include "host/net/flat_stream.h"
#include "pki.h"
#include "servers.h"

namespace kv::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using test::Cert;
using test::CertSpec;
using test::bytesOf;
using test::Loop;
using test::Pki;

// A WebSocket server over TLS whose upgraded connection is handed to `session` as a byte stream.
using Session = std::function<asio::awaitable<void>(const Context&, WebSocket&, std::unique_ptr<ByteStream>)>;

std::unique_ptr<test::RawServer> wsServer(Loop& loop, const Pki& pki, Session session) {
  return std::make_unique<test::RawServer>(
      loop,
      [session](const Context& ctx, std::unique_ptr<ByteStream> conn) -> asio::awaitable<void> {
        auto ws = co_await acceptWebSocket(ctx, std::move(conn));
        if (!ws) co_return;
        auto stream = (*ws)->byteStream(ctx);
        auto fn = session;
        co_await fn(ctx, **ws, std::move(stream));
      },
      test::serverTls(pki.server.pem, pki.server.key.privatePem));
}

class WebSocketTest : public ::testing::Test {
 protected:
  std::shared_ptr<Transport> transport() {
    TransportSettings s;
    s.clock = &clock;
    s.tls.roots = *CertPool::fromPem(pki.root.pem);
    return std::make_shared<Transport>(s);
  }
  std::string url(std::uint16_t port) {
    return "wss://localhost:" + std::to_string(port) + "/v1/tunnel?primary_resume=1";
  }

  Loop loop;
  Pki pki = Pki::make();
  ManualClock clock;
};

// A byte stream that answers its first read with `request` (after running `onRead`, once),
// takes every write, and tells when it is destroyed.
class cannedStream final : public ByteStream {
 public:
  cannedStream(std::string request, std::shared_ptr<std::atomic<bool>> gone)
      : request_(std::move(request)), gone_(std::move(gone)) {}
  ~cannedStream() override { gone_->store(true); }
  asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf) override {
    if (auto fn = std::exchange(onRead, {})) fn();
    if (request_.empty()) {
      co_await ctx.wait();
      co_return ctx.err();
    }
    const std::size_t n = std::min(buf.size(), request_.size());
    std::memcpy(buf.data(), request_.data(), n);
    request_.erase(0, n);
    co_return n;
  }
  asio::awaitable<Err> write(const Context&, std::span<const Bytes>) override { co_return Err(); }
  void close() override {}
  std::function<void()> onRead;

 private:
  std::string request_;
  std::shared_ptr<std::atomic<bool>> gone_;
};

// The context of an upgrade ends on another thread, whose hooks run one after another there.
// Once the upgrade has returned, nothing of the connection may be left for that thread to destroy
// later: by then the connection's executor may be gone.
TEST_F(WebSocketTest, UpgradeWhoseContextEndsElsewhereLeavesNothingBehind) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto [ctx, cancel] = withCancel(Context());
  // Each wait ends when its event comes; the bounds only keep a broken run from hanging.
  std::promise<void> holding, letGo;
  std::future<void> held = holding.get_future();
  std::shared_future<void> released = letGo.get_future().share();
  // Registered before the upgrade's own hook, so the ending thread is held here before it gets there.
  ctx.onEnd([&holding, released] {
    holding.set_value();
    released.wait_for(60s);
  });
  auto conn = std::make_unique<cannedStream>(
      "GET /v1/tunnel HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      gone);
  std::thread ending;
  // Inside the upgrade's read: the context ends on another thread, held up before the upgrade's
  // hook runs.
  conn->onRead = [&, end = cancel] {
    ending = std::thread([end] { end(); });
    held.wait_for(30s);
  };
  // The connection's executor goes while the ending thread is held: a loop of the test's own,
  // whose end drops whatever the upgrade's own tasks had left to do.
  auto own = std::make_unique<Loop>();
  own->run([&, c = ctx, stream = std::move(conn)]() mutable -> asio::awaitable<void> {
    auto ws = co_await acceptWebSocket(c, std::move(stream));
    EXPECT_FALSE(ws);
  });
  own.reset();
  EXPECT_TRUE(gone->load()) << "the ending thread still holds the connection";
  letGo.set_value();
  if (ending.joinable()) ending.join();
  EXPECT_EQ(held.wait_for(0s), std::future_status::ready) << "the context did not end on the other thread";
}

TEST_F(WebSocketTest, InnerTls13OverTheMessageStreamExportsMatchingKeys) {
  // The inner identity: its own root, a gateway certificate and a device certificate.
  CertSpec rootSpec;
  rootSpec.commonName = "inner root";
  rootSpec.isCa = true;
  Cert innerRoot = test::makeCert(rootSpec);
  CertSpec gwSpec;
  gwSpec.commonName = "gateway.inner";
  gwSpec.dnsNames = {"gateway.inner"};
  Cert gateway = test::makeCert(gwSpec, &innerRoot);
  CertSpec devSpec;
  devSpec.commonName = "device";
  devSpec.clientAuth = true;
  Cert device = test::makeCert(devSpec, &innerRoot);
  const std::vector<std::uint8_t> sessionId(16, 0x5a);

  std::promise<std::vector<std::uint8_t>> serverKey;
  std::promise<std::string> upgradeHeader;
  auto server = wsServer(
      loop, pki, [&](const Context& ctx, WebSocket& ws, std::unique_ptr<ByteStream> s) -> asio::awaitable<void> {
        upgradeHeader.set_value(ws.handshakeResponse().headers.get("X-Veltrand-Continuous").value_or("") + " " +
                                ws.handshakeResponse().reason);
        TlsServerConfig inner = test::serverTls(gateway.pem, gateway.key.privatePem);
        inner.minVersion = inner.maxVersion = TlsVersion::Tls13;
        inner.alpn = {"veltrand/3"};
        inner.clientRoots = *CertPool::fromPem(innerRoot.pem);
        inner.requireClientCertificate = true;
        auto tls = co_await tlsServer(ctx, std::move(s), inner);
        if (!tls) {
          serverKey.set_value({});
          co_return;
        }
        auto key = (*tls)->exportKeyingMaterial("EXPORTER-Veltrand-v3-client-to-server", sessionId, 32);
        serverKey.set_value(key ? *key : std::vector<std::uint8_t>{});
        std::uint8_t buf[512];
        for (;;) {
          auto n = co_await (*tls)->readSome(ctx, buf);
          if (!n) break;
          if (Err werr = co_await (*tls)->write(ctx, Bytes(buf, *n))) break;
        }
      });

  auto t = transport();
  loop.run([&]() -> asio::awaitable<void> {
    WebSocketOptions opts;
    opts.headers.add("X-Veltrand-Continuous", "1");
    auto ws = co_await dialWebSocket(Context(), *t, url(server->port()), opts);
    EXPECT_TRUE(ws) << ws.error().message();
    if (!ws) co_return;
    EXPECT_EQ((*ws)->handshakeResponse().status, 101);
    auto session = withCancel(Context());
    TlsConfig inner;
    inner.minVersion = inner.maxVersion = TlsVersion::Tls13;
    inner.alpn = {"veltrand/3", "veltrand/2"};
    inner.serverName = "gateway.inner";
    inner.roots = *CertPool::fromPem(innerRoot.pem);
    inner.certificate = device.pem;
    inner.privateKey = device.key.privateDer;
    auto tls = co_await tlsClient(Context(), (*ws)->byteStream(session.ctx), inner, "localhost");
    EXPECT_TRUE(tls) << tls.error().message();
    if (!tls) co_return;
    EXPECT_EQ((*tls)->protocolVersion(), 0x0304);
    EXPECT_EQ((*tls)->alpn(), "veltrand/3");
    auto key = (*tls)->exportKeyingMaterial("EXPORTER-Veltrand-v3-client-to-server", sessionId, 32);
    EXPECT_TRUE(key);
    EXPECT_EQ(*key, serverKey.get_future().get());
    EXPECT_EQ(key->size(), 32u);

    // Records written in separate messages read back as one stream.
    EXPECT_FALSE(co_await (*tls)->write(Context(), bytesOf("frame-one|")));
    EXPECT_FALSE(co_await (*tls)->write(Context(), bytesOf("frame-two")));
    std::vector<std::uint8_t> back(19);
    EXPECT_FALSE(co_await (*tls)->readFull(Context(), back));
    EXPECT_EQ(std::string(back.begin(), back.end()), "frame-one|frame-two");
    session.cancel();
  });
  EXPECT_EQ(upgradeHeader.get_future().get(), "1 /v1/tunnel?primary_resume=1");
}

TEST_F(WebSocketTest, MessageBoundariesLimitsAndClosing) {
  // Two messages read as one stream; then one message over the client's limit.
  auto server =
      wsServer(loop, pki, [](const Context& ctx, WebSocket&, std::unique_ptr<ByteStream> s) -> asio::awaitable<void> {
        (void)co_await s->write(ctx, bytesOf("hel"));
        const Bytes parts[2] = {bytesOf("l"), bytesOf("o")};  // one write, one message
        (void)co_await s->write(ctx, std::span<const Bytes>(parts));
        std::string big(2048, 'x');
        (void)co_await s->write(ctx, bytesOf(big));
        co_await ctx.wait();
      });
  auto t = transport();
  loop.run([&]() -> asio::awaitable<void> {
    WebSocketOptions opts;
    opts.readLimit = 1024;
    auto ws = co_await dialWebSocket(Context(), *t, url(server->port()), opts);
    EXPECT_TRUE(ws) << ws.error().message();
    if (!ws) co_return;
    auto s = (*ws)->byteStream(Context());
    std::uint8_t five[5];
    EXPECT_FALSE(co_await s->readFull(Context(), five));
    EXPECT_EQ(std::string(five, five + 5), "hello");
    std::uint8_t buf[4096];
    auto over = co_await s->readSome(Context(), buf);
    EXPECT_TRUE(!over && is(over.error(), errMessageTooLarge)) << (over ? "read" : over.error().message());
  });

  // Closing at once, and ending the bound context, end a pending read.
  auto quiet =
      wsServer(loop, pki, [](const Context& ctx, WebSocket&, std::unique_ptr<ByteStream>) -> asio::awaitable<void> {
        co_await ctx.wait();
      });
  for (bool viaContext : {false, true}) {
    auto ws = loop.run([&]() -> asio::awaitable<Result<std::unique_ptr<WebSocket>>> {
      co_return co_await dialWebSocket(Context(), *t, url(quiet->port()));
    });
    ASSERT_TRUE(ws) << ws.error().message();
    auto bound = withCancel(Context());
    std::shared_ptr<ByteStream> s = (*ws)->byteStream(bound.ctx);
    auto pending = loop.start([s]() -> asio::awaitable<Result<std::size_t>> {
      std::uint8_t b[16];
      co_return co_await s->readSome(Context(), b);
    });
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
    if (viaContext) {
      bound.cancel();
    } else {
      (*ws)->closeNow();
    }
    auto r = std::move(*pending.get());
    EXPECT_FALSE(r);
    if (viaContext && !r) {
      EXPECT_TRUE(is(r.error(), errCanceled)) << r.error().message();
    }
  }
}

// The server's half of an upgrade, written out by hand: reads the request and answers 101, with
// `after` (frames of the server's choosing) in the same write. False when the client went away.
asio::awaitable<bool> upgradeByHand(const Context& ctx, ByteStream& conn, std::string after) {
  std::string request;
  std::uint8_t b[1024];
  while (request.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await conn.readSome(ctx, b);
    if (!n) co_return false;
    request.append(reinterpret_cast<char*>(b), *n);
  }
  const auto at = request.find("Sec-WebSocket-Key: ") + 19;
  const std::string key = request.substr(at, request.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  unsigned char accept[32] = {};
  EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
  std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + std::string(reinterpret_cast<char*>(accept)) + "\r\n\r\n";
  out += after;
  co_return !co_await conn.write(ctx, bytesOf(out));
}

// An unmasked server frame header: `first` (FIN and opcode), then the length in the form given
// (7 bits, 16 bits after 126, 64 bits after 127), minimal or not.
std::string frameHeader(std::uint8_t first, int form, std::uint64_t len) {
  std::string h(1, static_cast<char>(first));
  if (form == 7) {
    h.push_back(static_cast<char>(len));
  } else {
    h.push_back(static_cast<char>(form == 16 ? 126 : 127));
    for (int i = form / 8 - 1; i >= 0; --i) h.push_back(static_cast<char>(len >> (8 * i)));
  }
  return h;
}

// A server written out by hand: frames that follow the 101 answer in the same write (a ping, then
// data), and a close later. The ping gets its pong and the close its answer, without a write of
// the client's own; the data reads first, the close as the end of the stream.
TEST_F(WebSocketTest, PeersPingAndCloseAreAnswered) {
  struct Seen {
    std::vector<std::uint8_t> pong, closeReply;
  };
  std::promise<Seen> seen;
  // One client frame: its opcode and unmasked payload.
  auto readFrame = [](const Context& ctx, ByteStream& s) -> asio::awaitable<std::pair<int, std::vector<std::uint8_t>>> {
    std::uint8_t h[6];
    if (Err e = co_await s.readFull(ctx, h)) co_return std::pair<int, std::vector<std::uint8_t>>{-1, {}};
    std::vector<std::uint8_t> payload(h[1] & 0x7f);
    if (Err e = co_await s.readFull(ctx, payload)) co_return std::pair<int, std::vector<std::uint8_t>>{-1, {}};
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= h[2 + i % 4];
    co_return std::pair<int, std::vector<std::uint8_t>>{h[0] & 0x0f, payload};
  };
  test::RawServer server(
      loop,
      [&](const Context& ctx, std::unique_ptr<ByteStream> conn) -> asio::awaitable<void> {
        const bool upgraded =
            co_await upgradeByHand(ctx, *conn, std::string("\x89\x04ping", 6) + std::string("\x82\x02hi", 4));
        if (!upgraded) co_return;
        Seen s;
        auto pong = co_await readFrame(ctx, *conn);
        if (pong.first == 0xA) s.pong = pong.second;
        if (Err e = co_await conn->write(ctx, bytesOf(std::string("\x88\x02\x03\xe8", 4)))) co_return;
        auto reply = co_await readFrame(ctx, *conn);
        if (reply.first == 0x8) s.closeReply = reply.second;
        seen.set_value(s);
        co_await ctx.wait();
      },
      test::serverTls(pki.server.pem, pki.server.key.privatePem));
  auto t = transport();
  loop.run([&]() -> asio::awaitable<void> {
    auto ws = co_await dialWebSocket(Context(), *t, url(server.port()));
    EXPECT_TRUE(ws) << ws.error().message();
    if (!ws) co_return;
    auto s = (*ws)->byteStream(Context());
    std::uint8_t two[2];
    EXPECT_FALSE(co_await s->readFull(Context(), two));
    EXPECT_EQ(std::string(two, two + 2), "hi");
    std::uint8_t more[16];
    auto end = co_await s->readSome(Context(), more);
    EXPECT_TRUE(!end && is(end.error(), errEOF)) << (end ? "read" : end.error().message());
  });
  auto got = seen.get_future();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  auto s = got.get();
  EXPECT_EQ(std::string(s.pong.begin(), s.pong.end()), "ping");
  EXPECT_EQ(s.closeReply, (std::vector<std::uint8_t>{0x03, 0xe8}));
}

// Frames no server may send: lengths the client could not count right, a message past the limit by
// any route, a close without its whole status. Each ends the stream with its error, after the
// bytes that came before it.
TEST_F(WebSocketTest, HostileFramesEndTheStreamWithTheirError) {
  const std::string one = frameHeader(0x02, 7, 1) + "a";  // a message's first byte, more to follow
  const std::string close = frameHeader(0x88, 7, 2) + "\x03\xe8";
  struct Case {
    const char* why;
    std::string frames;
    const ErrTag* err;
    std::size_t bytes;  // read before the error
  };
  const Case kCases[] = {
      {"64-bit length with its top bit set", frameHeader(0x82, 64, std::uint64_t{1} << 63) + "data",
       &errWebSocketProtocol, 0},
      {"continuation that would wrap the message's count", one + frameHeader(0x80, 64, ~std::uint64_t{0}) + "data",
       &errWebSocketProtocol, 1},
      {"continuation past the limit, top bit clear", one + frameHeader(0x80, 64, (std::uint64_t{1} << 63) - 1) + "data",
       &errMessageTooLarge, 1},
      {"fragments that pass the limit together",
       frameHeader(0x02, 16, 40000) + std::string(40000, 'x') + frameHeader(0x80, 16, 30000) + std::string(30000, 'y'),
       &errMessageTooLarge, 40000},
      {"16-bit length that fits 7 bits", frameHeader(0x82, 16, 5) + "hello", &errWebSocketProtocol, 0},
      {"64-bit length that fits 16 bits", frameHeader(0x82, 64, 200) + std::string(200, 'z'), &errWebSocketProtocol, 0},
      {"close with a one-byte body", frameHeader(0x88, 7, 1) + "\x03", &errWebSocketProtocol, 0},
      {"a message of exactly the limit", frameHeader(0x82, 64, 65536) + std::string(65536, 'm') + close, &errEOF,
       65536},
  };
  std::mutex mu;
  std::string frames;  // what the next connection is sent
  test::RawServer server(
      loop,
      [&](const Context& ctx, std::unique_ptr<ByteStream> conn) -> asio::awaitable<void> {
        std::string mine;
        {
          std::lock_guard lock(mu);
          mine = frames;
        }
        // Then gone, so that a client that takes a refused frame for data meets the end instead.
        (void)co_await upgradeByHand(ctx, *conn, mine);
      },
      test::serverTls(pki.server.pem, pki.server.key.privatePem));
  auto t = transport();
  for (const auto& c : kCases) {
    {
      std::lock_guard lock(mu);
      frames = c.frames;
    }
    loop.run([&]() -> asio::awaitable<void> {
      auto ws = co_await dialWebSocket(Context(), *t, url(server.port()));
      EXPECT_TRUE(ws) << c.why << ": " << ws.error().message();
      if (!ws) co_return;
      auto s = (*ws)->byteStream(Context());
      std::vector<std::uint8_t> buf(16384);
      std::size_t total = 0;
      for (;;) {
        auto n = co_await s->readSome(Context(), buf);
        if (!n) {
          EXPECT_TRUE(is(n.error(), *c.err)) << c.why << ": " << n.error().message();
          break;
        }
        total += *n;
      }
      EXPECT_EQ(total, c.bytes) << c.why;
    });
  }
}

// A peer that sends pings and never reads what comes back: the pongs wait for it, and the client
// stops reading once a small amount of them waits, instead of answering all it is sent (a 2-byte
// ping makes a 6-byte pong). Once the peer reads again, the client goes on and gives back what the
// backlog made its buffers take.
TEST_F(WebSocketTest, PingsFromAPeerThatNeverReadsAreAnsweredWithinABound) {
  constexpr std::size_t kPings = 2 * 1024 * 1024;  // 4 MiB of empty pings, 12 MiB of pongs
  constexpr std::size_t kBound = 1024 * 1024;
  auto drain = std::make_shared<Event>();
  test::RawServer server(
      loop,
      [drain](const Context& ctx, std::unique_ptr<ByteStream> c) -> asio::awaitable<void> {
        std::shared_ptr<ByteStream> conn(std::move(c));
        const bool upgraded = co_await upgradeByHand(ctx, *conn, "");
        if (!upgraded) co_return;
        // Reads only once the test says so. (No co_await in the spawn's own expression: g++ 12
        // destroys the temporaries of such an expression twice.)
        auto drainer = [drain, conn, ctx]() -> asio::awaitable<void> {
          Err ended = co_await drain->wait(ctx);
          if (ended) co_return;
          std::vector<std::uint8_t> b(64 * 1024);
          for (;;) {
            auto n = co_await conn->readSome(ctx, b);
            if (!n) co_return;
          }
        };
        const auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, std::move(drainer), asio::detached);
        std::string pings;
        for (std::size_t i = 0; i < 32 * 1024; ++i) pings += std::string("\x89\x00", 2);
        for (std::size_t sent = 0; sent < kPings; sent += pings.size() / 2) {
          Err e = co_await conn->write(ctx, bytesOf(pings));
          if (e) co_return;
        }
        Err e = co_await conn->write(ctx, bytesOf(frameHeader(0x82, 7, 3) + "end"));
        if (e) co_return;
        co_await ctx.wait();
      },
      test::serverTls(pki.server.pem, pki.server.key.privatePem));
  auto t = transport();
  auto ws = loop.run([&]() -> asio::awaitable<Result<std::unique_ptr<WebSocket>>> {
    co_return co_await dialWebSocket(Context(), *t, url(server.port()));
  });
  ASSERT_TRUE(ws) << ws.error().message();
  std::shared_ptr<ByteStream> s = (*ws)->byteStream(Context());
  auto* flat = dynamic_cast<detail::FlatSource*>(s.get());
  ASSERT_NE(flat, nullptr);
  std::shared_ptr<detail::FlatCore> core = flat->flatStream().core();
  auto read = loop.start([s]() -> asio::awaitable<Result<std::string>> {
    std::uint8_t b[16];
    auto n = co_await s->readSome(Context(), b);
    if (!n) co_return n.error();
    co_return std::string(b, b + *n);
  });
  struct Buffered {
    bool held = false;
    std::size_t waiting = 0, kept = 0;
  };
  auto buffered = [&] {
    std::lock_guard lock(core->mu);
    return Buffered{core->readerHeld, core->repliesPending + core->repliesSending,
                    core->pending.capacity() + core->sending.capacity() + core->reply.capacity()};
  };
  // Until the client stops reading, or has read everything (all 4 MiB answered).
  Buffered at;
  for (int i = 0; i < 60000; ++i) {
    at = buffered();
    if (at.held || read.wait_for(0s) == std::future_status::ready) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(at.held) << "the client read on with " << at.waiting << " bytes of answers waiting";
  EXPECT_LT(at.waiting, kBound);
  EXPECT_LT(at.kept, kBound);

  drain->set();
  auto got = std::move(*read.get());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "end");
  for (int i = 0; i < 60000 && buffered().waiting > 0; ++i) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard lock(core->mu);
    EXPECT_EQ(core->repliesPending + core->repliesSending, 0u);
    EXPECT_LE(core->pending.capacity(), 128u * 1024) << "the backlog's storage was kept";
    EXPECT_LE(core->sending.capacity(), 128u * 1024) << "the backlog's storage was kept";
  }
  (*ws)->closeNow();
}

TEST_F(WebSocketTest, RefusedAndStalledUpgrades) {
  test::HttpServer refusing(
      loop,
      [](const test::ServerRequest&) {
        return test::ServerResponse{403, {}, "no"};
      },
      test::serverTls(pki.server.pem, pki.server.key.privatePem));
  auto t = transport();
  auto refused = loop.run([&]() -> asio::awaitable<Result<std::unique_ptr<WebSocket>>> {
    co_return co_await dialWebSocket(Context(), *t, url(refusing.port()));
  });
  ASSERT_FALSE(refused);
  ASSERT_NE(as<WebSocketHandshakeError>(refused.error()), nullptr) << refused.error().message();
  EXPECT_EQ(as<WebSocketHandshakeError>(refused.error())->status, 403);

  // A server that completes TLS and then never answers the upgrade.
  auto reached = std::make_shared<std::promise<void>>();
  test::RawServer silent(
      loop,
      [reached](const Context& ctx, std::unique_ptr<ByteStream> s) -> asio::awaitable<void> {
        std::uint8_t b[1];
        (void)co_await s->readSome(ctx, b);
        reached->set_value();
        co_await ctx.wait();
      },
      test::serverTls(pki.server.pem, pki.server.key.privatePem));
  auto [ctx, cancel] = withTimeout(Context(), clock, 6s);
  auto pending = loop.start([&, c = ctx]() -> asio::awaitable<Result<std::unique_ptr<WebSocket>>> {
    co_return co_await dialWebSocket(c, *t, url(silent.port()));
  });
  reached->get_future().wait();
  clock.advance(6s);
  auto r = std::move(*pending.get());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errDeadlineExceeded)) << r.error().message();
}

}  // namespace
}  // namespace kv::net
