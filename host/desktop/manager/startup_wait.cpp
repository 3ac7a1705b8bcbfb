#include "host/desktop/manager/startup_wait.h"

#include <algorithm>
#include <mutex>

namespace kv::desktop {
namespace {

Duration orDefault(Duration configured, Duration fallback) { return configured > Duration::zero() ? configured : fallback; }

}  // namespace

startupWait makeStartupWait(MonoTime began, StartupBudgets budgets) {
  startupWait w;
  w.began = began;
  w.progress = began;
  w.total = orDefault(budgets.total, kDefaultStartupTotal);
  w.idle = orDefault(budgets.idle, kDefaultStartupIdle);
  w.offlineBudget = orDefault(budgets.offline, kDefaultStartupOffline);
  return w;
}

Duration startupWait::remaining(MonoTime t) const {
  Duration left = std::min(idle - (t - progress), total - (t - began));
  if (offline) left = std::min(left, offlineBudget - (t - began));
  return left;
}

std::string_view startupWait::reason(MonoTime t) const {
  if (t - began >= total) return kStartupReasonTotal;
  if (offline && t - began >= offlineBudget) return kStartupReasonOffline;
  return kStartupReasonNoProgress;
}

bool startupWait::reportRank(std::string_view stage, MonoTime t) {
  const int r = stageRank(stage);
  if (r <= rank) return false;
  rank = r;
  progress = t;
  offline = false;
  return true;
}

struct StartupTimer::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  Clock* clock = nullptr;
  startupWait wait;
  TimeoutFn onTimeout;
  std::optional<Clock::TimerId> timer;
  bool done = false;

  // Called with mu held.
  void arm(Duration delay) {
    if (timer) clock->cancel(*timer);
    std::weak_ptr<State> weak = weak_from_this();
    timer = clock->schedule(clock->now() + delay, [weak] {
      if (auto s = weak.lock()) s->fire();
    });
  }

  // Called with mu held: the reason when the budget is spent at now, and the timer settled.
  std::optional<std::string> expireLocked() {
    const MonoTime now = clock->now();
    if (wait.remaining(now) > Duration::zero()) return std::nullopt;
    done = true;
    if (timer) clock->cancel(*timer);
    timer.reset();
    return std::string(wait.reason(now));
  }

  void fire() {
    std::optional<std::string> reason;
    {
      std::lock_guard lock(mu);
      if (done) return;
      timer.reset();
      reason = expireLocked();
      if (!reason) arm(wait.remaining(clock->now()));
    }
    if (reason && onTimeout) onTimeout(std::move(*reason));
  }
};

StartupTimer::StartupTimer(Clock& clock, StartupBudgets budgets, TimeoutFn onTimeout)
    : s_(std::make_shared<State>()) {
  s_->clock = &clock;
  s_->onTimeout = std::move(onTimeout);
  std::lock_guard lock(s_->mu);
  s_->wait = makeStartupWait(clock.now(), budgets);
  s_->arm(s_->wait.remaining(clock.now()));
}

StartupTimer::~StartupTimer() { stop(); }

std::optional<std::string> StartupTimer::report(std::string_view stage) {
  std::lock_guard lock(s_->mu);
  if (s_->done) return std::nullopt;
  // A spent budget ends the start-up before a stage that came too late can count as progress.
  if (auto reason = s_->expireLocked()) return reason;
  s_->wait.reportRank(stage, s_->clock->now());
  return std::nullopt;
}

void StartupTimer::reportOffline() {
  std::lock_guard lock(s_->mu);
  if (s_->done) return;
  s_->wait.offline = true;
  // A budget that is already spent still goes through the timer, 1 ns from now, so the timeout
  // runs on the timer's path like every other.
  const Duration left = s_->wait.remaining(s_->clock->now());
  s_->arm(left < Duration(2) ? Duration(1) : left);
}

void StartupTimer::stop() {
  std::lock_guard lock(s_->mu);
  s_->done = true;
  if (s_->timer) s_->clock->cancel(*s_->timer);
  s_->timer.reset();
}

startupWait StartupTimer::wait() const {
  std::lock_guard lock(s_->mu);
  return s_->wait;
}

bool StartupTimer::stopped() const {
  std::lock_guard lock(s_->mu);
  return s_->done;
}

}  // namespace kv::desktop
