// The request layer over the real HTTP transport and TLS, against the reference service and a
// server that stalls mid-body: the reply limits by path, a 429's wait when its body is cut or too
// long, the client built without proxies (its TLS on trusted time, no second GET without a route
// fallback), and a network change while an answer's body is arriving.

#include <gtest/gtest.h>

#include <thread>

#include "host/desktop/control/control_http.h"
#include "host/trustedtime/clock.h"
#include "pki.h"
#include "servers.h"
#include "testbed_client.h"

namespace kv::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::failureOf;

struct RequestLayerLoopback : ::testing::Test, fakes::TestbedClient {
  Err get(const std::shared_ptr<Client>& client, std::string path, std::string method = "GET") {
    return run([client, path, method] {
      return client->request(Context(), method, path, std::nullopt, "", [](OrderedJson) { return Err(); });
    });
  }
};

TEST_F(RequestLayerLoopback, ReplyLimitsByPath) {
  auto client = make(options());
  ASSERT_TRUE(client);
  struct Case {
    std::string path;  // with its query
    std::size_t size;
    bool ok;
  };
  const Case kCases[] = {
      {"/v1/nodes?lang=en", kNodesReplyLimit, true},
      {"/v1/nodes?lang=en", kNodesReplyLimit + 1, false},
      {"/v1/nodes/extra", kReplyLimit + 1, false},
      {"/v1/support/tickets", kSupportReplyLimit, true},
      {"/v1/support/tickets", kSupportReplyLimit + 1, false},
      {"/v1/connection/status", kReplyLimit, true},
      {"/v1/connection/status", kReplyLimit + 1, false},
  };
  for (const auto& c : kCases) {
    const std::string bare = c.path.substr(0, c.path.find('?'));
    fault(R"({"target":"control","path":")" + bare + R"(","status":200,"bodySize":)" + std::to_string(c.size) +
          R"(,"count":1})");
    Err e = get(client, c.path);
    EXPECT_EQ(!e, c.ok) << c.path << " " << c.size << ": " << e.message();
    if (!c.ok) {
      EXPECT_EQ(failureOf(e).Code, "invalid_response") << c.path;
    }
  }
  fault(R"({"target":"control","path":"/v1/connection/renew","status":200,"body":"{not json","count":1})");
  EXPECT_EQ(failureOf(get(client, "/v1/connection/renew", "POST")).Code, "invalid_response");
  // Unusable 200 answers of lease paths are kept for support; other paths are not.
  const auto rows = client->LeaseResponseFailures();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Operation, "status");
  EXPECT_EQ(rows[0].Kind, "invalid_response");
  EXPECT_EQ(rows[0].Status, 200);
  EXPECT_EQ(rows[0].Route, "direct");
  EXPECT_EQ(rows[1].Operation, "renew");
}

TEST_F(RequestLayerLoopback, A429KeepsItsWaitWhenItsBodyIsCutOrTooLong) {
  auto client = make(options());
  ASSERT_TRUE(client);
  for (const char* spoil : {R"("cutBody":3)", R"("bodySize":70000)", R"("bodySize":10)"}) {
    fault(R"({"target":"control","path":"/v1/a","status":429,"headers":{"Retry-After":"7"},"count":1,)" +
          std::string(spoil) + "}");
    const Failure f = failureOf(get(client, "/v1/a"));
    EXPECT_EQ(f.Code, "service") << spoil;
    EXPECT_EQ(f.Status, 429) << spoil;
    EXPECT_EQ(f.RetryAfter, 7) << spoil;
  }
}

TEST_F(RequestLayerLoopback, WithoutProxiesTheClientStillJudgesByTrustedTimeAndSendsEachGetOnce) {
  // Trusted time runs two days ahead of this machine; the control server's certificate is valid
  // only from tomorrow. Only TLS judged at trusted time accepts it.
  const auto& cfg = tb().config();
  trustedtime::ClockOptions co;
  co.publicKey = cfg.timeProofPublicKey;
  co.label = cfg.labels.timeProof;
  co.controlOrigin = tb().origin();
  co.routes = {url("control") + "/v1/time", url("proxy-1") + "/v1/time", url("proxy-2") + "/v1/time",
               url("proxy-3") + "/v1/time"};
  auto trusted = trustedtime::Clock::New(std::move(co));
  ASSERT_TRUE(trusted);
  fault(R"({"path":"/v1/time","clockOffsetMs":172800000})");
  const auto now = std::chrono::system_clock::now();
  ASSERT_FALSE(tb().reissue("control", now + 24h, now + 72h));

  auto o = options();
  o.controlProxies.clear();
  o.trustedClock = *trusted;
  auto client = make(std::move(o));
  ASSERT_TRUE(client);
  Err e = get(client, "/v1/client-update?platform=windows&channel=stable&architecture=amd64&os=10");
  EXPECT_FALSE(e) << e.message();

  // A cut GET goes once: without a route fallback nothing could heal the path.
  fault(R"({"target":"control","path":"/v1/nodes","status":200,"cutBody":2})");
  EXPECT_EQ(failureOf(get(client, "/v1/nodes?lang=en")).Code, "invalid_response");
  EXPECT_EQ(requests("/v1/nodes").size(), 1u);
}

