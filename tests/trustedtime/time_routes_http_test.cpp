// One proof fetch over the real HTTPS transport against a server on 127.0.0.1 that breaks its
// answer off mid-body: the route report keeps the status that arrived.
#include <gtest/gtest.h>

#include <mutex>

#include "host/net/errors.h"
#include "host/trustedtime/time_routes.h"
#include "pki.h"
#include "servers.h"

namespace kv::trustedtime {
namespace {

namespace asio = boost::asio;

TEST(TimeRouteOverHttps, ABodyCutOffKeepsItsStatus) {
  net::test::Loop loop;
  ManualClock clock;  // never advanced: no limit of the fetch runs out
  const auto pki = net::test::Pki::make();
  for (int status : {200, 503}) {
    net::test::HttpServer server(
        loop,
        [status](const net::test::ServerRequest&) {
          net::test::ServerResponse r;
          r.raw = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 100\r\n\r\n{\"nonce\":";
          r.close = true;
          return r;
        },
        net::test::serverTls(pki.server.pem, pki.server.key.privatePem));
    const std::uint16_t port = server.port();
    FetchSettings settings;
    settings.clock = &clock;
    settings.dial = [port](const Context& ctx, std::string, std::uint16_t) {
      return net::dialTcp(ctx, "127.0.0.1", port);
    };
    std::mutex mu;
    std::vector<std::pair<int, Err>> reports;
    RouteReport report = [&](int index, int got, Duration, const Err& err) {
      std::lock_guard lock(mu);
      reports.emplace_back(got, err);
      EXPECT_EQ(index, 0);
    };
    const std::vector<std::string> routes{"https://127.0.0.1/v1/time"};
    AuthenticCheck any = [](std::string_view) { return true; };
    auto r = loop.run([&]() -> asio::awaitable<Result<std::string>> {
      co_return co_await fetchTimeRoutes(Context(), settings, "nonce-1", routes, any, report);
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), errUnavailable)) << status << ": " << r.error().message();
    std::lock_guard lock(mu);
    ASSERT_EQ(reports.size(), 1u) << status;
    EXPECT_EQ(reports[0].first, status) << "the status arrived before the body broke off";
    EXPECT_TRUE(is(reports[0].second, errUnexpectedEOF)) << status << ": " << reports[0].second.message();
    EXPECT_EQ(category(reports[0].second), "network_or_tls_error") << status;
  }
}

}  // namespace
}  // namespace kv::trustedtime
