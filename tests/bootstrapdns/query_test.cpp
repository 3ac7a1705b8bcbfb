// One DNS-over-HTTPS exchange against an HTTPS server on 127.0.0.1 that breaks its answer off
// mid-body: the status that arrived decides between the body's error and the status's.
#include <gtest/gtest.h>

#include "host/bootstrapdns/resolver.h"
#include "pki.h"
#include "servers.h"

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

}  // namespace
}  // namespace kv::bootstrapdns
