/*
 * Checks how recorded heartbeat round trips become a timeout budget, and when an outstanding probe
 * counts as expired. Time comes from a clock the tests advance by hand, so limits are tested to
 * the millisecond without real waiting. A probe passes through offer, sent and ack; a helper runs
 * these in order to record samples, after which a test asks for the budget or the expiry at a
 * chosen moment. One table pairs round trips with budgets, another scripts calls against a fresh
 * health object per scenario. The last test covers how the timeout error is recognised once
 * wrapped.
 */
#include "host/tunnel/dataplane/heartbeat.h"

#include <gtest/gtest.h>

namespace kv::tunnel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Token 1 is all 1s except for 8 at index 15, so a run of equal bytes never matches it in full.
// Values repeat after 256 numbers because both expressions are cut to a byte.
heartbeatToken token(int n) {
  heartbeatToken t;
  t.fill(static_cast<std::uint8_t>(n));
  t[15] = static_cast<std::uint8_t>(n * 7 + 1);
  return t;
}

// One probe that the gateway echoes after `rtt`.
void roundTrip(clientPrimaryHealth& h, ManualClock& clock, milliseconds rtt) {
  // The counter is shared by every test in the process, so consecutive round trips use different
  // tokens.
  static int n = 0;
  const heartbeatToken t = token(++n);
  h.offer(t);
  h.sent(clock.now(), t);
  clock.advance(rtt);
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(h.ack(t, clock.now()));
}

TEST(PrimaryHealth, BudgetFromRecentRoundTrips) {
  struct Case {
    const char* why;
    std::vector<int> earlier;  // round trips (ms), then 20 s pass
    std::vector<int> recent;   // round trips (ms)
    milliseconds wait;         // passes before the budget is asked
    milliseconds budget;
  };
  // The uncapped budgets fit 4 x (largest round trip + largest difference between neighbours) +
  // 250 ms. For 100, 120, 110 that is 4 x (120 + 20) + 250 = 810, below the 1.5 s floor. Fewer
  // than three usable samples give 4 s, which is also the ceiling.
  const Case kCases[] = {
      {"no samples", {}, {}, milliseconds(0), seconds(4)},
      {"two samples", {}, {100, 120}, milliseconds(0), seconds(4)},
      {"810 ms is raised to 1.5 s", {}, {100, 120, 110}, milliseconds(0), milliseconds(1500)},
      {"5,050 ms is capped at 4 s", {}, {600, 900, 700}, milliseconds(0), seconds(4)},
      {"4 x (300 + 100) + 250", {}, {200, 300, 250}, milliseconds(0), milliseconds(1850)},
      {"jitter is between neighbours, not extremes", {}, {300, 200, 310, 305}, milliseconds(0), milliseconds(1930)},
      {"only the last eight count", {}, {900, 900, 900, 350, 350, 350, 350, 350, 350, 350, 350}, milliseconds(0),
       milliseconds(1650)},
      {"samples older than 30 s are skipped", {900, 900}, {300, 310, 320}, seconds(11), milliseconds(1570)},
      // The first sample is 20 s + 610 ms + the wait old.
      {"a sample exactly 30 s old still counts", {320}, {300, 310}, milliseconds(9390), milliseconds(1610)},
      {"one a millisecond older does not", {320}, {300, 310}, milliseconds(9391), seconds(4)},
      {"too few recent ones give 4 s again", {100, 100, 100}, {100, 100}, seconds(11), seconds(4)},
      {"all samples aged out", {}, {100, 100, 100}, seconds(31), seconds(4)},
  };
  for (const auto& c : kCases) {
    ManualClock clock;
    clientPrimaryHealth h;
    for (int rtt : c.earlier) roundTrip(h, clock, milliseconds(rtt));
    // The gap ages the earlier samples; with 11 s more they pass the 30 s limit while the recent
    // ones stay within it.
    if (!c.earlier.empty()) clock.advance(seconds(20));
    for (int rtt : c.recent) roundTrip(h, clock, milliseconds(rtt));
    clock.advance(c.wait);
    EXPECT_EQ(h.budget(clock.now()), Duration(c.budget)) << c.why;
  }
}

