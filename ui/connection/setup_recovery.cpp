#include "connection/setup_recovery.h"

#include <algorithm>

namespace kv::ui {

SetupRecovery::SetupRecovery(UiClock& clock) : clock_(clock), origin_(clock.nowMs()) {}

qint64 SetupRecovery::now() const { return clock_.nowMs() - origin_; }

void SetupRecovery::begin() {
  startedAt_ = now();
  retries_ = 0;
  nextAt_.reset();
}

void SetupRecovery::failed() {
  if (retries_ < kMaxRetries) nextAt_ = now() + kBackoffMs[retries_];
}

std::optional<qint64> SetupRecovery::delayMs() const {
  if (!startedAt_ || !nextAt_ || retries_ >= kMaxRetries) return std::nullopt;
  const qint64 t = now();
  const qint64 end = *startedAt_ + kWindowMs;
  if (t >= end || *nextAt_ >= end) return std::nullopt;
  return std::clamp<qint64>(*nextAt_ - t, 0, kWindowMs);
}

bool SetupRecovery::take() {
  const std::optional<qint64> delay = delayMs();
  if (!delay || *delay > 0) return false;
  ++retries_;
  nextAt_.reset();
  return true;
}

void SetupRecovery::recoveredNetwork() {
  const qint64 t = now();
  if (nextAt_ && *nextAt_ > t + kNetworkChangeDelayMs) nextAt_ = t + kNetworkChangeDelayMs;
}

qint64 SetupRecovery::attemptBudgetMs() const {
  if (!startedAt_) return kMaxAttemptMs;
  return std::clamp<qint64>(*startedAt_ + kWindowMs - now(), 1, kMaxAttemptMs);
}

}  // namespace kv::ui
