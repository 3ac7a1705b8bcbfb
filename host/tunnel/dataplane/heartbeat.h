#pragma once
// The primary lane's health: one heartbeat probe in flight (a random 16-byte token the gateway
// echoes), the round-trip times of the last eight echoes, the echo budget derived from them, and
// the expiry check. Data arriving on the primary while a probe is pending proves it alive as well
// as an echo does. Times are passed in by the sessions, which read them from their injected clock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>

#include "host/base/clock.h"
#include "host/base/error.h"

namespace kv::tunnel {

inline constexpr std::size_t kHeartbeatTokenSize = 16;
inline constexpr std::size_t kHeartbeatSamples = 8;  // round-trip times kept
// How long an echo may take: 4 × (largest round trip + largest jitter) + 250 ms, kept between
// 1.5 s and 4 s, from at least three samples no older than 30 s; 4 s without them.
inline constexpr auto kHeartbeatBudgetMax = std::chrono::seconds(4);
inline constexpr auto kHeartbeatBudgetMin = std::chrono::milliseconds(1500);
inline constexpr auto kHeartbeatBudgetSlack = std::chrono::milliseconds(250);
inline constexpr auto kHeartbeatSampleAge = std::chrono::seconds(30);
inline constexpr std::size_t kHeartbeatMinSamples = 3;
// How the sessions drive the probe.
inline constexpr auto kClassicHeartbeatInterval = std::chrono::seconds(10);   // a new probe, pending or not
inline constexpr auto kMultipathHeartbeatInterval = std::chrono::seconds(2);  // a new probe once none is pending
inline constexpr auto kHeartbeatCheckInterval = std::chrono::milliseconds(200);

using heartbeatToken = std::array<std::uint8_t, kHeartbeatTokenSize>;

// "primary heartbeat timeout": the primary is taken for dead. Recognised by identity through
// wrapping; the error also carries a `clientHeartbeatTimeoutError` detail.
extern const ErrTag errPrimaryHeartbeatTimeout;

// The detail of the heartbeat timeout: it is a timeout, and a temporary one (a new session may
// well reach the gateway).
struct clientHeartbeatTimeoutError final : ErrDetail {
  bool timeout() const { return true; }
  bool temporary() const { return true; }
};
Err newClientHeartbeatTimeoutError();

class clientPrimaryHealth {
 public:
  // Starts a probe, replacing any still in flight.
  void offer(const heartbeatToken& token);
  // The write time of the pending probe's heartbeat; ignored for any other token or none pending.
  void sent(MonoTime time, std::span<const std::uint8_t> token);
  // True when the payload is exactly the pending token: the probe ends, and its round trip is
  // recorded when the write time is known and lies before `time`.
  bool ack(std::span<const std::uint8_t> payload, MonoTime time);
  // Ends the pending probe without a round trip: the classic session does so once the gateway has
  // confirmed the data path, which proves the primary alive.
  void clear();
  Duration budget(MonoTime now) const;
  // The pending probe has waited its budget since it was written, and neither data on the
  // primary nor a backed-up device side explains the silence.
  bool expired(MonoTime now, bool locallyBlocked);

  // Read and counted without the lock by the session and the primary lane's reader.
  bool pending() const { return pending_.load(std::memory_order_acquire); }
  void addProgress(std::uint64_t n = 1) { progress_.fetch_add(n, std::memory_order_relaxed); }
  // Round-trip times recorded so far.
  std::uint64_t samples() const;

 private:
  Duration budgetLocked(MonoTime now) const;

  std::atomic<bool> pending_{false};
  std::atomic<std::uint64_t> progress_{0};
  mutable std::mutex mu_;
  heartbeatToken token_{};
  std::uint64_t baseline_ = 0;
  MonoTime written_{};
  bool writtenKnown_ = false;
  std::array<Duration, kHeartbeatSamples> rtts_{};
  std::array<MonoTime, kHeartbeatSamples> observed_{};
  std::uint64_t count_ = 0;
};

}  // namespace kv::tunnel
