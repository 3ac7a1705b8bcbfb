#pragma once
// The packet device the manager hands the tunnel: the network factory's device together with the
// network session, closed once, the session first, so that the machine is clean before the
// adapter goes. Whoever closes first (the tunnel's run on its way out, or the attempt's clean-up)
// does the work under the clean-up watch; a later close returns the first one's result.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/base/clock.h"
#include "host/base/result.h"
#include "host/desktop/network/network_session.h"
#include "host/tunnel/client/client.h"

namespace kv::desktop {

inline constexpr Duration kCleanupStepLimit = std::chrono::seconds(5);
inline constexpr std::string_view kDeviceClosePhase = "network_device_close";

using CleanupObserver = std::function<void(std::string_view phase)>;

// Reports a clean-up that has gone `limit` without completing a step, once, while it keeps
// running: every completed step starts the limit anew, so removing thousands of routes one after
// another is not taken for a clean-up that hangs.
class cleanupWatch : public std::enable_shared_from_this<cleanupWatch> {
 public:
  static std::shared_ptr<cleanupWatch> start(Clock& clock, Duration limit, std::string phase,
                                             CleanupObserver observer);
  ~cleanupWatch();
  cleanupWatch(const cleanupWatch&) = delete;
  cleanupWatch& operator=(const cleanupWatch&) = delete;

  // A step completed.
  void progress();
  // The clean-up returned: nothing is reported after this.
  void finish();

  cleanupWatch(Clock& clock, Duration limit, std::string phase, CleanupObserver observer);  // use start

 private:
  void armLocked();
  void fire(Clock::TimerId id);

  Clock& clock_;
  const Duration limit_;
  const std::string phase_;
  const CleanupObserver observer_;
  std::mutex mu_;
  std::optional<Clock::TimerId> timer_;
  bool over_ = false;  // reported or finished
};

class sessionDevice final : public tunnel::Device, public tunnel::contextPacketWriter {
 public:
  // `onCleanupTimeout` hears of a close that stopped making progress.
  sessionDevice(std::unique_ptr<tunnel::Device> device, std::shared_ptr<NetworkSession> network, Clock& clock,
                CleanupObserver onCleanupTimeout);

  // Blocks until the network session is closed (its recovery may take up to its own limit) and
  // then the device; the network's error wins, the device's counts only after a clean network.
  Err Close() override;
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  Result<std::optional<std::size_t>> TryRead(std::span<std::uint8_t> buffer) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override;
  Result<std::size_t> WriteContext(const Context& ctx, std::span<const std::uint8_t> packet) override;
  Result<std::size_t> WriteBatchContext(const Context& ctx, std::span<const std::span<const std::uint8_t>> packets) override;

 private:
  const std::unique_ptr<tunnel::Device> device_;
  const std::shared_ptr<NetworkSession> network_;
  Clock& clock_;
  const CleanupObserver onCleanupTimeout_;
  std::once_flag once_;
  Err closeError_;
};

}  // namespace kv::desktop
