#pragma once
// Automatic recovery of device setup while secure time is not available yet: within a window of
// 180 s opened by a setup the user started, at most three retries after 5, 15 and 30 s, brought
// forward to 600 ms after a network change; each attempt asks the host to finish within the time
// left in the window, at most 45 s. Times are read on the UI clock, never the wall clock.

#include "shell/ui_clock.h"

#include <QtGlobal>

#include <optional>

namespace kv::ui {

class SetupRecovery {
 public:
  static constexpr qint64 kWindowMs = 180'000;
  static constexpr int kMaxRetries = 3;
  static constexpr qint64 kBackoffMs[kMaxRetries] = {5'000, 15'000, 30'000};
  static constexpr qint64 kNetworkChangeDelayMs = 600;
  static constexpr qint64 kMaxAttemptMs = 45'000;

  // The stopwatch starts now.
  explicit SetupRecovery(UiClock& clock);

  // A setup the user started (or the first one): a new window with its own retries.
  void begin();
  // The attempt failed: the next retry is due after the back-off, unless the retries are used up.
  void failed();
  // Claims the due retry: true when one is due now.
  bool take();
  // After a network change a pending retry comes 600 ms from now, if it was due later.
  void recoveredNetwork();
  // Time until the next retry may run; none when none is pending inside the window.
  std::optional<qint64> delayMs() const;
  // The time the next attempt may take: what is left of the window, 1 to 45,000 ms.
  qint64 attemptBudgetMs() const;

  int retries() const { return retries_; }

 private:
  qint64 now() const;

  UiClock& clock_;
  qint64 origin_;
  std::optional<qint64> startedAt_;
  std::optional<qint64> nextAt_;
  int retries_ = 0;
};

}  // namespace kv::ui
