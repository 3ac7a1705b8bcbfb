// One proof fetch over a scripted service on the manual clock: the stagger, which answer wins,
// the fetch's error for each mix of route outcomes, the route reports, and the proof's checks.
#include "host/trustedtime/time_routes.h"

#include <gtest/gtest.h>

#include "fake_time_service.h"
#include "host/base/encoding.h"
#include "host/net/errors.h"
#include "support/test_loop.h"

namespace kv::trustedtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using test::FakeTimeService;
using test::RouteScript;
using Kind = RouteScript::Kind;

using test::kLabel;
using test::kOrigin;
const std::vector<std::string> kRoutes =
    TimeRoutes(kOrigin, {"https://198.51.100.11:3128", "https://198.51.100.12:3128/", "https://198.51.100.13:3128"});

void step(kv::test::TestLoop& loop, Duration total) {
  for (Duration t{0}; t < total; t += 1ms) loop.advance(1ms);
}

class TimeRoutesTest : public ::testing::Test {
 protected:
  struct Report {
    int index;
    int status;
    std::int64_t ms;
    std::string category;
  };

  // Starts one fetch with nonce "nonce-1".
  void fetch(Context ctx = Context()) {
    out.reset();
    reports.clear();
    FetchSettings settings{&loop.clock, {}, svc};
    AuthenticCheck authentic = [this](std::string_view body) { return authenticProof(proof, "nonce-1", body); };
    RouteReport report = [this](int index, int status, Duration took, const Err& err) {
      reports.push_back({index, status, std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
                         std::string(category(err))});
    };
    loop.start([this, ctx, settings, authentic, report]() -> asio::awaitable<void> {
      out = co_await fetchTimeRoutes(ctx, settings, "nonce-1", kRoutes, authentic, report);
    });
  }

  std::vector<std::string> requested() const {
    std::vector<std::string> urls;
    for (const auto& r : svc->requests()) urls.push_back(r.url);
    return urls;
  }

  kv::test::TestLoop loop;
  test::TestKey key;
  std::shared_ptr<FakeTimeService> svc = std::make_shared<FakeTimeService>(loop.clock, key, kLabel, kOrigin);
  ProofContext proof{*ProofKey::parse(key.publicDer()), kLabel, kOrigin};
  std::optional<Result<std::string>> out;
  std::vector<Report> reports;
};

TEST_F(TimeRoutesTest, RoutesAreTheOriginThenTheProxies) {
  EXPECT_EQ(kRoutes, (std::vector<std::string>{"https://api.example.net/v1/time", "https://198.51.100.11:3128/v1/time",
                                               "https://198.51.100.12:3128/v1/time",
                                               "https://198.51.100.13:3128/v1/time"}));
}

TEST_F(TimeRoutesTest, ProxiesJoinStaggeredAndTheFirstAuthenticProofWins) {
  svc->script(kRoutes[0], {Kind::Body, 0ms, 503, 0, {}, R"({"error":"busy"})"});
  svc->script(kRoutes[1], {Kind::Proof, 50ms});
  fetch();
  step(loop, 399ms);
  EXPECT_FALSE(out);
  step(loop, 1ms);
  ASSERT_TRUE(out && *out) << (out ? out->error().message() : "");
  EXPECT_NE((*out)->find("\"nonce\":\"nonce-1\""), std::string::npos);
  auto seen = svc->requests();
  ASSERT_EQ(seen.size(), 2u) << "routes 2 and 3 were still waiting their turn";
  EXPECT_EQ(seen[1].at - seen[0].at, 350ms);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].index, 0);
  EXPECT_EQ(reports[0].status, 503);
  EXPECT_EQ(reports[0].category, "network_or_tls_error");
  EXPECT_EQ(reports[1].index, 1);
  EXPECT_EQ(reports[1].status, 200);
  EXPECT_EQ(reports[1].ms, 50);
  EXPECT_EQ(reports[1].category, "none");
}

TEST_F(TimeRoutesTest, AnAnswerWithin350MillisecondsMeansOneRequest) {
  svc->script(kRoutes[0], {Kind::Proof, 100ms});
  fetch();
  step(loop, 1s);
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(requested(), std::vector<std::string>{kRoutes[0]});

  // With every route failing, the later ones start at 350, 500 and 650 ms.
  svc->scriptAll(kRoutes, {Kind::NetworkError});
  fetch();
  step(loop, 1s);
  auto seen = svc->requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2].at - seen[1].at, 350ms);
  EXPECT_EQ(seen[3].at - seen[1].at, 500ms);
  EXPECT_EQ(seen[4].at - seen[1].at, 650ms);
}

