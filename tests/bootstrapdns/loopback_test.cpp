// Against servers and ports on 127.0.0.1: one DNS-over-HTTPS exchange whose answer breaks off
// mid-body (the status that arrived decides between the body's error and the status's), and
// DialContext with the port forms the platform's address split accepts.
#include <gtest/gtest.h>

#include "host/bootstrapdns/dialer.h"
#include "host/bootstrapdns/resolver.h"
#include "host/net/errors.h"
#include "pki.h"
#include "servers.h"

#include <boost/asio/this_coro.hpp>

namespace kv::bootstrapdns {
namespace {

namespace asio = boost::asio;

TEST(DohQuery, ABodyCutOffMidReadIsTheBodysOrTheStatussError) {
  net::test::Loop loop;
  const auto pki = net::test::Pki::make();
  struct Case {
    int status;
    bool wire;
    const ErrTag* want;
  };
  const Case kCases[] = {
      {200, false, &errDohBodyBound},
      {200, true, &errDohBodyBound},
      {404, false, &errDohHttpStatus},
      {503, true, &errDohHttpStatus},
  };
  for (const auto& c : kCases) {
    const std::string head = "HTTP/1.1 " + std::to_string(c.status) + " X\r\nContent-Type: " +
                             (c.wire ? "application/dns-message" : "application/dns-json") +
                             "\r\nContent-Length: 100\r\n\r\n";
    net::test::HttpServer server(
        loop,
        [head](const net::test::ServerRequest&) {
          net::test::ServerResponse r;
          r.raw = head + "0123456789";  // 10 of the 100 bytes promised, then the connection closes
          r.close = true;
          return r;
        },
        net::test::serverTls(pki.server.pem, pki.server.key.privatePem));
    ResolverOptions o;
    o.roots = *net::CertPool::fromPem(pki.root.pem);
    auto resolver = std::make_shared<Resolver>(std::move(o));
    const Source source{"alpha", "https://127.0.0.1:" + std::to_string(server.port()) + "/dns-query", c.wire};
    auto got = loop.run([resolver, source]() -> asio::awaitable<Result<Addresses>> {
      co_return co_await resolver->Query(Context(), source, "api.example.net", kTypeA);
    });
    ASSERT_FALSE(got) << c.status;
    EXPECT_TRUE(is(got.error(), *c.want)) << c.status << (c.wire ? " wire: " : " json: ") << got.error().message();
  }
}

TEST(DialContextPorts, AnEmptyPortIsZeroAndAServiceNameIsLookedUp) {
  net::test::Loop loop;
  auto listener = loop.run([&]() -> asio::awaitable<Result<std::unique_ptr<net::TcpListener>>> {
    co_return net::TcpListener::listen(co_await asio::this_coro::executor, "127.0.0.1", 0);
  });
  ASSERT_TRUE(listener) << listener.error().message();
  auto resolver = std::make_shared<Resolver>(ResolverOptions{});
  auto dial = [&](std::string address) {
    return loop.run([resolver, address]() -> asio::awaitable<Result<std::unique_ptr<ByteStream>>> {
      co_return co_await resolver->DialContext(Context(), "tcp", address);
    });
  };
  auto open = dial("127.0.0.1:" + std::to_string((*listener)->port()));
  EXPECT_TRUE(open) << open.error().message();
  // Port 0 is dialed as the socket layer takes it, and refused there.
  auto empty = dial("127.0.0.1:");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(net::isNetOpError(empty.error())) << empty.error().message();
  auto unknown = dial("127.0.0.1:no-such-service");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "lookup tcp/no-such-service: unknown port");
  auto malformed = dial("127.0.0.1");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(), "address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace kv::bootstrapdns
