#pragma once
// Time for the UI's controllers: a monotonic reading and one-shot timers on the event loop. Screens
// and the host channel take a UiClock so tests can drive long waits (a 95 s request limit, notice
// delays) with ManualUiClock instead of sleeping.

#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>

namespace kv::ui {

// Cancels its timer when destroyed or cancelled; cancelling after the timer ran does nothing.
class UiTimer {
 public:
  virtual ~UiTimer() = default;
  virtual void cancel() = 0;
};

class UiClock {
 public:
  virtual ~UiClock() = default;
  virtual qint64 nowMs() const = 0;
  // Runs `fn` once on the event loop after `delayMs` (0 or less: at the next turn of the loop).
  [[nodiscard]] virtual std::unique_ptr<UiTimer> singleShot(qint64 delayMs, std::function<void()> fn) = 0;
};

// Runs `fn` every `periodMs` on a clock until cancelled, restarted or destroyed.
class RepeatingUiTimer {
 public:
  void start(UiClock& clock, qint64 periodMs, std::function<void()> fn);
  void cancel() { timer_.reset(); }
  bool active() const { return timer_ != nullptr; }

 private:
  void arm();

  UiClock* clock_ = nullptr;
  qint64 periodMs_ = 0;
  std::function<void()> fn_;
  std::unique_ptr<UiTimer> timer_;
};

// The real clock: QElapsedTimer readings and QTimer single shots on the calling thread's loop.
UiClock& systemUiClock();

// A clock that moves only when told. Due timers run inside advance(), in due order (equal times
// in the order they were set); a timer set by a running timer runs in the same advance() when due.
class ManualUiClock final : public UiClock {
 public:
  qint64 nowMs() const override { return now_; }
  std::unique_ptr<UiTimer> singleShot(qint64 delayMs, std::function<void()> fn) override;
  void advance(qint64 ms);
  std::size_t pendingTimers() const { return timers_.size(); }

 private:
  class Timer;
  struct Key {
    qint64 due;
    quint64 seq;
    bool operator<(const Key& o) const { return due != o.due ? due < o.due : seq < o.seq; }
  };
  qint64 now_ = 0;
  quint64 seq_ = 0;
  std::map<Key, std::function<void()>> timers_;
  std::shared_ptr<ManualUiClock*> self_ = std::make_shared<ManualUiClock*>(this);
};

}  // namespace kv::ui
