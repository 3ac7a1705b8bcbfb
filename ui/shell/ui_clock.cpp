#include "shell/ui_clock.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <limits>

namespace kv::ui {
namespace {

class QtTimer final : public UiTimer {
 public:
  QtTimer(qint64 delayMs, std::function<void()> fn) : timer_(new QTimer) {
    timer_->setSingleShot(true);
    QObject::connect(timer_, &QTimer::timeout, timer_, [t = timer_, fn = std::move(fn)] {
      t->deleteLater();
      fn();
    });
    timer_->start(static_cast<int>(qBound<qint64>(0, delayMs, qint64{std::numeric_limits<int>::max()})));
  }
  ~QtTimer() override { cancel(); }
  void cancel() override {
    if (timer_) {
      timer_->stop();
      timer_->deleteLater();
      timer_ = nullptr;
    }
  }

 private:
  QPointer<QTimer> timer_;
};

class SystemUiClock final : public UiClock {
 public:
  SystemUiClock() { elapsed_.start(); }
  qint64 nowMs() const override { return elapsed_.elapsed(); }
  std::unique_ptr<UiTimer> singleShot(qint64 delayMs, std::function<void()> fn) override {
    return std::make_unique<QtTimer>(delayMs, std::move(fn));
  }

 private:
  QElapsedTimer elapsed_;
};

}  // namespace

UiClock& systemUiClock() {
  static SystemUiClock clock;
  return clock;
}

void RepeatingUiTimer::start(UiClock& clock, qint64 periodMs, std::function<void()> fn) {
  clock_ = &clock;
  periodMs_ = periodMs;
  fn_ = std::move(fn);
  arm();
}

void RepeatingUiTimer::arm() {
  timer_ = clock_->singleShot(periodMs_, [this] {
    // The next tick is set first: the tick may cancel or restart the timer.
    const std::function<void()> tick = fn_;
    arm();
    tick();
  });
}

class ManualUiClock::Timer final : public UiTimer {
 public:
  Timer(std::weak_ptr<ManualUiClock*> clock, Key key) : clock_(std::move(clock)), key_(key) {}
  ~Timer() override { cancel(); }
  void cancel() override {
    if (auto c = clock_.lock()) (*c)->timers_.erase(key_);
    clock_.reset();
  }

 private:
  std::weak_ptr<ManualUiClock*> clock_;
  Key key_;
};

std::unique_ptr<UiTimer> ManualUiClock::singleShot(qint64 delayMs, std::function<void()> fn) {
  Key key{now_ + std::max<qint64>(delayMs, 0), ++seq_};
  timers_.emplace(key, std::move(fn));
  return std::make_unique<Timer>(self_, key);
}

void ManualUiClock::advance(qint64 ms) {
  const qint64 target = now_ + std::max<qint64>(ms, 0);
  while (!timers_.empty() && timers_.begin()->first.due <= target) {
    auto node = timers_.extract(timers_.begin());
    now_ = std::max(now_, node.key().due);
    node.mapped()();
  }
  now_ = target;
}

}  // namespace kv::ui
