/*
 * Checks when a reconnect balloon is due, and that the worker thread acts on that decision. The
 * first part feeds a table of timed states to InterruptionTracker, with no thread or clock
 * involved. The second part runs the real worker against a hand-driven clock and a tray that only
 * records. A stored state wakes the worker, which reads the time once per pass, decides and calls
 * the tray. Tests wait for that reading before they move on, and look at the tray only after
 * joining the worker.
 */
#include "reconnect_notice.h"

#include "host/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::runner {
namespace {

using std::chrono::milliseconds;
constexpr NoticeAction kNone = NoticeAction::none;
constexpr NoticeAction kRemove = NoticeAction::remove;
constexpr NoticeAction kShow = NoticeAction::show;

// One call of take() and its expected answer. atMs is the time since the scenario began, not the
// gap to the step before.
struct Step {
  const char* status;
  const char* generation;
  bool active;
  long long atMs;
  NoticeAction expected;
  const char* why;
};

// The steps of a scenario share one tracker, so each answer depends on the steps before it.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

const std::vector<Scenario>& scenarios() {
  // A balloon is due at the later of two times: 2 s after the interruption began and 60 s after
  // the last balloon of the same generation. In the spacing scenario the second interruption
  // begins at 40 s and the last balloon was at 12 s, so 42 s is too early and 72 s shows. The
  // third begins at 131 s; the spacing ends at 132 s, but the 2 s mark is 133 s, so that one
  // decides.
  static const std::vector<Scenario> kScenarios = {
      {"first connection after start",
       {{"connecting", "7:1", true, 0, kRemove, "no connected state seen yet"},
        {"connecting", "7:1", true, 5'000, kRemove, "still not an interruption"},
        {"connected", "7:1", true, 6'000, kRemove, "connected hides nothing shown"}}},
      {"balloon once the interruption has lasted 2 s",
       {{"connected", "7:1", true, 0, kRemove, "up"},
        {"reconnecting", "7:1", true, 10'000, kNone, "interruption starts"},
        {"reconnecting", "7:1", true, 11'000, kNone, "1 s"},
        {"reconnecting", "7:1", true, 11'999, kNone, "just under 2 s"},
        {"reconnecting", "7:1", true, 12'000, kShow, "2 s reached"},
        {"reconnecting", "7:1", true, 13'000, kNone, "one balloon per interruption"},
        {"connected", "7:1", true, 14'000, kRemove, "back up: icon goes"}}},
      {"connecting after connected is an interruption too",
       {{"connected", "7:1", true, 0, kRemove, "up"},
        {"connecting", "7:1", true, 1'000, kNone, "starts"},
        {"reconnecting", "7:1", true, 3'000, kShow, "2 s across both words"}}},
      {"60 s between balloons of one generation",
       {{"connected", "7:1", true, 0, kRemove, "up"},
        {"reconnecting", "7:1", true, 10'000, kNone, "first interruption"},
        {"reconnecting", "7:1", true, 12'000, kShow, "first balloon at 12 s"},
        {"connected", "7:1", true, 20'000, kRemove, "up again"},
        {"reconnecting", "7:1", true, 40'000, kNone, "second interruption"},
        {"reconnecting", "7:1", true, 42'000, kNone, "2 s reached, 30 s after the balloon"},
        {"reconnecting", "7:1", true, 71'999, kNone, "just under 60 s after the balloon"},
        {"reconnecting", "7:1", true, 72'000, kShow, "the same long interruption, 60 s on"},
        {"connected", "7:1", true, 80'000, kRemove, "up"},
        {"reconnecting", "7:1", true, 131'000, kNone, "third interruption"},
        {"reconnecting", "7:1", true, 133'000, kShow, "2 s mark 61 s after the last balloon"}}},
      {"an idle or locked desktop",
       {{"connected", "7:1", true, 0, kRemove, "up"},
        {"reconnecting", "7:1", false, 10'000, kRemove, "start taken while idle"},
        {"reconnecting", "7:1", false, 13'000, kRemove, "still idle: nothing shown"},
        {"reconnecting", "7:1", true, 13'500, kShow, "back at the desk: start kept from 10 s"},
        {"reconnecting", "7:1", false, 14'000, kRemove, "idle again: the icon goes"},
        {"reconnecting", "7:1", true, 15'000, kNone, "notified stays: no second balloon"}}},
      {"a new generation starts over",
       {{"connected", "7:1", true, 0, kRemove, "up"},
        {"reconnecting", "7:1", true, 10'000, kNone, "interruption"},
        {"reconnecting", "7:1", true, 12'000, kShow, "balloon"},
        {"connecting", "8:0", true, 13'000, kRemove, "host restarted: icon goes, nothing shown"},
        {"connecting", "8:0", true, 16'000, kRemove, "first connection of the new host"},
        {"connected", "8:0", true, 17'000, kRemove, "up"},
        {"reconnecting", "8:0", true, 18'000, kNone, "interruption of the new host"},
        {"reconnecting", "8:0", true, 20'000, kShow, "no spacing carried over from 7:1"},
        {"reconnecting", "8:1", true, 30'000, kRemove, "next connection: not connected yet"}}},
      {"any other status ends the interruption",
       {{"connected", "7:1", true, 0, kRemove, "up"},
        {"reconnecting", "7:1", true, 10'000, kNone, "interruption"},
        {"disconnecting", "7:1", true, 11'000, kRemove, "user disconnects"},
        {"reconnecting", "7:1", true, 14'000, kRemove, "not connected any more"},
        {"connected", "7:1", true, 20'000, kRemove, "up"},
        {"", "7:1", true, 21'000, kRemove, "empty status"},
        {"Connected", "7:1", true, 22'000, kRemove, "status words are compared exactly"}}},
  };
  return kScenarios;
}

TEST(InterruptionTracker, DecidesEachStateAsItArrives) {
  for (const Scenario& scenario : scenarios()) {
    InterruptionTracker tracker;
    for (const Step& step : scenario.steps) {
      // Expects and does not assert, so a wrong answer is reported with its step and the rest of
      // the scenario still runs.
      EXPECT_EQ(tracker.take(step.status, step.generation, step.active, milliseconds(step.atMs)), step.expected)
          << scenario.name << " at " << step.atMs << " ms: " << step.why;
    }
  }
}

TEST(ReconnectNotice, BalloonTextsAreCutToTheShellFields) {
  EXPECT_EQ(balloonTitle(QString(100, QLatin1Char('t'))), QString(63, QLatin1Char('t')));
  EXPECT_EQ(balloonText(QString(300, QLatin1Char('b'))), QString(255, QLatin1Char('b')));
  EXPECT_EQ(balloonTitle(QStringLiteral("VPN is reconnecting")), QStringLiteral("VPN is reconnecting"));
}

TEST(ReconnectNotice, StateTakesNothingAfterStop) {
  ReconnectNotice::State state;
  state.update("connected", "7:1", QStringLiteral("t"), QStringLiteral("b"));
  EXPECT_TRUE(state.dirty);
  // Cleared by hand, so that a flag set again could only come from the second update.
  state.dirty = false;
  state.requestStop();
  state.update("reconnecting", "8:1", QStringLiteral("t2"), QStringLiteral("b2"));
  EXPECT_FALSE(state.dirty);
  EXPECT_EQ(state.status, "connected");
  EXPECT_EQ(state.generation, "7:1");
  EXPECT_EQ(state.title, QStringLiteral("t"));
}

// The worker's readings, counted so that the test can move on once a pass has read its time,
// and optionally held right after a given pass's reading.
class PassClock final : public kv::Clock {
 public:
  MonoTime now() const override { return manual_.now(); }
  WallTime wallNow() const override { return manual_.wallNow(); }
  // The worker's pass can be stopped here. The time is read before the wait, so a held pass still
  // decides with its old reading, however far the test advances the clock in the meantime.
  Duration continuousNow() const override {
    std::unique_lock lock(mu_);
    const Duration reading = manual_.continuousNow();
    ++reads_;
    changed_.notify_all();
    // Waiting gives up the mutex, so the test can still call waitForReads() and release(). The
    // count is at least 1 by now, so the default of -1 holds no pass.
    changed_.wait(lock, [&] { return holdAtRead_ != reads_; });
    return reading;
  }
  TimerId schedule(MonoTime when, std::function<void()> fn) override { return manual_.schedule(when, std::move(fn)); }
  bool cancel(TimerId id) override { return manual_.cancel(id); }

  void advance(milliseconds d) { manual_.advance(d); }
  // Call it before the worker can reach that reading; a pass that has already gone by is not held.
  void holdAfterRead(int pass) {
    std::lock_guard lock(mu_);
    holdAtRead_ = pass;
  }
  void release() {
    std::lock_guard lock(mu_);
    holdAtRead_ = -1;
    changed_.notify_all();
  }
  // Waits until `pass` readings were taken; false when the worker never got there.
  bool waitForReads(int pass) const {
    // Accepts a higher count too, since the worker may be further on. The 30 s only bound a
    // failing run; a good one is woken by the reading itself.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return reads_ >= pass; });
  }
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  kv::ManualClock manual_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable int reads_ = 0;
  int holdAtRead_ = -1;
};

class RecordingTray final : public TrayPort {
 public:
  struct Action {
    bool show;
    QString title;
    QString text;
  };
  // Runs on the worker's thread while the test may read the list, hence the lock. Returning true
  // tells the worker that the icon is up.
  bool show(const QString& title, const QString& text) override {
    std::lock_guard lock(mu_);
    actions_.push_back({true, title, text});
    return true;
  }
  void remove() override {
    std::lock_guard lock(mu_);
    actions_.push_back({false, {}, {}});
  }
  // Returns a copy, so the caller can look through it without holding the lock.
  std::vector<Action> actions() const {
    std::lock_guard lock(mu_);
    return actions_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Action> actions_;
};

class FixedActivity final : public UserActivity {
 public:
  // The user is always at the desk here, so idle rules, which the table covers, cannot suppress a
  // balloon.
  bool active() override { return true; }
};

class NoticeWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tray is set before the thread starts, so the worker finds it from its first pass on.
    state_->tray = tray_;
    // std::thread copies its arguments. std::ref makes the worker use the fixture's own clock,
    // which the test advances and holds.
    worker_ = std::thread(RunNoticeWorker, state_, std::ref(clock_), std::make_shared<FixedActivity>());
  }
  void TearDown() override {
    // The release has to come first: a worker held inside its clock reading cannot notice the
    // stop, and the join would wait forever.
    clock_.release();
    state_->requestStop();
    if (worker_.joinable()) worker_.join();
  }
  // Stores a state and waits until the worker's pass for it has read its time.
  void send(const char* status, int pass) {
    // pass is the running total of readings since the start, not a count for this call. On return
    // the pass has its time, so advancing the clock no longer affects it, but it may not have
    // reached the tray yet.
    state_->update(status, "41:3", title_, body_);
    ASSERT_TRUE(clock_.waitForReads(pass)) << status;
  }
  void stopAndJoin() {
    // After the join the worker can add nothing more, so the recorded actions are complete,
    // including a removal at the end.
    state_->requestStop();
    worker_.join();
  }

  std::shared_ptr<ReconnectNotice::State> state_ = std::make_shared<ReconnectNotice::State>();
  std::shared_ptr<RecordingTray> tray_ = std::make_shared<RecordingTray>();
  PassClock clock_;
  std::thread worker_;
  // Both texts are longer than the 63 and 255 characters that fit, so the recorded balloon shows
  // whether the worker cut them.
  QString title_ = QString(100, QLatin1Char('T'));
  QString body_ = QString(300, QLatin1Char('B'));
};

TEST_F(NoticeWorker, ShowsOneCutBalloonAndRemovesTheIconAtStop) {
  // The passes read 0, 0, 1, 2 and 3 s. The interruption begins with the second, the fourth
  // reaches 2 s and shows the balloon, and the fifth adds nothing because this interruption has
  // had its balloon.
  send("connected", 1);
  send("reconnecting", 2);
  clock_.advance(milliseconds(1'000));
  send("reconnecting", 3);
  clock_.advance(milliseconds(1'000));
  send("reconnecting", 4);
  clock_.advance(milliseconds(1'000));
  send("reconnecting", 5);
  stopAndJoin();
  const std::vector<RecordingTray::Action> actions = tray_->actions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_TRUE(actions[0].show);
  EXPECT_EQ(actions[0].title, QString(63, QLatin1Char('T')));
  EXPECT_EQ(actions[0].text, QString(255, QLatin1Char('B')));
  EXPECT_FALSE(actions[1].show) << "the window closes while the icon is shown";
}

TEST_F(NoticeWorker, ActsOnlyOnTheNewestOfStatesThatArriveDuringAPass) {
  send("connected", 1);
  // Set before the state is sent, because the worker may take its reading as soon as the update
  // wakes it.
  clock_.holdAfterRead(2);
  send("reconnecting", 2);  // held: this pass decides at 0 s
  // Had the worker taken "connected", the interruption would start over and show nothing now.
  state_->update("connected", "41:3", title_, body_);
  state_->update("reconnecting", "41:3", title_, body_);
  // The held pass keeps its reading of 0 s, so the new time counts only for the third pass, where
  // the interruption is 2 s old and the balloon is due.
  clock_.advance(milliseconds(2'000));
  clock_.release();
  ASSERT_TRUE(clock_.waitForReads(3));
  stopAndJoin();
  // A pass of its own for "connected" would have made this 4. The worker has been joined, so the
  // count is final.
  EXPECT_EQ(clock_.reads(), 3) << "the two states were taken in one pass";
  const std::vector<RecordingTray::Action> actions = tray_->actions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_TRUE(actions[0].show);
  EXPECT_FALSE(actions[1].show);
}

TEST_F(NoticeWorker, EndsAtStopWithoutTouchingAnIconItNeverShowed) {
  send("connected", 1);
  stopAndJoin();
  // The tracker answers "connected" with remove, as the table shows, but the worker passes that on
  // only while an icon is up.
  EXPECT_TRUE(tray_->actions().empty());
}

}  // namespace
}  // namespace kv::runner
