// The control transport's route fallback over scripted routes on a manual clock: which route a
// request takes, when it moves, what a route failure and a network change do, the direct
// route's background checks, and what the diagnostics show.
#include "host/desktop/control/control_fallback.h"

#include <gtest/gtest.h>

#include <functional>

#include "host/net/errors.h"
#include "tests/support/test_loop.h"

namespace kv::desktop {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr const char* kOrigin = "https://api.example.net";
const std::vector<std::string> kProxies = {"https://192.0.2.1:3128", "https://192.0.2.2:3128",
                                           "https://192.0.2.3:3128"};

bool isHealth(const net::Request& r) { return r.url.find("/v1/client-update?") != std::string::npos; }

net::Response answer(int status, std::string body) {
  net::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
// A healthy answer of exactly `size` bytes.
std::string padded(std::size_t size) {
  const std::string head = R"({"release":null,"pad":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}
net::Response healthy() { return answer(200, R"({"release":null})"); }
Err connectionReset() { return net::makeNetOpError("read", "192.0.2.9:443", std::make_error_code(std::errc::connection_reset)); }
Err unknownAuthority() {
  return net::makeCertificateError(net::CertificateError::Reason::UnknownAuthority, "x509: certificate signed by unknown authority");
}

// A route that answers from a script; `hold` keeps requests (not health checks) open until
// their context ends.
struct FakeRoute final : net::RoundTripper {
  std::function<Result<net::Response>(const net::Request&)> onHealth = [](const net::Request&) { return healthy(); };
  std::function<Result<net::Response>(const net::Request&)> onRequest = [](const net::Request&) { return answer(200, "{}"); };
  bool hold = false;
  bool holdHealth = false;
  int healthChecks = 0;
  int requests = 0;
  std::vector<net::Request> seen;

  asio::awaitable<Result<net::Response>> roundTrip(const Context& ctx, net::Request r) override {
    seen.push_back(r);
    if (isHealth(r)) {
      ++healthChecks;
      if (holdHealth) {
        co_await ctx.wait();
        co_return ctx.err();
      }
      co_return onHealth(r);
    }
    ++requests;
    if (hold) {
      co_await ctx.wait();
      co_return ctx.err();
    }
    co_return onRequest(r);
  }
};

class ControlFallbackTest : public ::testing::Test {
 protected:
  ControlFallbackTest() {
    for (auto& r : routes) r = std::make_shared<FakeRoute>();
    ControlFallbackOptions o;
    o.origin = kOrigin;
    o.proxies = kProxies;
    o.clock = &loop.clock;
    fb = *ControlFallback::withRoutes(std::move(o), {routes[0], routes[1], routes[2], routes[3]});
  }
  ~ControlFallbackTest() override {
    fb->reset();
    loop.settle();
  }

  struct Outcome {
    std::shared_ptr<bool> done;
    std::shared_ptr<Result<net::Response>> result;
  };
  Outcome start(std::string method = "GET", std::string url = std::string(kOrigin) + "/v1/nodes",
                std::string body = {}) {
    auto out = std::make_shared<Result<net::Response>>(Err::make("not finished"));
    net::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    auto done = loop.start([fb = fb, out, r]() -> asio::awaitable<void> {
      *out = co_await fb->roundTrip(Context(), r);
    });
    return {done, out};
  }
  Result<net::Response> send(std::string method = "GET", std::string url = std::string(kOrigin) + "/v1/nodes",
                             std::string body = {}) {
    auto o = start(std::move(method), std::move(url), std::move(body));
    EXPECT_TRUE(*o.done);
    return *o.result;
  }
  FakeRoute& route(int i) { return *routes[static_cast<std::size_t>(i)]; }
  std::string routeShown() { return fb->diagnostics()["route"].get<std::string>(); }
  std::string lastEvent() { return fb->diagnostics()["lastEvent"].get<std::string>(); }

  test::TestLoop loop;
  std::array<std::shared_ptr<FakeRoute>, 4> routes;
  std::shared_ptr<ControlFallback> fb;
};

TEST_F(ControlFallbackTest, ARequestForAnotherOriginIsRefusedWithoutTraffic) {
  for (const char* url : {"https://api.example.org/v1/nodes", "http://api.example.net/v1/nodes",
                          "https://api.example.net:8443/v1/nodes", "https://api.example.net.attacker.test/v1/nodes",
                          "https://user@api.example.net/v1/nodes", "not a url"}) {
    auto r = send("GET", url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(is(r.error(), errCrossOriginRequest)) << url << ": " << r.error().message();
  }
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(route(i).seen.empty()) << i;
}

TEST_F(ControlFallbackTest, TheDirectRouteIsCheckedOnceAndThenReused) {
  OrderedJson fresh = fb->diagnostics();
  EXPECT_EQ(fresh.dump(), R"({"history":[],"lastEvent":"","recoveringDirect":false,"retrySeconds":30,)"
                          R"("route":"checking","switches":0})");

  ASSERT_TRUE(send());
  ASSERT_TRUE(send());
  EXPECT_EQ(route(0).healthChecks, 1);
  EXPECT_EQ(route(0).requests, 2);
  const net::Request& health = route(0).seen.front();
  EXPECT_EQ(health.method, "GET");
  EXPECT_EQ(health.url, std::string(kOrigin) + "/v1/client-update?platform=ios&channel=app_store&architecture=any&os=0");
  EXPECT_EQ(health.headers.get("Cache-Control"), "no-cache, no-store");
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(route(i).seen.empty()) << i;

  OrderedJson d = fb->diagnostics();
  EXPECT_EQ(d["route"], "direct");
  EXPECT_EQ(d["lastEvent"], "direct_available");
  EXPECT_EQ(d["switches"], 1);
  ASSERT_EQ(d["history"].size(), 3u);
  const OrderedJson& first = d["history"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"route", "phase", "result", "elapsedMs", "unixMs", "observedNetworkEpoch"}));
  EXPECT_EQ(first["phase"], "health");
  EXPECT_EQ(first["result"], "ok");
  EXPECT_EQ(d["history"][2]["phase"], "request");
}

TEST_F(ControlFallbackTest, HealthAnswers) {
  struct Case {
    int status;
    std::string body;
    const ErrTag* err;  // null: healthy
  };
  const Case kCases[] = {
      {200, R"({"release":null})", nullptr},
      {200, R"({"release":{"version":"2.0"}})", nullptr},
      {200, padded(kMaxHealthBody), nullptr},
      {200, padded(kMaxHealthBody + 1), &errInvalidControlHealth},
      {200, R"({"release":[]})", &errInvalidControlHealth},
      {200, R"({"release":"2.0"})", &errInvalidControlHealth},
      {200, R"({})", &errInvalidControlHealth},
      {200, R"([{"release":null}])", &errInvalidControlHealth},
      {200, "not json", &errInvalidControlHealth},
      {503, R"({"release":null})", &errControlHealthUnavailable},
      {302, "", &errControlHealthUnavailable},
  };
  for (const auto& c : kCases) {
    fb->reset();
    for (int i = 0; i < 4; ++i) route(i).onHealth = [&c](const net::Request&) { return answer(c.status, c.body); };
    auto r = send();
    if (!c.err) {
      EXPECT_TRUE(r) << c.body.substr(0, 40) << ": " << (r ? "" : r.error().message());
      EXPECT_EQ(routeShown(), "direct");
    } else {
      ASSERT_FALSE(r) << c.status << " " << c.body.substr(0, 40);
      EXPECT_TRUE(is(r.error(), *c.err)) << c.status << " " << c.body.substr(0, 40) << ": " << r.error().message();
      EXPECT_EQ(routeShown(), "checking");
    }
  }
}

TEST_F(ControlFallbackTest, APostThatFailsIsNotMovedAndItsRouteIsAvoided) {
  ASSERT_TRUE(send());
  route(0).onRequest = [](const net::Request&) -> Result<net::Response> { return connectionReset(); };
  auto r = send("POST", std::string(kOrigin) + "/v1/connection/reserve", R"({"nodeId":"n1"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::isNetOpError(r.error())) << r.error().message();
  EXPECT_EQ(route(0).requests, 2);
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(route(i).seen.empty()) << "a body is never sent twice";
  EXPECT_EQ(routeShown(), "checking");
  EXPECT_EQ(lastEvent(), "request_network_failed");

  // The next request checks the proxies; the direct route stays out of use for 30 s.
  ASSERT_TRUE(send());
  EXPECT_EQ(route(0).healthChecks, 1);
  EXPECT_EQ(route(1).healthChecks, 1);
  EXPECT_EQ(route(1).requests, 1);
  EXPECT_EQ(routeShown(), "proxy_1");
  EXPECT_EQ(lastEvent(), "proxy_selected");
}

TEST_F(ControlFallbackTest, AGetThatTimesOutMovesOnceAvoidingItsRoute) {
  for (int i = 0; i < 2; ++i) route(i).onHealth = [](const net::Request&) { return answer(503, "{}"); };
  route(2).onRequest = [](const net::Request&) -> Result<net::Response> {
    return net::makeTimeoutError("read", "192.0.2.2:3128", "i/o timeout");
  };
  auto r = send();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(route(2).requests, 1);
  EXPECT_EQ(route(2).healthChecks, 1) << "the second attempt avoids proxy 2";
  EXPECT_EQ(route(3).requests, 1);
  EXPECT_EQ(routeShown(), "proxy_3");
  EXPECT_EQ(fb->diagnostics()["switches"], 2);

  // A second transient failure on the second attempt gives up.
  route(3).onRequest = route(2).onRequest;
  route(0).onRequest = route(2).onRequest;
  route(0).onHealth = [](const net::Request&) { return healthy(); };
  r = send();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errBackendUnavailable)) << r.error().message();
}

TEST_F(ControlFallbackTest, AnAnswerWhoseBodyBrokeOffIsReturnedNotMoved) {
  // The status arrived: the request layer judges it (and retries a GET once itself); the route is
  // still marked failed, since the reset was the path's.
  route(0).onRequest = [](const net::Request&) -> Result<net::Response> {
    return Err::withDetail(std::make_shared<net::BodyReadFailed>(200), "read: connection reset", connectionReset());
  };
  auto r = send();
  ASSERT_FALSE(r);
  ASSERT_NE(as<net::BodyReadFailed>(r.error()), nullptr) << r.error().message();
  EXPECT_EQ(as<net::BodyReadFailed>(r.error())->status, 200);
  EXPECT_EQ(route(0).requests, 1);
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(route(i).seen.empty()) << "no other route is tried";
  EXPECT_EQ(routeShown(), "checking");
}

TEST_F(ControlFallbackTest, SecurityErrorsNeverMoveARequest) {
  ASSERT_TRUE(send());
  route(0).onRequest = [](const net::Request&) -> Result<net::Response> { return unknownAuthority(); };
  auto r = send();
  ASSERT_FALSE(r);
  EXPECT_NE(net::findCertificateError(r.error()), nullptr);
  EXPECT_EQ(routeShown(), "direct") << "a certificate error is no route failure";
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(route(i).seen.empty());
  EXPECT_EQ(fb->diagnostics()["history"].back()["result"], "trust_or_protocol_rejected");

  // A health check that meets a peer that does not speak TLS stops the search.
  fb->reset();
  route(0).onHealth = [](const net::Request&) -> Result<net::Response> {
    return Err::make(net::errTlsRecordHeader);
  };
  r = send();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), net::errTlsRecordHeader));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(route(i).seen.empty());
}

