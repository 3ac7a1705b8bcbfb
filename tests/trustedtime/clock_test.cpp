// The trusted clock on a manual clock and a scripted time service: its states (unsynced, fresh,
// lapsed, device-local window), drift, suspend, the retry wait, rollback and stale proofs, the
// single fetch shared by concurrent callers, start-up preparation and its diagnostics.
#include "host/trustedtime/clock.h"

#include <gtest/gtest.h>

#include "fake_time_service.h"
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
const std::vector<std::string> kRoutes = TimeRoutes(kOrigin, test::kProxies);

std::int64_t unixMs(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

class ClockTest : public ::testing::Test {
 protected:
  ClockTest() {
    ClockOptions o;
    o.publicKey = key.publicDer();
    o.label = kLabel;
    o.controlOrigin = kOrigin;
    o.routes = kRoutes;
    o.clock = &loop.clock;
    o.transport = svc;
    auto c = Clock::New(std::move(o));
    EXPECT_TRUE(c) << c.error().message();
    clock = *c;
  }

  // Runs an operation of the clock to its end, moving time in 1 ms steps.
  template <class F>
  Err run(F f, Duration limit = 20s) {
    auto out = std::make_shared<std::optional<Err>>();
    loop.start([out, f]() -> asio::awaitable<void> { *out = co_await f(); });
    for (Duration t{0}; !*out && t < limit; t += 1ms) loop.advance(1ms);
    return out->value_or(Err::make("did not finish"));
  }
  Err sync(bool force = false, bool keep = false) {
    return run([this, force, keep] { return clock->syncRound(bg, force, keep); });
  }
  Err prepare() {
    return run([this] { return clock->PrepareValidation(bg); });
  }
  std::string diag(const std::string& key) {
    auto d = clock->Diagnostics();
    return d.count(key) ? d[key] : "<absent>";
  }
  WallTime device() const { return loop.clock.wallNow(); }

  kv::test::TestLoop loop;
  test::TestKey key;
  std::shared_ptr<FakeTimeService> svc = std::make_shared<FakeTimeService>(loop.clock, key, kLabel, kOrigin);
  std::shared_ptr<Clock> clock;
  const Context bg;
};

TEST_F(ClockTest, StatesFromUnsyncedToFreshToLapsed) {
  // Unsynced: the device clock, however far off.
  loop.clock.setWall(device() + std::chrono::hours(24 * 730));
  EXPECT_EQ(clock->Now(), device());
  EXPECT_FALSE(clock->fresh());
  loop.clock.setWall(device() - std::chrono::hours(24 * 730));

  svc->script(kRoutes[0], {Kind::Proof, 40ms});
  ASSERT_FALSE(sync());
  EXPECT_TRUE(clock->fresh());
  // The upper end of the interval: the service's time plus the 40 ms the round took.
  EXPECT_EQ(unixMs(clock->Now()), svc->serviceMillis() + 40);
  auto b = clock->bounds();
  ASSERT_TRUE(b.fresh);
  EXPECT_EQ(b.latest - b.earliest, 40ms);
  EXPECT_EQ(clock->Now(), b.latest);
  EXPECT_EQ(diag("trustedTimeValidationSource"), "signed");

  // A machine sleep: the continuous clock counted it, so trusted time moves on with it.
  const std::int64_t before = unixMs(clock->Now());
  loop.clock.suspend(600s);
  EXPECT_TRUE(clock->fresh());
  EXPECT_EQ(unixMs(clock->Now()) - before, 600'000);

  loop.advance(299s);
  EXPECT_TRUE(clock->fresh()) << "899 s after the proof";
  loop.advance(1s);
  EXPECT_FALSE(clock->fresh());
  EXPECT_EQ(clock->Now(), WallTime{}) << "lapsed: every certificate is outside its validity";
  EXPECT_EQ(diag("trustedTimeValidationSource"), "unavailable");
  EXPECT_FALSE(clock->bounds().fresh);
}

TEST_F(ClockTest, MovingTheDeviceClockEndsFreshness) {
  struct Case {
    Duration shift;
    bool fresh;
  };
  constexpr Case kCases[] = {{14s, true}, {-14s, true}, {15s, false}, {-15s, false}, {20s, false}, {-3600s, false}};
  for (const auto& c : kCases) {
    ASSERT_FALSE(sync(true));
    const WallTime w = device();
    loop.clock.setWall(w + c.shift);
    EXPECT_EQ(clock->fresh(), c.fresh) << c.shift.count();
    loop.clock.setWall(w);
  }
}

TEST_F(ClockTest, FailedRoundsWaitBeforeFetchingAgain) {
  svc->scriptAll(kRoutes, {Kind::NetworkError});
  Err first = sync();
  ASSERT_TRUE(is(first, errUnavailable)) << first.message();
  EXPECT_EQ(svc->requestCount(), 4u);

  loop.advance(29s);
  EXPECT_EQ(sync(), first) << "the recorded failure, without network traffic";
  EXPECT_EQ(svc->requestCount(), 4u);
  EXPECT_TRUE(is(sync(true), errUnavailable)) << "a forced round fetches again";
  EXPECT_EQ(svc->requestCount(), 8u);
  EXPECT_TRUE(sync(false, true)) << "a round keeping the route records skips the wait too";
  EXPECT_EQ(svc->requestCount(), 12u);

  loop.advance(31s);
  svc->clearScripts();
  EXPECT_FALSE(sync());
  EXPECT_TRUE(clock->fresh());
}

TEST_F(ClockTest, RollbackIsRefusedAndNotRecorded) {
  ASSERT_FALSE(sync());
  loop.advance(60s);
  const std::int64_t trusted = unixMs(clock->Now());

  svc->scriptAll(kRoutes, {Kind::Proof, 0ms, 200, -7'000});
  Err e = sync(true);
  ASSERT_TRUE(is(e, errInvalidProof)) << e.message();
  EXPECT_EQ(e.message(), "trusted_time_invalid_proof: trusted time rollback");
  EXPECT_TRUE(clock->fresh()) << "the previous trusted time stays in use";
  EXPECT_EQ(unixMs(clock->Now()), trusted);

  // Not recorded: no retry wait began, so a stale clock fetches at once.
  const std::size_t before = svc->requestCount();
  loop.clock.setWall(device() + 20s);
  ASSERT_FALSE(clock->fresh());
  EXPECT_TRUE(is(sync(), errInvalidProof));
  EXPECT_GT(svc->requestCount(), before);

  // Within the tolerance the proof is taken, a little older than extrapolated.
  svc->scriptAll(kRoutes, {Kind::Proof, 0ms, 200, -5'000});
  EXPECT_FALSE(sync(true));
  EXPECT_EQ(unixMs(clock->Now()), svc->serviceMillis() - 5'000);
}

TEST_F(ClockTest, AProofThatTookLongerThanARoundIsStale) {
  // The continuous clock jumps while the request is out (the machine slept through the round).
  svc->script(kRoutes[0], {Kind::Proof, 10ms, 200, 0, {}, {}, 0, [this] { loop.clock.suspend(7s); }});
  Err e = sync();
  EXPECT_EQ(e.message(), "trusted_time_invalid_proof: stale time proof");
  EXPECT_TRUE(is(e, errInvalidProof));
  EXPECT_FALSE(clock->fresh());
  EXPECT_EQ(sync(), e) << "recorded: the retry wait began";
}

TEST_F(ClockTest, ConcurrentCallersShareOneFetch) {
  svc->script(kRoutes[0], {Kind::Proof, 100ms});
  auto a = std::make_shared<std::optional<Err>>();
  auto b = std::make_shared<std::optional<Err>>();
  loop.start([this, a]() -> asio::awaitable<void> { *a = co_await clock->PrepareValidation(bg); });
  loop.start([this, b]() -> asio::awaitable<void> { *b = co_await clock->PrepareValidation(bg); });
  for (int i = 0; i < 200 && !(*a && *b); ++i) loop.advance(1ms);
  ASSERT_TRUE(*a && *b);
  EXPECT_FALSE(**a);
  EXPECT_FALSE(**b);
  EXPECT_EQ(svc->requestCount(), 1u);
}

TEST_F(ClockTest, TemporaryFailuresOpenTheDeviceLocalWindow) {
  ASSERT_FALSE(sync());
  loop.advance(901s);
  ASSERT_EQ(clock->Now(), WallTime{});

  svc->scriptAll(kRoutes, {Kind::NetworkError});
  EXPECT_FALSE(prepare()) << "a temporary failure: the device clock stands in";
  const std::size_t requests = svc->requestCount();
  EXPECT_EQ(clock->Now(), device());
  EXPECT_EQ(diag("trustedTimeValidationSource"), "device_local");
  loop.advance(29s);
  EXPECT_FALSE(prepare());
  EXPECT_EQ(svc->requestCount(), requests) << "inside the window nothing is fetched";
  loop.advance(1s);
  EXPECT_EQ(clock->Now(), WallTime{}) << "the window closed";
}

TEST_F(ClockTest, ARecordedInvalidProofKeepsTheWindowShut) {
  svc->scriptAll(kRoutes, {Kind::WrongSignature});
  Err invalid = prepare();
  ASSERT_TRUE(is(invalid, errInvalidProof)) << invalid.message();
  EXPECT_EQ(clock->Now(), device()) << "never synced: still the device clock";

  // A round that runs out of its 6 s is temporary and not recorded: the invalid proof still
  // stands, and no window opens.
  loop.advance(31s);
  svc->scriptAll(kRoutes, {Kind::Hang});
  Err afterTimeout = prepare();
  EXPECT_TRUE(is(afterTimeout, errInvalidProof)) << afterTimeout.message();
  EXPECT_EQ(diag("trustedTimeValidationSource"), "unavailable");

  // A recorded temporary failure replaces it and opens the window.
  svc->scriptAll(kRoutes, {Kind::NetworkError});
  EXPECT_FALSE(prepare());
  EXPECT_EQ(diag("trustedTimeValidationSource"), "device_local");
}

TEST_F(ClockTest, PrepareIsForTheBuiltInOriginOnly) {
  struct Case {
    const char* origin;
    bool syncs;
  };
  constexpr Case kCases[] = {{"https://api.example.net", true},
                             {"https://api.example.net/", true},
                             {"https://api.example.net//", true},
                             {"https://other.example.net", false},
                             {"https://api.example.net:8443", false}};
  for (const auto& c : kCases) {
    loop.clock.setWall(device() + 20s);  // stale again
    const std::size_t before = svc->requestCount();
    std::string origin = c.origin;
    EXPECT_FALSE(run([this, origin] { return clock->Prepare(bg, origin); })) << c.origin;
    EXPECT_EQ(svc->requestCount() > before, c.syncs) << c.origin;
  }
}

TEST_F(ClockTest, DiagnosticsBeforeAnything) {
  auto d = clock->Diagnostics();
  EXPECT_EQ(d["trustedTimeFresh"], "false");
  EXPECT_EQ(d["trustedTimeValidationSource"], "unavailable");
  EXPECT_EQ(d.count("trustedTimeStartupState"), 0u);
  for (int i = 0; i < 4; ++i) {
    const std::string k = "trustedTimeRoute" + std::to_string(i);
    EXPECT_EQ(d[k + "HTTP"], "0");
    EXPECT_EQ(d[k + "Ms"], "0");
    EXPECT_EQ(d[k + "Attempts"], "0");
    EXPECT_EQ(d[k + "Error"], "not_attempted");
    EXPECT_EQ(d[k + "FirstHTTP"], "0");
    EXPECT_EQ(d[k + "FirstError"], "");
  }
  EXPECT_EQ(d.size(), 2u + 4 * 6);
}

class StartupTest : public ClockTest {
 protected:
  // Runs PrepareStartup, noting every distinct (state, attempt) it writes.
  Err startup(const Context& ctx, std::function<void(Duration)> at = {}) {
    auto out = std::make_shared<std::optional<Err>>();
    loop.start([this, out, &ctx]() -> asio::awaitable<void> { *out = co_await clock->PrepareStartup(ctx); });
    Duration t{0};
    for (;;) {
      std::string s = diag("trustedTimeStartupState") + "/" + diag("trustedTimeStartupAttempt");
      if (states.empty() || states.back() != s) states.push_back(s);
      if (*out || t > 20s) break;
      if (at) at(t);
      loop.advance(1ms);
      t += 1ms;
    }
    return out->value_or(Err::make("did not finish"));
  }
  std::vector<std::string> states;
};

TEST_F(StartupTest, TwoRefusedAttemptsFallBackToTheDeviceClock) {
  svc->scriptAll(kRoutes, {Kind::NetworkError});
  EXPECT_FALSE(startup(bg));
  EXPECT_EQ(states, (std::vector<std::string>{"synchronizing/1", "retry_wait/1", "synchronizing/2", "device_local/2"}));
  EXPECT_EQ(diag("trustedTimeStartupMs"), "1550") << "650 + 250 + 650 ms";
  EXPECT_EQ(clock->Now(), device());
  for (int i = 0; i < 4; ++i) {
    const std::string k = "trustedTimeRoute" + std::to_string(i);
    EXPECT_EQ(diag(k + "Attempts"), "2") << "the second attempt kept the first's records";
    EXPECT_EQ(diag(k + "Error"), "network_or_tls_error");
    EXPECT_EQ(diag(k + "FirstError"), "network_or_tls_error");
    EXPECT_EQ(diag(k + "HTTP"), "0");
  }
  loop.advance(30s);
  EXPECT_EQ(diag("trustedTimeValidationSource"), "unavailable");
}

TEST_F(StartupTest, ARejectionEndsAtTheFirstAttempt) {
  svc->scriptAll(kRoutes, {Kind::Body, 0ms, 403, 0, {}, "{}"});
  Err e = startup(bg);
  EXPECT_TRUE(is(e, errHttpRejected)) << e.message();
  EXPECT_EQ(states.back(), "unavailable/1");
  EXPECT_EQ(svc->requestCount(), 4u);
  EXPECT_EQ(diag("trustedTimeRoute2HTTP"), "403");
  EXPECT_EQ(diag("trustedTimeRoute2Attempts"), "1");
}

TEST_F(StartupTest, InvalidProofAndFreshClock) {
  svc->scriptAll(kRoutes, {Kind::WrongNonce});
  Err e = startup(bg);
  EXPECT_TRUE(is(e, errInvalidProof)) << e.message();
  EXPECT_EQ(states.back(), "invalid_proof/1");
  EXPECT_EQ(diag("trustedTimeRoute0Error"), "invalid_proof");

  svc->clearScripts();
  ASSERT_FALSE(sync(true));
  const std::size_t before = svc->requestCount();
  states.clear();
  EXPECT_FALSE(startup(bg));
  EXPECT_EQ(states.back(), "verified/1");
  EXPECT_EQ(svc->requestCount(), before) << "already fresh: nothing fetched";
}

TEST_F(StartupTest, CancelledDuringTheRetryWait) {
  svc->scriptAll(kRoutes, {Kind::NetworkError});
  auto [ctx, cancel] = withCancel(Context());
  bool cancelled = false;
  Err e = startup(ctx, [&, cancel = cancel](Duration) {
    if (!cancelled && diag("trustedTimeStartupState") == "retry_wait") {
      loop.advance(100ms);
      cancel();
      cancelled = true;
    }
  });
  EXPECT_TRUE(is(e, errCanceled)) << e.message();
  EXPECT_EQ(states.back(), "cancelled/1");
}

TEST(SanitizeDiagnostics, KeepsOnlyKnownKeysAndBoundedValues) {
  struct Case {
    const char* key;
    const char* value;
    bool kept;
  };
  constexpr Case kCases[] = {
      {"trustedTimeFresh", "true", true},
      {"trustedTimeFresh", "yes", false},
      {"trustedTimeValidationSource", "device_local", true},
      {"trustedTimeValidationSource", "trusted", false},
      {"trustedTimeStartupState", "cached", true},
      {"trustedTimeStartupState", "retry_wait", true},
      {"trustedTimeStartupState", "done", false},
      {"trustedTimeStartupAttempt", "2", true},
      {"trustedTimeStartupAttempt", "3", false},
      {"trustedTimeStartupMs", "25000", true},
      {"trustedTimeStartupMs", "25001", false},
      {"trustedTimeStartupMs", "-1", false},
      {"trustedTimeStartupMs", "+12", true},
      {"trustedTimeStartupMs", "1.5", false},
      {"trustedTimeStartupMs", "99999999999999999999", false},
      {"trustedTimeRoute2Ms", "6000", true},
      {"trustedTimeRoute2Ms", "6001", false},
      {"trustedTimeRoute0HTTP", "599", true},
      {"trustedTimeRoute0HTTP", "600", false},
      {"trustedTimeRoute3FirstHTTP", "0", true},
      {"trustedTimeRoute1Attempts", "100", true},
      {"trustedTimeRoute1Attempts", "101", false},
      {"trustedTimeRoute1Error", "timeout", true},
      {"trustedTimeRoute1FirstError", "not_attempted", true},
      {"trustedTimeRoute1Error", "", false},
      {"trustedTimeRoute1Error", "dns_failed", false},
      {"trustedTimeRoute4Error", "timeout", false},
      {"trustedTimeRoute10HTTP", "200", false},
      {"trustedTimeRoute1Other", "1", false},
      {"recentFailures", "x", false},
  };
  for (const auto& c : kCases) {
    auto out = SanitizeDiagnostics({{c.key, c.value}});
    EXPECT_EQ(out.has_value(), c.kept) << c.key << "=" << c.value;
  }
  TextMap mixed{{"trustedTimeFresh", "false"}, {"trustedTimeRoute4Ms", "1"}, {"other", "1"}};
  EXPECT_EQ(SanitizeDiagnostics(mixed), (TextMap{{"trustedTimeFresh", "false"}}));
  EXPECT_FALSE(SanitizeDiagnostics({{"trustedTimeStartupState", std::string(65, 'a')}}));
  EXPECT_FALSE(SanitizeDiagnostics({}));
}

}  // namespace
}  // namespace kv::trustedtime
