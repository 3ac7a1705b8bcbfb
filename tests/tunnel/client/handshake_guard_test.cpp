/*
 * Drives the handshake's time budgets and the watch on slow cleanup steps with a clock moved by
 * hand, so that limits are met to the millisecond without real waiting. The guard shares a context
 * with its session: entering a phase sets a budget, running out of it ends the context with a
 * deadline cause, and completing or stopping disarms it. The watch is given a step and an
 * observer, and tells the observer when the step outlasts the limit. Its tests also count the
 * clock's pending timers, since a watch must leave none behind once its step is over or its task
 * is destroyed.
 */
#include "host/tunnel/client/handshake_guard.h"

#include <gtest/gtest.h>

#include "tests/support/test_loop.h"

namespace kv::tunnel {
namespace {

using namespace std::chrono_literals;

// The guard is built from the context, the cancel function and the clock, so it must stay the last
// member: members are built in declared order and destroyed in reverse.
struct Session {
  ManualClock clock;
  WithCancel wc = withCancel(Context());
  handshakeGuard guard{wc.ctx, wc.cancel, clock};
};

TEST(HandshakeGuard, ANewPhaseReplacesTheOldBudget) {
  Session s;
  ASSERT_FALSE(s.guard.enter(6s));
  s.clock.advance(5s);
  ASSERT_FALSE(s.guard.enter(10s));
  // This reaches 6s, where the first budget would have ended. The second one was entered at 5s and
  // lasts 10s, so it ends at 15s: the next step stops at 14.999s and the last millisecond ends the
  // context.
  s.clock.advance(1s);
  EXPECT_FALSE(s.wc.ctx.done()) << "the first budget no longer counts";
  s.clock.advance(8999ms);
  EXPECT_FALSE(s.wc.ctx.done());
  s.clock.advance(1ms);
  EXPECT_TRUE(s.wc.ctx.done());
  EXPECT_TRUE(is(s.wc.ctx.cause(), errDeadlineExceeded));
  // After the budget ran out, later calls answer with the same deadline cause, and stop() returns
  // true. It returns false in the tests where no budget expired, a cancelled session included.
  EXPECT_TRUE(is(s.guard.enter(1s), errDeadlineExceeded));
  EXPECT_TRUE(is(s.guard.complete([] { return Err(); }), errDeadlineExceeded));
  EXPECT_TRUE(s.guard.stop());
}

TEST(HandshakeGuard, BudgetZeroRunsWithoutLimit) {
  Session s;
  ASSERT_FALSE(s.guard.enter(1s));
  // Zero replaces the running 1s budget with none, rather than expiring at once or leaving the old
  // one in force.
  ASSERT_FALSE(s.guard.enter(0s));
  s.clock.advance(1h);
  EXPECT_FALSE(s.wc.ctx.done());
  EXPECT_FALSE(s.guard.stop());
}

TEST(HandshakeGuard, CompleteRunsTheActionAndDisarms) {
  Session s;
  ASSERT_FALSE(s.guard.enter(2s));
  bool ran = false;
  // The action's own error comes back unchanged, and a failed action disarms the 2s budget just as
  // well: 10s later the context is still live.
  EXPECT_EQ(s.guard.complete([&] {
    ran = true;
    return Err::make("commit failed");
  }).message(), "commit failed");
  EXPECT_TRUE(ran);
  s.clock.advance(10s);
  EXPECT_FALSE(s.wc.ctx.done());
  EXPECT_FALSE(s.guard.stop());
}

TEST(HandshakeGuard, EndedSessionRefuses) {
  Session s;
  s.wc.cancel();
  EXPECT_TRUE(is(s.guard.enter(1s), errCanceled));
  bool ran = false;
  // The comma expression sets `ran` and then returns an empty error, so the flag would betray an
  // action that was called although its result was dropped.
  EXPECT_TRUE(is(s.guard.complete([&] { return ran = true, Err(); }), errCanceled));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(s.guard.stop());
}

TEST(HandshakeGuard, StopDisarms) {
  Session s;
  ASSERT_FALSE(s.guard.enter(1s));
  EXPECT_FALSE(s.guard.stop());
  s.clock.advance(2s);
  EXPECT_FALSE(s.wc.ctx.done());
}

TEST(CleanupWatch, ReportsASlowStepOnceWhileItRuns) {
  struct Case {
    Duration takes;
    int reports;
  };
  // The first two rows sit 100ms either side of 5s, and the 30s row shows that a much longer step
  // is still reported only once.
  constexpr Case kCases[] = {{4900ms, 0}, {5100ms, 1}, {30s, 1}};
  for (const auto& c : kCases) {
    ManualClock clock;
    int reports = 0;
    bool stillRunning = false;
    bool running = false;
    // The step advances the clock itself, so the timer fires inside it. The observer copies
    // `running` at that moment, which tells a report made during the step from one made after it.
    observeClientCleanupAfter(
        clock, kCleanupWatchLimit, "transport_close",
        [&] {
          running = true;
          clock.advance(c.takes);
          running = false;
        },
        [&](std::string_view step) {
          EXPECT_EQ(step, "transport_close");
          ++reports;
          stillRunning = running;
        });
    EXPECT_EQ(reports, c.reports) << c.takes.count();
    if (c.reports) {
      EXPECT_TRUE(stillRunning);
    }
    // Zero for the 4.9s row too: a step that ends in time takes its timer back.
    EXPECT_EQ(clock.pendingTimers(), 0u);
  }
}

TEST(CleanupWatch, WithoutObserverTheCleanupJustRuns) {
  ManualClock clock;
  bool ran = false;
  observeClientCleanupAfter(clock, kCleanupWatchLimit, "device_join", [&] { ran = true; }, nullptr);
  EXPECT_TRUE(ran);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(CleanupWatch, TaskCleanup) {
  test::TestLoop loop;
  Event released;
  std::vector<std::string> reports;
  auto done = loop.start([&]() -> boost::asio::awaitable<void> {
    co_await observeClientCleanupAfterAsync(
        loop.clock, kCleanupWatchLimit, "transport_join",
        [&]() -> boost::asio::awaitable<void> { (void)co_await released.wait(Context()); },
        [&](std::string_view step) { reports.emplace_back(step); });
  });
  // 4s is still under the limit; the next 2s make it 6s and pass it while the step waits for
  // `released`.
  loop.advance(4s);
  EXPECT_TRUE(reports.empty());
  loop.advance(2s);
  EXPECT_EQ(reports, std::vector<std::string>{"transport_join"});
  EXPECT_FALSE(*done) << "the watch never interrupts the step";
  released.set();
  loop.settle();
  EXPECT_TRUE(*done);
  loop.advance(10s);
  EXPECT_EQ(reports.size(), 1u);
}

TEST(CleanupWatch, TaskDroppedInsideItsStepNeverReports) {
  // A task whose frame is destroyed while it waits inside the step (its executor shut down, say)
  // takes its watch with it.
  ManualClock clock;
  boost::asio::io_context io;
  int reports = 0;
  std::shared_ptr<kv::detail::Waker> parked;
  spawn(io.get_executor(),
        observeClientCleanupAfterAsync(
            clock, kCleanupWatchLimit, "rebuild_join",
            [&parked]() -> boost::asio::awaitable<void> {
              // The waker is moved out to the test, so the test decides when the waiting task goes
              // away. A filled `parked` also proves that the step was reached.
              co_await kv::detail::suspend([&parked](std::shared_ptr<kv::detail::Waker> w) { parked = std::move(w); });
            },
            [&reports](std::string_view) { ++reports; }));
  io.poll();
  ASSERT_TRUE(parked);
  ASSERT_EQ(clock.pendingTimers(), 1u);
  parked.reset();  // drops the only handle of the waiting task, which destroys its frames
  // An io_context that ran out of work stays stopped until restart(), and poll() would then run
  // nothing.
  io.restart();
  io.poll();
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(10s);
  EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace kv::tunnel