TEST_F(ControlFallbackTest, WhenNoRouteIsHealthyTheLastErrorIsReturned) {
  route(0).onHealth = [](const net::Request&) -> Result<net::Response> { return connectionReset(); };
  route(1).onHealth = [](const net::Request&) { return answer(502, "{}"); };
  route(2).onHealth = [](const net::Request&) -> Result<net::Response> { return Err::make(errEOF); };
  route(3).onHealth = [](const net::Request&) { return answer(200, "{}"); };
  auto r = send();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errInvalidControlHealth)) << r.error().message();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(route(i).healthChecks, 1) << i;
  EXPECT_EQ(routeShown(), "checking");
  EXPECT_EQ(fb->diagnostics()["switches"], 0);
}

TEST_F(ControlFallbackTest, ANetworkChangeCancelsAttemptsAndGetsAreRetriedOnce) {
  ASSERT_TRUE(send());
  route(0).hold = true;
  auto get = start();
  auto post = start("POST", std::string(kOrigin) + "/v1/connection/renew", "{}");
  ASSERT_FALSE(*get.done);
  ASSERT_FALSE(*post.done);
  route(0).hold = false;

  fb->reset();
  EXPECT_EQ(routeShown(), "checking");
  EXPECT_EQ(lastEvent(), "network_changed");
  loop.settle();
  ASSERT_TRUE(*get.done && *post.done);
  EXPECT_TRUE(*get.result) << "retried on a freshly chosen route";
  ASSERT_FALSE(*post.result);
  EXPECT_TRUE(is(post.result->error(), errControlNetworkChanged)) << post.result->error().message();
  EXPECT_EQ(route(0).healthChecks, 2) << "the route was chosen anew, nothing avoided";
  EXPECT_EQ(route(0).requests, 4);
  EXPECT_EQ(routeShown(), "direct");

  bool sawChange = false;
  const OrderedJson history = fb->diagnostics()["history"];
  for (const auto& e : history) {
    if (e["result"] != "network_changed") continue;
    sawChange = true;
    EXPECT_EQ(e["observedNetworkEpoch"], 1);
  }
  EXPECT_TRUE(sawChange);
}

