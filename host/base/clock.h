#pragma once
// Injectable time: every timer, deadline, budget and back-off reads a Clock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kv {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;   // monotonic; stops in suspend
using WallTime = std::chrono::system_clock::time_point;   // civil time; may jump

class Clock {
 public:
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual WallTime wallNow() const = 0;
  // Time since boot that keeps counting while the machine sleeps.
  virtual Duration continuousNow() const = 0;

  // Runs `fn` once, no earlier than `when`, on a thread of the clock's choosing.
  // Callbacks must be short: they cancel a context or wake a task.
  virtual TimerId schedule(MonoTime when, std::function<void()> fn) = 0;
  // True when the timer had not fired yet and now never will.
  virtual bool cancel(TimerId id) = 0;
};

// The process-wide real clock (steady, system and, on Linux, CLOCK_BOOTTIME).
Clock& systemClock();

// A clock that moves only when a test advances it. Timers fire on the advancing thread,
// in due order, outside the clock's lock.
class ManualClock final : public Clock {
 public:
  ManualClock();
  MonoTime now() const override;
  WallTime wallNow() const override;
  Duration continuousNow() const override;
  TimerId schedule(MonoTime when, std::function<void()> fn) override;
  bool cancel(TimerId id) override;

  // Moves monotonic, wall and continuous time forward together and fires what falls due.
  void advance(Duration d);
  // A machine sleep: wall and continuous time move, monotonic time does not.
  void suspend(Duration d);
  // Sets the wall clock alone (a user changing the system time).
  void setWall(WallTime t);
  std::size_t pendingTimers() const;
  // The next due time, if any timer is pending.
  bool nextDue(MonoTime& when) const;

 private:
  void fireDue();

  mutable std::mutex mu_;
  MonoTime mono_;
  WallTime wall_;
  Duration continuous_;
  TimerId nextId_ = 1;
  std::multimap<MonoTime, std::pair<TimerId, std::function<void()>>> timers_;
};

}  // namespace kv