TEST(PrimaryHealth, SamplesObservedAfterNowAreSkipped) {
  ManualClock clock;
  clientPrimaryHealth h;
  const MonoTime start = clock.now();
  for (int i = 0; i < 3; ++i) roundTrip(h, clock, milliseconds(100));
  EXPECT_EQ(h.budget(clock.now()), milliseconds(1500));
  // The samples were taken 100, 200 and 300 ms after the start, so at 250 ms only two count, one
  // short of the three needed.
  EXPECT_EQ(h.budget(start + milliseconds(250)), seconds(4)) << "the third lies in the future";
  // Asking for a budget filters the samples without removing them.
  EXPECT_EQ(h.samples(), 3u);
}

enum class Op { Offer, Sent, Ack, Miss, Advance, Progress, Expired, Blocked, Pending };
struct Act {
  Op op;
  // For Miss this is the length in bytes of the echo.
  int arg = 0;  // token number, or milliseconds for Advance
  // Compared only for Ack, Miss, Expired, Blocked and Pending; the other operations return nothing
  // that is checked.
  bool want = false;
};

struct Scenario {
  const char* why;
  std::vector<int> rtts;  // recorded first
  std::vector<Act> acts;
};

TEST(PrimaryHealth, ProbeLifecycle) {
  // Acts in a scenario build on each other, and the expiry check can itself change state: after
  // progress it answers false and also drops the probe, so a later echo is refused. With the
  // device side blocked it answers false but keeps the probe, which then expires at the same clock
  // reading. A new offer discards the previous write time, so no expiry is possible until its own
  // token is sent.
  const Scenario kScenarios[] = {
      {"expires at its budget, not before",
       {},
       {{Op::Offer, 1}, {Op::Sent, 1}, {Op::Advance, 3999}, {Op::Expired, 0, false}, {Op::Advance, 1},
        {Op::Expired, 0, true}}},
      {"fast round trips shorten the wait to 1.5 s",
       {100, 100, 100},
       {{Op::Offer, 1}, {Op::Sent, 1}, {Op::Advance, 1499}, {Op::Expired, 0, false}, {Op::Advance, 1},
        {Op::Expired, 0, true}}},
      {"an echo in time ends the probe",
       {},
       {{Op::Offer, 1}, {Op::Sent, 1}, {Op::Advance, 500}, {Op::Ack, 1, true}, {Op::Pending, 0, false},
        {Op::Advance, 10000}, {Op::Expired, 0, false}}},
      {"data on the primary prevents expiry and clears the probe at the check",
       {},
       {{Op::Offer, 1}, {Op::Sent, 1}, {Op::Progress}, {Op::Advance, 5000}, {Op::Pending, 0, true},
        {Op::Expired, 0, false}, {Op::Pending, 0, false}, {Op::Ack, 1, false}}},
      {"data before the offer proves nothing",
       {},
       {{Op::Progress}, {Op::Offer, 1}, {Op::Sent, 1}, {Op::Advance, 4000}, {Op::Expired, 0, true}}},
      {"a backed-up device side holds off expiry",
       {},
       {{Op::Offer, 1}, {Op::Sent, 1}, {Op::Advance, 5000}, {Op::Blocked, 0, false}, {Op::Expired, 0, true}}},
      {"no write time, no expiry",
       {},
       {{Op::Offer, 1}, {Op::Advance, 60000}, {Op::Expired, 0, false}, {Op::Sent, 1}, {Op::Advance, 3999},
        {Op::Expired, 0, false}, {Op::Advance, 1}, {Op::Expired, 0, true}}},
      {"a second offer replaces the token",
       {},
       {{Op::Offer, 1}, {Op::Sent, 1}, {Op::Offer, 2}, {Op::Advance, 5000}, {Op::Expired, 0, false},
        {Op::Ack, 1, false}, {Op::Ack, 2, true}}},
      {"the write time of another token is ignored",
       {},
       {{Op::Offer, 1}, {Op::Sent, 2}, {Op::Advance, 10000}, {Op::Expired, 0, false}}},
      {"an echo before the write time ends the probe without a sample",
       {},
       {{Op::Offer, 1}, {Op::Ack, 1, true}, {Op::Sent, 1}, {Op::Advance, 10000}, {Op::Expired, 0, false}}},
      {"echoes of the wrong length, or with none pending, are ignored",
       {},
       {{Op::Ack, 1, false}, {Op::Offer, 1}, {Op::Miss, 15, false}, {Op::Miss, 17, false}, {Op::Miss, 0, false},
        {Op::Pending, 0, true}}},
  };
  for (const auto& s : kScenarios) {
    ManualClock clock;
    clientPrimaryHealth h;
    for (int rtt : s.rtts) roundTrip(h, clock, milliseconds(rtt));
    for (std::size_t i = 0; i < s.acts.size(); ++i) {
      const Act& a = s.acts[i];
      switch (a.op) {
        case Op::Offer: h.offer(token(a.arg)); break;
        case Op::Sent: h.sent(clock.now(), token(a.arg)); break;
        case Op::Ack: EXPECT_EQ(h.ack(token(a.arg), clock.now()), a.want) << s.why << " act " << i; break;
        case Op::Miss: {
          // All bytes are 1, so the 15-byte echo equals the start of the pending token 1 and only
          // its length gives it away. The empty echo likewise contains no differing byte.
          std::vector<std::uint8_t> bytes(static_cast<std::size_t>(a.arg), 1);
          EXPECT_EQ(h.ack(bytes, clock.now()), a.want) << s.why << " act " << i;
          break;
        }
        case Op::Advance: clock.advance(milliseconds(a.arg)); break;
        case Op::Progress: h.addProgress(); break;
        case Op::Expired: EXPECT_EQ(h.expired(clock.now(), false), a.want) << s.why << " act " << i; break;
        // The second argument is what separates this from Expired: it reports the device side as
        // backed up.
        case Op::Blocked: EXPECT_EQ(h.expired(clock.now(), true), a.want) << s.why << " act " << i; break;
        case Op::Pending: EXPECT_EQ(h.pending(), a.want) << s.why << " act " << i; break;
      }
    }
  }
}