TEST_F(ControlFallbackTest, TheDirectRouteIsRecheckedWithBackOffWhileAProxyCarriesTraffic) {
  route(0).onHealth = [](const net::Request&) { return answer(503, "{}"); };
  ASSERT_TRUE(send());
  ASSERT_EQ(routeShown(), "proxy_1");
  ASSERT_EQ(route(0).healthChecks, 1);

  int checks = 1;
  for (Duration gap : {30s, 60s, 120s, 240s, 300s, 300s}) {
    loop.advance(gap - 1s);
    ASSERT_TRUE(send());
    EXPECT_EQ(route(0).healthChecks, checks) << "not before " << gap.count();
    loop.advance(1s);
    ASSERT_TRUE(send());
    EXPECT_EQ(route(0).healthChecks, ++checks) << "at " << gap.count();
    EXPECT_EQ(routeShown(), "proxy_1") << "the request itself stays on the proxy";
    EXPECT_EQ(lastEvent(), "direct_check_failed");
  }
  EXPECT_EQ(fb->diagnostics()["retrySeconds"], 300);

  route(0).onHealth = [](const net::Request&) { return healthy(); };
  loop.advance(300s);
  ASSERT_TRUE(send());
  OrderedJson d = fb->diagnostics();
  EXPECT_EQ(d["route"], "direct");
  EXPECT_EQ(d["lastEvent"], "direct_restored");
  EXPECT_EQ(d["retrySeconds"], 30);
  EXPECT_EQ(d["recoveringDirect"], false);
  ASSERT_TRUE(send());
  EXPECT_EQ(route(0).requests, 1) << "the next request goes direct";
}

TEST_F(ControlFallbackTest, AResetDuringABackgroundCheckDiscardsItsResult) {
  route(0).onHealth = [](const net::Request&) { return answer(503, "{}"); };
  ASSERT_TRUE(send());
  loop.advance(30s);
  route(0).holdHealth = true;
  ASSERT_TRUE(send()) << "the request does not wait for the check";
  EXPECT_EQ(fb->diagnostics()["recoveringDirect"], true);
  fb->reset();
  loop.settle();
  OrderedJson d = fb->diagnostics();
  EXPECT_EQ(d["recoveringDirect"], false);
  EXPECT_EQ(d["lastEvent"], "network_changed");
  EXPECT_EQ(d["retrySeconds"], 30);
  EXPECT_EQ(d["history"].back()["result"], "network_changed");
}

TEST_F(ControlFallbackTest, TheHistoryKeepsTheLatestSixteenEntries) {
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(send());
  OrderedJson h = fb->diagnostics()["history"];
  ASSERT_EQ(h.size(), kMaxTransportEvents);
  for (const auto& e : h) EXPECT_EQ(e["phase"], "request") << "the health entry was the oldest";
}

}  // namespace
}  // namespace kv::desktop