TEST_F(TimeRoutesTest, TheFetchErrorFollowsTheWorstRouteOutcome) {
  struct Case {
    const char* why;
    std::vector<RouteScript> routes;  // one per route
    const ErrTag* want;
    Duration runFor = 1s;
  };
  const RouteScript notFound{Kind::Body, 0ms, 404, 0, {}, "{}"};
  const RouteScript unavailable{Kind::Body, 0ms, 503, 0, {}, "{}"};
  const RouteScript refused{Kind::NetworkError};
  const RouteScript hang{Kind::Hang};
  const Case kCases[] = {
      {"all 404", {notFound, notFound, notFound, notFound}, &errHttpRejected},
      {"all refused", {refused, refused, refused, refused}, &errUnavailable},
      {"retryable statuses", {unavailable, {Kind::Body, 0ms, 429, 0, {}, "{}"}, {Kind::Body, 0ms, 408}, unavailable},
       &errUnavailable},
      {"redirects are refused", {{Kind::Redirect}, {Kind::Redirect}, {Kind::Redirect}, {Kind::Redirect}},
       &errUnavailable},
      {"a rejection beats unavailability", {unavailable, notFound, refused, refused}, &errHttpRejected},
      {"a bad proof beats a rejection", {notFound, {Kind::WrongSignature}, notFound, refused}, &errInvalidProof},
      {"proof for another nonce, the rest silent: when the fetch ends", {{Kind::WrongNonce}, hang, hang, hang},
       &errInvalidProof, 6s},
      {"a 404, the rest silent", {notFound, hang, hang, hang}, &errHttpRejected, 6s},
      {"all silent", {hang, hang, hang, hang}, &errDeadlineExceeded, 6s},
  };
  for (const auto& c : kCases) {
    for (std::size_t i = 0; i < kRoutes.size(); ++i) svc->script(kRoutes[i], c.routes[i]);
    fetch();
    step(loop, c.runFor - 1ms);
    if (c.runFor == 6s) {
      EXPECT_FALSE(out) << c.why << ": ended before the fetch deadline";
    }
    step(loop, 1ms);
    ASSERT_TRUE(out && !*out) << c.why;
    EXPECT_TRUE(is(out->error(), *c.want)) << c.why << ": " << out->error().message();
  }
  // The redirects were refused by the client with their own error, seen in the route reports.
  svc->scriptAll(kRoutes, {Kind::Redirect});
  const std::size_t before = svc->requestCount();
  fetch();
  step(loop, 1s);
  ASSERT_EQ(reports.size(), 4u);
  for (const auto& r : reports) EXPECT_EQ(r.category, "network_or_tls_error");
  EXPECT_EQ(svc->requestCount() - before, 4u) << "no redirect was followed";
}

TEST_F(TimeRoutesTest, ACallerDeadlineStopsTheRoutesStillWaiting) {
  svc->scriptAll(kRoutes, {Kind::Hang});
  auto dl = withTimeout(Context(), loop.clock, 400ms);
  fetch(dl.ctx);
  step(loop, 400ms);
  ASSERT_TRUE(out && !*out);
  EXPECT_TRUE(is(out->error(), errDeadlineExceeded));
  EXPECT_EQ(requested(), (std::vector<std::string>{kRoutes[0], kRoutes[1]}));
  ASSERT_EQ(reports.size(), 2u) << "routes 2 and 3 never sent and made no report";
  EXPECT_EQ(reports[0].category, "timeout");
  EXPECT_EQ(reports[0].status, 0);
}

