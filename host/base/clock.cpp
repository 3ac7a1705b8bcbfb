/*
 * Keeps time and timers behind the Clock interface in two ways. The real clock reads the
 * platform's clocks and runs callbacks on one thread that sleeps until the earliest due time. The
 * manual clock holds three stored times, moved by advance, suspend and setWall, and runs due
 * callbacks on the calling thread. Both order timers in a multimap, take an entry out under the
 * lock before calling it, and call it with the lock released, so a callback may itself schedule or
 * cancel timers.
 */
#include "host/base/clock.h"

#include <condition_variable>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <time.h>
#elif defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace kv {
namespace {

// One timer thread for the real clock: callbacks only post work or cancel contexts.
class RealClock final : public Clock {
 public:
  RealClock() : thread_([this] { run(); }) {}
  // Timers still pending are dropped without running, while a callback already under way finishes
  // before join returns. The flag is set under the lock so that run() cannot miss it between
  // testing it and starting to wait.
  ~RealClock() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  Duration continuousNow() const override {
#if defined(__linux__)
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
#elif defined(_WIN32)
    // The tick count keeps counting while the machine sleeps; the performance counter may not.
    return std::chrono::milliseconds(GetTickCount64());
#else
    return std::chrono::steady_clock::now().time_since_epoch();
#endif
  }

  TimerId schedule(MonoTime when, std::function<void()> fn) override {
    TimerId id;
    bool earliest;
    {
      std::lock_guard lock(mu_);
      id = nextId_++;
      auto it = timers_.emplace(when, std::make_pair(id, std::move(fn)));
      byId_[id] = it;
      // The thread needs waking only for a new front entry. A timer due at the same moment as the
      // front one goes in behind it, and the thread already wakes in time for both.
      earliest = it == timers_.begin();
    }
    if (earliest) cv_.notify_all();
    return id;
  }

  // False also covers a callback that is running right now, since run() drops both entries before
  // the call; it does not mean that the callback has finished.
  bool cancel(TimerId id) override {
    std::lock_guard lock(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return false;
    timers_.erase(it->second);
    byId_.erase(it);
    return true;
  }

 private:
  using Timers = std::multimap<MonoTime, std::pair<TimerId, std::function<void()>>>;

  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // A copy, not a reference: the entry may be cancelled and erased while the wait below has
      // the lock released.
      auto due = timers_.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto fn = std::move(timers_.begin()->second.second);
      byId_.erase(timers_.begin()->second.first);
      timers_.erase(timers_.begin());
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  TimerId nextId_ = 1;
  Timers timers_;
  std::map<TimerId, Timers::iterator> byId_;
  // Declared last so that the lock, the condition variable and both maps exist before run() starts
  // using them.
  std::thread thread_;
};

}  // namespace

Clock& systemClock() {
  static RealClock clock;
  return clock;
}

// Monotonic and continuous time start equal, so their difference is the total time spent in
// suspend().
ManualClock::ManualClock()
    : mono_(MonoTime(std::chrono::hours(1000))),
      wall_(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) + std::chrono::hours(9)),
      continuous_(std::chrono::hours(1000)) {}

MonoTime ManualClock::now() const {
  std::lock_guard lock(mu_);
  return mono_;
}

WallTime ManualClock::wallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Duration ManualClock::continuousNow() const {
  std::lock_guard lock(mu_);
  return continuous_;
}

Clock::TimerId ManualClock::schedule(MonoTime when, std::function<void()> fn) {
  bool due;
  TimerId id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    timers_.emplace(when, std::make_pair(id, std::move(fn)));
    due = when <= mono_;
  }
  // A timer set in the past fires at once, as a real timer would.
  if (due) fireDue();
  return id;
}

bool ManualClock::cancel(TimerId id) {
  std::lock_guard lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

// Looks at the front again after each callback, so a timer that a callback adds already due fires
// in the same pass.
void ManualClock::fireDue() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (timers_.empty() || timers_.begin()->first > mono_) return;
      fn = std::move(timers_.begin()->second.second);
      timers_.erase(timers_.begin());
    }
    fn();
  }
}

void ManualClock::advance(Duration d) {
  // Step through due times so that callbacks see the clock at their own due time.
  MonoTime target;
  {
    std::lock_guard lock(mu_);
    target = mono_ + d;
  }
  for (;;) {
    {
      std::lock_guard lock(mu_);
      MonoTime step = target;
      // With timers at +2 s and +5 s, advance(10 s) moves by 2, 3 and 5 s. The max keeps an
      // overdue timer from turning the clock back.
      if (!timers_.empty() && timers_.begin()->first < target) step = std::max(timers_.begin()->first, mono_);
      auto delta = step - mono_;
      mono_ = step;
      wall_ += std::chrono::duration_cast<WallTime::duration>(delta);
      continuous_ += delta;
    }
    fireDue();
    std::lock_guard lock(mu_);
    if (mono_ >= target) return;
  }
}

void ManualClock::suspend(Duration d) {
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  continuous_ += d;
}

void ManualClock::setWall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

std::size_t ManualClock::pendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

bool ManualClock::nextDue(MonoTime& when) const {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return false;
  when = timers_.begin()->first;
  return true;
}

}  // namespace kv
