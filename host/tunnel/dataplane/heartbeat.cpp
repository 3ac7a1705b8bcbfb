/*
 * Keeps one heartbeat probe at a time and decides when its silence means the primary is dead. A
 * probe is armed by offer() and stamped by sent(); a matching ack(), clear(), or an expired()
 * check that finds progress disarms it. Round trips from ack() go into a ring, from which the
 * budget is worked out afresh at each check. The mutex guards everything except the pending flag
 * and the progress counter, which are atomics.
 */
#include "host/tunnel/dataplane/heartbeat.h"

#include <algorithm>
#include <memory>

namespace kv::tunnel {

const ErrTag errPrimaryHeartbeatTimeout{"primary heartbeat timeout"};

Err newClientHeartbeatTimeoutError() {
  return Err::withDetail(std::make_shared<clientHeartbeatTimeoutError>(), errPrimaryHeartbeatTimeout.text,
                         Err::make(errPrimaryHeartbeatTimeout));
}

void clientPrimaryHealth::offer(const heartbeatToken& token) {
  std::lock_guard lock(mu_);
  token_ = token;
  // A snapshot instead of a reset lets addProgress() keep counting without the lock; expired()
  // looks only for a difference.
  baseline_ = progress_.load(std::memory_order_relaxed);
  writtenKnown_ = false;
  written_ = {};
  pending_.store(true, std::memory_order_release);
}

void clientPrimaryHealth::sent(MonoTime time, std::span<const std::uint8_t> token) {
  std::lock_guard lock(mu_);
  if (!pending_.load(std::memory_order_relaxed)) return;
  // A late write report for a replaced probe must not stamp the new one, whose round trip would
  // then start too early.
  if (!std::equal(token.begin(), token.end(), token_.begin(), token_.end())) return;
  written_ = time;
  writtenKnown_ = true;
}

bool clientPrimaryHealth::ack(std::span<const std::uint8_t> payload, MonoTime time) {
  std::lock_guard lock(mu_);
  if (!pending_.load(std::memory_order_relaxed)) return false;
  if (!std::equal(payload.begin(), payload.end(), token_.begin(), token_.end())) return false;
  // An echo that beats the write report still proves the primary alive, but has no round trip.
  if (writtenKnown_ && time > written_) {
    const std::size_t i = count_ % kHeartbeatSamples;
    rtts_[i] = time - written_;
    observed_[i] = time;
    ++count_;
  }
  pending_.store(false, std::memory_order_release);
  return true;
}

void clientPrimaryHealth::clear() {
  std::lock_guard lock(mu_);
  pending_.store(false, std::memory_order_release);
}

Duration clientPrimaryHealth::budget(MonoTime now) const {
  std::lock_guard lock(mu_);
  return budgetLocked(now);
}

Duration clientPrimaryHealth::budgetLocked(MonoTime now) const {
  const std::uint64_t n = std::min<std::uint64_t>(count_, kHeartbeatSamples);
  std::size_t used = 0;
  Duration maxRtt{0};
  Duration maxJitter{0};
  Duration previous{0};
  // Oldest to newest, so jitter compares successive samples: with count_ at 10, k runs from 2 to 9
  // and reads slots 2 to 7, then 0 and 1.
  for (std::uint64_t k = count_ - n; k < count_; ++k) {
    const std::size_t i = k % kHeartbeatSamples;
    // Only recent echoes speak for the path as it is now.
    if (observed_[i] > now || now - observed_[i] > kHeartbeatSampleAge) continue;
    const Duration rtt = rtts_[i];
    maxRtt = std::max(maxRtt, rtt);
    if (used > 0) maxJitter = std::max(maxJitter, rtt > previous ? rtt - previous : previous - rtt);
    previous = rtt;
    ++used;
  }
  if (used < kHeartbeatMinSamples) return kHeartbeatBudgetMax;
  // Anything beyond the cap gives the cap; clamping first keeps the product from overflowing.
  const Duration spread = std::min<Duration>(maxRtt + maxJitter, kHeartbeatBudgetMax);
  // Round trips of 300, 500 and 400 ms give a maximum of 500 and a jitter of 200: 4 × 700 + 250 =
  // 3,050 ms.
  const Duration b = 4 * spread + kHeartbeatBudgetSlack;
  return std::clamp<Duration>(b, kHeartbeatBudgetMin, kHeartbeatBudgetMax);
}

bool clientPrimaryHealth::expired(MonoTime now, bool locallyBlocked) {
  std::lock_guard lock(mu_);
  if (!pending_.load(std::memory_order_relaxed)) return false;
  if (progress_.load(std::memory_order_relaxed) != baseline_) {
    pending_.store(false, std::memory_order_release);
    return false;
  }
  // A device side that is backed up delays the echo on our side, not the gateway's.
  if (locallyBlocked || !writtenKnown_) return false;
  // The probe stays pending when this is true, so a later ack() can still end it.
  return now - written_ >= budgetLocked(now);
}

std::uint64_t clientPrimaryHealth::samples() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace kv::tunnel