// An echo with zero elapsed time still ends its probe but adds no sample.
TEST(PrimaryHealth, EchoRecordsItsRoundTrip) {
  ManualClock clock;
  clientPrimaryHealth h;
  h.offer(token(1));
  h.sent(clock.now(), token(1));
  EXPECT_TRUE(h.ack(token(1), clock.now())) << "an echo at the write time itself";
  EXPECT_EQ(h.samples(), 0u) << "has no round trip";
  roundTrip(h, clock, milliseconds(40));
  roundTrip(h, clock, milliseconds(40));
  EXPECT_EQ(h.samples(), 2u);
  roundTrip(h, clock, milliseconds(40));
  // This third sample makes the budget computable: 4 x (40 + 0) + 250 = 410 ms, raised to 1.5 s.
  // With two it would still be 4 s.
  EXPECT_EQ(h.budget(clock.now()), milliseconds(1500));
}

TEST(PrimaryHealth, TimeoutError) {
  const Err err = newClientHeartbeatTimeoutError();
  EXPECT_EQ(err.message(), "primary heartbeat timeout");
  const Err wrapped = err.wrap("session");
  // Callers can add context to the error and still match it, or recover its concrete type, through
  // the wrapping.
  EXPECT_TRUE(is(wrapped, errPrimaryHeartbeatTimeout));
  const auto* d = as<clientHeartbeatTimeoutError>(wrapped);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->timeout());
  EXPECT_TRUE(d->temporary());
  EXPECT_FALSE(is(Err::make("primary heartbeat timeout"), errPrimaryHeartbeatTimeout)) << "identity, not text";
}

}  // namespace
}  // namespace kv::tunnel
