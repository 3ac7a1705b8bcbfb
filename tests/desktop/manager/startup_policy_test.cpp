#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "host/base/failure.h"
#include "host/desktop/manager/startup_retry.h"
#include "host/desktop/manager/startup_wait.h"
#include "host/net/errors.h"
#include "host/transport/stream.h"

namespace kv::desktop {
namespace {

using namespace std::chrono_literals;

TEST(StartupWait, StageRanksRiseAlongTheConnectionAndOtherStagesCountForNothing) {
  struct Case {
    const char* stage;
    int rank;
  };
  constexpr Case kCases[] = {
      {"trusted_time_ready", 1}, {"device_configuration", 2}, {"bootstrap_dns", 3}, {"inner_tls", 4},
      {"gateway_welcome", 5},    {"parallel_attach", 6},      {"wss_commit", 7},    {"network_commit", 8},
      {"forwarding", 9},         {"access", 0},               {"trusted_time", 0},  {"outer_wss", 0},
      {"preparing", 0},          {"", 0},                     {"Forwarding", 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(stageRank(c.stage), c.rank) << c.stage;
}

TEST(StartupWait, BudgetsOfZeroOrLessTakeTheirDefaults) {
  const MonoTime t0{};
  startupWait w = makeStartupWait(t0, {0s, -1s, 0s});
  EXPECT_EQ(w.total, 25s);
  EXPECT_EQ(w.idle, 15s);
  EXPECT_EQ(w.offlineBudget, 8s);
  EXPECT_EQ(w.progress, t0);
  EXPECT_EQ(w.rank, 0);
  EXPECT_FALSE(w.offline);

  w = makeStartupWait(t0, {40s, 5s, 2s});
  EXPECT_EQ(w.total, 40s);
  EXPECT_EQ(w.idle, 5s);
  EXPECT_EQ(w.offlineBudget, 2s);
}

TEST(StartupWait, RemainingIsTheSmallestBudgetLeftAndMayGoNegative) {
  const MonoTime t0{};
  struct Case {
    Duration progressAt;
    bool offline;
    Duration at;
    Duration remaining;
    std::string_view reason;
    const char* why;
  };
  const Case kCases[] = {
      {0s, false, 0s, 15s, "no_progress", "idle budget first"},
      {0s, false, 15s, 0s, "no_progress", "idle budget spent exactly"},
      {12s, false, 20s, 5s, "no_progress", "total left is the smaller"},
      {12s, false, 25s, 0s, "total_deadline", "total spent exactly"},
      {20s, false, 30s, -5s, "total_deadline", "past the total"},
      {0s, true, 3s, 5s, "no_progress", "offline budget is the smallest"},
      {0s, true, 8s, 0s, "network_unavailable", "offline budget spent"},
      {0s, true, 9s, -1s, "network_unavailable", "offline budget overspent"},
      {0s, true, 26s, -18s, "total_deadline", "the total wins over offline"},
  };
  for (const auto& c : kCases) {
    startupWait w = makeStartupWait(t0, {});
    w.progress = t0 + c.progressAt;
    w.offline = c.offline;
    EXPECT_EQ(w.remaining(t0 + c.at), c.remaining) << c.why;
    EXPECT_EQ(w.reason(t0 + c.at), c.reason) << c.why;
  }
}

TEST(StartupWait, OnlyAHigherRankIsProgressAndItForgetsTheOfflineMark) {
  const MonoTime t0{};
  startupWait w = makeStartupWait(t0, {});
  EXPECT_TRUE(w.reportRank("bootstrap_dns", t0 + 4s));
  w.offline = true;
  EXPECT_FALSE(w.reportRank("outer_wss", t0 + 6s)) << "rank 0 after rank 3";
  EXPECT_FALSE(w.reportRank("bootstrap_dns", t0 + 7s)) << "the same rank again";
  EXPECT_FALSE(w.reportRank("device_configuration", t0 + 8s)) << "a lower rank";
  EXPECT_EQ(w.rank, 3);
  EXPECT_EQ(w.progress, t0 + 4s);
  EXPECT_TRUE(w.offline);
  EXPECT_TRUE(w.reportRank("inner_tls", t0 + 9s));
  EXPECT_EQ(w.rank, 4);
  EXPECT_EQ(w.progress, t0 + 9s);
  EXPECT_FALSE(w.offline);
}

// The timer against a manual clock: a script of reports, and when and why the start-up ends.
struct Step {
  Duration at;          // since the start
  const char* stage;    // nullptr: an offline error
};

struct Outcome {
  std::optional<Duration> firedAt;
  std::string reason;
  int fired = 0;
};

Outcome runScript(const std::vector<Step>& steps, StartupBudgets budgets = {}) {
  ManualClock clock;
  const MonoTime t0 = clock.now();
  Outcome out;
  StartupTimer timer(clock, budgets, [&](std::string reason) {
    ++out.fired;
    out.firedAt = clock.now() - t0;
    out.reason = std::move(reason);
  });
  for (const auto& s : steps) {
    clock.advance(t0 + s.at - clock.now());
    if (s.stage) {
      timer.report(s.stage);
    } else {
      timer.reportOffline();
    }
  }
  clock.advance(60s);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  return out;
}

TEST(StartupTimer, EndsTheStartUpWhenTheFirstBudgetRunsOut) {
  struct Case {
    const char* why;
    std::vector<Step> steps;
    Duration firedAt;
    const char* reason;
    StartupBudgets budgets{};
  };
  const Case kCases[] = {
      {"no progress at all", {}, 15s, "no_progress"},
      {"a rank rise every 10 s",
       {{10s, "trusted_time_ready"}, {20s, "device_configuration"}},
       25s,
       "total_deadline"},
      {"offline at 3 s, no further progress", {{3s, nullptr}}, 8s, "network_unavailable"},
      {"offline at 9 s: the offline budget is spent, 1 ns to go", {{9s, nullptr}}, 9s + 1ns, "network_unavailable"},
      {"offline, then a higher stage: the offline limit no longer applies",
       {{3s, nullptr}, {5s, "bootstrap_dns"}},
       20s,
       "no_progress"},
      {"offline, then a stage of lower rank: still offline",
       {{2s, "bootstrap_dns"}, {3s, nullptr}, {5s, "outer_wss"}},
       8s,
       "network_unavailable"},
      {"lower and equal ranks do not restart the idle budget",
       {{5s, "bootstrap_dns"}, {12s, "outer_wss"}, {14s, "bootstrap_dns"}},
       20s,
       "no_progress"},
      {"configured budgets", {{3s, "inner_tls"}}, 7s, "no_progress", {10s, 4s, 2s}},
      {"configured total", {{3s, "inner_tls"}, {6s, "forwarding"}}, 9s, "total_deadline", {9s, 4s, 2s}},
  };
  for (const auto& c : kCases) {
    Outcome out = runScript(c.steps, c.budgets);
    EXPECT_EQ(out.fired, 1) << c.why;
    ASSERT_TRUE(out.firedAt) << c.why;
    EXPECT_EQ(*out.firedAt, c.firedAt) << c.why;
    EXPECT_EQ(out.reason, c.reason) << c.why;
  }
}

TEST(StartupTimer, StopEndsEveryBudgetAndLaterReportsChangeNothing) {
  ManualClock clock;
  int fired = 0;
  StartupTimer timer(clock, {}, [&](std::string) { ++fired; });
  clock.advance(5s);
  timer.stop();
  EXPECT_TRUE(timer.stopped());
  EXPECT_EQ(clock.pendingTimers(), 0u);
  timer.reportOffline();
  EXPECT_EQ(timer.report("forwarding"), std::nullopt);
  clock.advance(60s);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(timer.wait().rank, 0) << "reports after the stop are not counted";
}

TEST(StartupTimer, ATimerDestroyedEarlyNeverFires) {
  ManualClock clock;
  int fired = 0;
  { StartupTimer timer(clock, {}, [&](std::string) { ++fired; }); }
  clock.advance(60s);
  EXPECT_EQ(fired, 0);
}

// A clock whose timers are late: they fire only when the test says so. A report that finds the
// budget spent must end the start-up itself, not wait for the timer.
class LateClock final : public Clock {
 public:
  MonoTime now() const override { return now_; }
  WallTime wallNow() const override { return WallTime{}; }
  Duration continuousNow() const override { return now_.time_since_epoch(); }
  TimerId schedule(MonoTime, std::function<void()> fn) override {
    fns_.emplace_back(++id_, std::move(fn));
    return id_;
  }
  bool cancel(TimerId id) override { return std::erase_if(fns_, [id](const auto& f) { return f.first == id; }) > 0; }
  MonoTime now_{};
  TimerId id_ = 0;
  std::vector<std::pair<TimerId, std::function<void()>>> fns_;
};

TEST(StartupTimer, AReportPastTheBudgetEndsTheStartUpWithoutTheTimer) {
  LateClock clock;
  int fired = 0;
  StartupTimer timer(clock, {}, [&](std::string) { ++fired; });
  clock.now_ += 10s;
  EXPECT_EQ(timer.report("bootstrap_dns"), std::nullopt) << "within budget, and progress";
  clock.now_ += 16s;
  EXPECT_EQ(timer.report("inner_tls"), std::optional<std::string>("total_deadline"));
  EXPECT_TRUE(timer.stopped());
  EXPECT_TRUE(clock.fns_.empty()) << "the pending timer is cancelled";
  EXPECT_EQ(timer.report("forwarding"), std::nullopt) << "the timeout is reported once";
  EXPECT_EQ(fired, 0) << "the reporting caller runs the timeout itself";
}

TEST(StartupTimer, AStageReportedAfterTheIdleBudgetRanOutIsNoLongerProgress) {
  LateClock clock;
  StartupTimer timer(clock, {}, [](std::string) {});
  clock.now_ += 16s;
  EXPECT_EQ(timer.report("bootstrap_dns"), std::optional<std::string>("no_progress"))
      << "the budget was spent before the stage came";
  EXPECT_EQ(timer.wait().rank, 0);
}

// Errors the tunnel may end a start-up attempt with, and what the manager makes of them.
std::error_code wsa(int n) { return {n, std::system_category()}; }
std::error_code posix(std::errc c) { return std::make_error_code(c); }
Err netOp(std::error_code ec) { return net::makeNetOpError("dial", "192.0.2.1:443", ec); }

TEST(StartupRetry, RetryAndOfflineVerdictsFollowTheErrorChain) {
  struct Case {
    const char* why;
    Err err;
    bool retryBeforeWss;  // allowReset on
    bool retryAfterWss;   // allowReset off
    bool offline;
  };
  Failure timedOutFailure;
  timedOutFailure.Code = "connection_failed";
  const Case kCases[] = {
      {"no error", Err(), false, false, false},
      {"cancelled", Err::make(errCanceled).wrap("session"), false, false, false},
      {"cancelled under a plain error", Err::make("tunnel stopped", Err::make(errCanceled)).wrap("run"), false, false,
       false},
      {"a failure that wraps a timeout", makeFailure(timedOutFailure, Err::make(errDeadlineExceeded)), false, false,
       false},
      {"a failure that wraps an unreachable network",
       makeFailure(timedOutFailure, netOp(posix(std::errc::network_unreachable))), false, false, true},
      {"certificate rejected",
       net::makeCertificateError(net::CertificateError::Reason::UnknownAuthority, "unknown authority")
           .wrap("tls: failed to verify certificate"),
       false, false, false},
      {"host name mismatch", net::makeCertificateError(net::CertificateError::Reason::HostnameMismatch, "name"),
       false, false, false},
      {"peer does not speak TLS", Err::make(net::errTlsRecordHeader).wrap("outer wss"), false, false, false},
      {"deadline", Err::make(errDeadlineExceeded).wrap("inner tls"), true, true, false},
      {"end of stream", Err::make(errEOF).wrap("read frame"), true, true, false},
      {"unexpected end of stream", Err::make(errUnexpectedEOF).wrap("welcome"), true, true, false},
      {"network timeout", net::makeTimeoutError("tls handshake", "192.0.2.1:443", "handshake timeout"), true, true,
       false},
      {"name lookup timeout", net::makeDnsError("gw.example", false, true, "i/o timeout"), true, true, false},
      {"frame deadline", Err::make(transport::errTimeout).wrap("write frame"), true, true, false},
      {"Windows reset", netOp(wsa(kWsaConnReset)), true, false, false},
      {"portable reset", netOp(posix(std::errc::connection_reset)), true, true, false},
      {"system reset number", Err::fromCode({ECONNRESET, std::system_category()}), true, true, false},
      {"refused", netOp(posix(std::errc::connection_refused)), true, true, false},
      {"aborted", netOp(posix(std::errc::connection_aborted)), true, true, false},
      {"network down", netOp(posix(std::errc::network_down)), true, true, true},
      {"network unreachable", netOp(posix(std::errc::network_unreachable)), true, true, true},
      {"host unreachable", netOp(posix(std::errc::host_unreachable)), true, true, true},
      {"timed out", Err::fromCode(posix(std::errc::timed_out)), true, true, false},
      {"Windows network down", netOp(wsa(kWsaNetDown)), false, false, true},
      {"Windows network unreachable", netOp(wsa(kWsaNetUnreach)), false, false, true},
      {"Windows host unreachable", netOp(wsa(kWsaHostUnreach)), false, false, true},
      {"Windows refused is no portable refusal", netOp(wsa(10061)), false, false, false},
      {"permission denied", netOp(posix(std::errc::permission_denied)), false, false, false},
      {"a plain error", Err::make("gateway said no"), false, false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(retryConnectionError(c.err, true), c.retryBeforeWss) << c.why;
    EXPECT_EQ(retryConnectionError(c.err, false), c.retryAfterWss) << c.why;
    EXPECT_EQ(explicitOffline(c.err), c.offline) << c.why;
  }
}

}  // namespace
}  // namespace kv::desktop
