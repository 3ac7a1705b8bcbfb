// Setup recovery's schedule on the UI clock: the back-off within the window, the end of the
// window and of the retries, the network-change delay and each attempt's time budget.

#include "connection/setup_recovery.h"

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

class SetupRecoveryTest : public ::testing::Test {
 protected:
  // Fails now and runs the retry as soon as it is due; the time it ran, or -1 when none was due.
  qint64 failAndRetry() {
    recovery.failed();
    const std::optional<qint64> delay = recovery.delayMs();
    if (!delay) return -1;
    clock.advance(*delay - 1);
    EXPECT_FALSE(recovery.take()) << "claimed early at " << clock.nowMs();
    clock.advance(1);
    return recovery.take() ? clock.nowMs() : -1;
  }

  ManualUiClock clock;
  SetupRecovery recovery{clock};
};

TEST_F(SetupRecoveryTest, RetriesAfterFiveFifteenAndThirtySecondsThenStops) {
  clock.advance(1'000);
  recovery.begin();
  EXPECT_FALSE(recovery.delayMs()) << "nothing is due before a failure";
  EXPECT_FALSE(recovery.take());
  EXPECT_EQ(failAndRetry(), 6'000);
  EXPECT_EQ(failAndRetry(), 21'000);
  EXPECT_EQ(failAndRetry(), 51'000);
  EXPECT_EQ(recovery.retries(), 3);
  recovery.failed();
  EXPECT_FALSE(recovery.delayMs()) << "a fourth failure ends recovery";

  // The button opens a new window with three retries of its own.
  recovery.begin();
  EXPECT_EQ(failAndRetry(), 56'000);
}

TEST_F(SetupRecoveryTest, NoRetryIsDueOnceTheWindowHasPassed) {
  recovery.begin();
  clock.advance(160'000);
  recovery.failed();  // due at 165 s
  EXPECT_EQ(recovery.delayMs(), 5'000);
  clock.advance(15'000);
  EXPECT_TRUE(recovery.take());
  recovery.failed();  // due at 190 s: past the window
  EXPECT_FALSE(recovery.delayMs());
  EXPECT_FALSE(recovery.take());

  // A retry due inside the window is lost once the window has passed unused.
  recovery.begin();
  clock.advance(176'000);
  recovery.failed();  // due at 181 s after the window opened
  EXPECT_FALSE(recovery.delayMs());
  recovery.begin();
  recovery.failed();
  clock.advance(180'000);
  EXPECT_FALSE(recovery.take()) << "due at 5 s, but asked only at 180 s";
}

TEST_F(SetupRecoveryTest, ANetworkChangeBringsAPendingRetryForward) {
  recovery.begin();
  recovery.failed();
  clock.advance(5'000);
  ASSERT_TRUE(recovery.take());
  recovery.failed();  // 15 s away
  clock.advance(1'000);
  recovery.recoveredNetwork();
  EXPECT_EQ(recovery.delayMs(), 600);
  // A retry already closer stays where it is.
  clock.advance(300);
  recovery.recoveredNetwork();
  EXPECT_EQ(recovery.delayMs(), 300);
  // Nothing pending: nothing to bring forward.
  clock.advance(300);
  ASSERT_TRUE(recovery.take());
  recovery.recoveredNetwork();
  EXPECT_FALSE(recovery.delayMs());
}

TEST_F(SetupRecoveryTest, EachAttemptGetsWhatIsLeftOfTheWindowUpToFortyFiveSeconds) {
  EXPECT_EQ(recovery.attemptBudgetMs(), 45'000) << "before any window";
  recovery.begin();
  EXPECT_EQ(recovery.attemptBudgetMs(), 45'000);
  clock.advance(135'000);
  EXPECT_EQ(recovery.attemptBudgetMs(), 45'000);
  clock.advance(35'000);
  EXPECT_EQ(recovery.attemptBudgetMs(), 10'000);
  clock.advance(20'000);
  EXPECT_EQ(recovery.attemptBudgetMs(), 1) << "at least a millisecond";
}

}  // namespace
}  // namespace kv::ui