TEST_F(TimeRoutesTest, ProofTimeRangeAndBodySize) {
  struct Case {
    const char* why;
    RouteScript route;
    bool accepted;
  };
  const Case kCases[] = {
      {"the last instant of 2099", {Kind::Proof, 0ms, 200, 0, 4'102'444'800'000}, true},
      {"past 2100", {Kind::Proof, 0ms, 200, 0, 4'102'444'800'001}, false},
      {"the first instant of 2000", {Kind::Proof, 0ms, 200, 0, 946'684'800'000}, true},
      {"before 2000", {Kind::Proof, 0ms, 200, 0, 946'684'799'999}, false},
      {"2048 bytes", {Kind::Proof, 0ms, 200, 0, {}, {}, 2048}, true},
      {"2049 bytes", {Kind::Proof, 0ms, 200, 0, {}, {}, 2049}, false},
      {"5000 bytes", {Kind::Proof, 0ms, 200, 0, {}, {}, 5000}, false},
  };
  for (const auto& c : kCases) {
    svc->script(kRoutes[0], c.route);
    for (std::size_t i = 1; i < kRoutes.size(); ++i) svc->script(kRoutes[i], {Kind::NetworkError});
    fetch();
    step(loop, 1s);
    ASSERT_TRUE(out) << c.why;
    EXPECT_EQ(out->ok(), c.accepted) << c.why;
    if (!c.accepted) {
      EXPECT_TRUE(is(out->error(), errInvalidProof)) << c.why << ": " << out->error().message();
    }
  }
}

TEST_F(TimeRoutesTest, AuthenticityConditions) {
  const std::int64_t ms = 1'765'000'000'000;
  auto sign = [&](std::string_view nonce, std::int64_t t) {
    return key.sign(std::string(kLabel) + "\n" + kOrigin + "\n" + std::string(nonce) + "\n" + std::to_string(t) + "\n");
  };
  const std::string good = sign("n1", ms);
  struct Case {
    const char* why;
    std::string body;
    ProofCheck want;
  };
  const Case kCases[] = {
      {"authentic", R"({"nonce":"n1","unixMillis":)" + std::to_string(ms) + R"(,"signature":")" + good + R"("})",
       ProofCheck::Authentic},
      {"keys in any case, other keys ignored",
       R"({"NONCE":"n1","UnixMillis":)" + std::to_string(ms) + R"(,"Signature":")" + good + R"(","x":[1]})",
       ProofCheck::Authentic},
      {"another nonce", R"({"nonce":"n2","unixMillis":)" + std::to_string(ms) + R"(,"signature":")" + good + R"("})",
       ProofCheck::Invalid},
      {"time as text", R"({"nonce":"n1","unixMillis":")" + std::to_string(ms) + R"(","signature":")" + good + R"("})",
       ProofCheck::Invalid},
      {"not JSON", "nonce=n1", ProofCheck::Invalid},
      {"signature over another time",
       R"({"nonce":"n1","unixMillis":)" + std::to_string(ms + 1) + R"(,"signature":")" + good + R"("})",
       ProofCheck::BadSignature},
      {"signature without padding",
       R"({"nonce":"n1","unixMillis":)" + std::to_string(ms) + R"(,"signature":")" +
           good.substr(0, good.find_last_not_of('=') + 1) + R"("})",
       good.back() == '=' ? ProofCheck::BadSignature : ProofCheck::Authentic},
      {"signature not Base64", R"({"nonce":"n1","unixMillis":)" + std::to_string(ms) + R"(,"signature":"@@"})",
       ProofCheck::BadSignature},
  };
  for (const auto& c : kCases) EXPECT_EQ(checkProof(proof, "n1", c.body), c.want) << c.why;

  // The label and the origin are part of what is signed.
  ProofContext otherOrigin{proof.key, kLabel, "https://evil.example"};
  EXPECT_EQ(checkProof(otherOrigin, "n1", kCases[0].body), ProofCheck::BadSignature);
}

TEST(ProofKey, OnlyAWellFormedEcKey) {
  test::TestKey key;
  EXPECT_TRUE(ProofKey::parse(key.publicDer()));
  auto trailing = key.publicDer();
  trailing.push_back(0);
  EXPECT_EQ(ProofKey::parse(trailing).error().message(), "invalid trusted time anchor");
  EXPECT_EQ(ProofKey::parse({}).error().message(), "invalid trusted time anchor");
  // An Ed25519 key parses but is no ECDSA key.
  EXPECT_EQ(ProofKey::parse(test::ed25519PublicDer()).error().message(), "invalid trusted time key");
}

TEST(Category, Words) {
  struct Case {
    Err err;
    const char* want;
  };
  const Case kCases[] = {
      {Err(), "none"},
      {Err::make("trusted_time_invalid_proof: stale time proof", Err::make(errInvalidProof)), "invalid_proof"},
      {Err::make(errCanceled).wrap("POST https://x/v1/time"), "cancelled"},
      {Err::make(errDeadlineExceeded), "timeout"},
      {net::makeTimeoutError("tls handshake", "x:443", "net/http: TLS handshake timeout"), "timeout"},
      {Err::make(errHttpRejected), "network_or_tls_error"},
      {Err::make(errTimeRedirect).wrap("POST https://x/v1/time"), "network_or_tls_error"},
  };
  for (const auto& c : kCases) EXPECT_EQ(category(c.err), c.want) << c.err.message();
}

}  // namespace
}  // namespace kv::trustedtime