// A TLS connection that tells how many plaintext bytes its reader had taken when it last asked
// for more: once that is the whole head, the head has been read and the body is awaited.
class CountingTls final : public net::TlsStream {
 public:
  CountingTls(std::unique_ptr<net::TlsStream> lower, std::shared_ptr<std::atomic<std::size_t>> asked)
      : lower_(std::move(lower)), asked_(std::move(asked)) {}
  asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf) override {
    *asked_ = taken_;
    auto n = co_await lower_->readSome(ctx, buf);
    if (n) taken_ += *n;
    co_return n;
  }
  asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers) override {
    co_return co_await lower_->write(ctx, buffers);
  }
  void close() override { lower_->close(); }
  int protocolVersion() const override { return lower_->protocolVersion(); }
  std::string alpn() const override { return lower_->alpn(); }
  std::vector<std::vector<std::uint8_t>> verifiedChain() const override { return lower_->verifiedChain(); }
  Result<std::vector<std::uint8_t>> exportKeyingMaterial(std::string_view label, Bytes context,
                                                         std::size_t length) const override {
    return lower_->exportKeyingMaterial(label, context, length);
  }

 private:
  std::unique_ptr<net::TlsStream> lower_;
  std::shared_ptr<std::atomic<std::size_t>> asked_;
  std::size_t taken_ = 0;
};

TEST(RequestLayerNetworkChange, AnAnswerThatHasBegunKeepsItsStatus) {
  net::test::Loop loop;
  const auto pki = net::test::Pki::make();
  const std::string origin = "https://localhost";
  // The control server: health checks answered whole; the first answer of "/v1/slow" stops after
  // its head and a few bytes of body, every later one is whole.
  const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"a\"";
  auto slow = std::make_shared<std::atomic<int>>(0);
  net::test::RawServer server(
      loop,
      [partial, slow](const Context& ctx, std::unique_ptr<ByteStream> s) -> asio::awaitable<void> {
        std::string got;
        std::uint8_t buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          auto n = co_await s->readSome(ctx, buf);
          if (!n) co_return;
          got.append(reinterpret_cast<const char*>(buf), *n);
        }
        const bool health = got.find("/v1/client-update") != std::string::npos;
        if (!health && ++*slow == 1) {
          (void)co_await s->write(ctx, net::test::bytesOf(partial));
          co_await ctx.wait();
          co_return;
        }
        const std::string body = health ? R"({"release":null})" : R"({"a":1})";
        const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
        (void)co_await s->write(ctx, net::test::bytesOf(whole));
      },
      net::test::serverTls(pki.server.pem, pki.server.key.privatePem));

  auto asked = std::make_shared<std::atomic<std::size_t>>(0);
  net::TransportSettings base;
  auto roots = net::CertPool::fromPem(pki.root.pem);
  base.tls.roots = *roots;
  base.tlsDial = [port = server.port(), roots = *roots, asked](const Context& ctx, std::string host, std::uint16_t,
                                                               const net::ClientTrace*)
      -> asio::awaitable<Result<std::unique_ptr<net::TlsStream>>> {
    auto tcp = co_await net::dialTcp(ctx, "127.0.0.1", port);
    if (!tcp) co_return tcp.error();
    net::TlsConfig cfg;
    cfg.roots = roots;
    auto tls = co_await net::tlsClient(ctx, std::move(*tcp), cfg, host);
    if (!tls) co_return tls.error();
    co_return std::unique_ptr<net::TlsStream>(std::make_unique<CountingTls>(std::move(*tls), asked));
  };
  ControlFallbackOptions fo;
  fo.origin = origin;
  fo.proxies = {"https://192.0.2.1:3128", "https://192.0.2.2:3128", "https://192.0.2.3:3128"};
  auto fallback = ControlFallback::New(fo, std::make_shared<net::Transport>(std::move(base)));
  ASSERT_TRUE(fallback);

  Client::Options o;
  o.origin = origin;
  o.key = *NewState();
  o.http = std::make_shared<net::Client>(*fallback);
  o.controlTransport = true;
  auto made = loop.run([&o]() { return Client::New(Context(), std::move(o)); });
  ASSERT_TRUE(made) << made.error().message();
  auto client = *made;
  client->setHttpClient(client->httpClient(), *fallback);

  for (const char* method : {"GET", "POST"}) {
    *slow = 0;
    *asked = 0;
    auto pending = loop.start([client, method]() -> asio::awaitable<Err> {
      co_return co_await client->request(Context(), method, "/v1/slow", std::nullopt, "",
                                         [](OrderedJson) { return Err(); });
    });
    for (int i = 0; i < 10'000 && asked->load() != partial.size(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(asked->load(), partial.size()) << method;
    client->ResetControlNetwork();
    Err e = std::move(*pending.get());
    if (std::string(method) == "GET") {
      // The started answer is a 200 whose body broke off: a GET goes once more, and only once.
      EXPECT_FALSE(e) << e.message();
      EXPECT_EQ(slow->load(), 2);
    } else {
      EXPECT_EQ(failureOf(e).Code, "invalid_response") << e.message();
      EXPECT_EQ(slow->load(), 1);
    }
  }
}

}  // namespace
}  // namespace kv::desktop
