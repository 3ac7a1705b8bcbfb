#include "host/desktop/manager/session_device.h"

namespace kv::desktop {

cleanupWatch::cleanupWatch(Clock& clock, Duration limit, std::string phase, CleanupObserver observer)
    : clock_(clock), limit_(limit), phase_(std::move(phase)), observer_(std::move(observer)) {}

std::shared_ptr<cleanupWatch> cleanupWatch::start(Clock& clock, Duration limit, std::string phase,
                                                  CleanupObserver observer) {
  auto w = std::make_shared<cleanupWatch>(clock, limit, std::move(phase), std::move(observer));
  std::lock_guard lock(w->mu_);
  w->armLocked();
  return w;
}

cleanupWatch::~cleanupWatch() { finish(); }

void cleanupWatch::armLocked() {
  if (timer_) clock_.cancel(*timer_);
  std::weak_ptr<cleanupWatch> weak = weak_from_this();
  // The id is known only once scheduled; the callback checks it against the armed one, so a
  // timer that a step replaced while it was already firing reports nothing.
  auto id = std::make_shared<Clock::TimerId>(0);
  *id = clock_.schedule(clock_.now() + limit_, [weak, id] {
    if (auto self = weak.lock()) self->fire(*id);
  });
  timer_ = *id;
}

void cleanupWatch::progress() {
  std::lock_guard lock(mu_);
  if (!over_) armLocked();
}

void cleanupWatch::finish() {
  std::lock_guard lock(mu_);
  over_ = true;
  if (timer_) clock_.cancel(*timer_);
  timer_.reset();
}

void cleanupWatch::fire(Clock::TimerId id) {
  {
    std::lock_guard lock(mu_);
    if (over_ || timer_ != id) return;
    over_ = true;
    timer_.reset();
  }
  // Outside the lock: the observer takes the manager's lock, and the clean-up goes on meanwhile.
  if (observer_) observer_(phase_);
}

sessionDevice::sessionDevice(std::unique_ptr<tunnel::Device> device, std::shared_ptr<NetworkSession> network,
                             Clock& clock, CleanupObserver onCleanupTimeout)
    : device_(std::move(device)),
      network_(std::move(network)),
      clock_(clock),
      onCleanupTimeout_(std::move(onCleanupTimeout)) {}

Err sessionDevice::Close() {
  // A second caller waits here until the first close has returned.
  std::call_once(once_, [this] {
    auto watch = cleanupWatch::start(clock_, kCleanupStepLimit, std::string(kDeviceClosePhase), onCleanupTimeout_);
    if (auto* steps = dynamic_cast<cleanupProgressSource*>(network_.get())) {
      std::weak_ptr<cleanupWatch> weak = watch;
      steps->OnCleanupStep([weak] {
        if (auto w = weak.lock()) w->progress();
      });
    }
    Err e = network_->Close();
    watch->progress();
    Err d = device_->Close();
    watch->finish();
    closeError_ = e ? e : d;
  });
  return closeError_;
}

Result<std::size_t> sessionDevice::Read(std::span<std::uint8_t> buffer) { return device_->Read(buffer); }

Result<std::optional<std::size_t>> sessionDevice::TryRead(std::span<std::uint8_t> buffer) {
  return device_->TryRead(buffer);
}

Result<std::size_t> sessionDevice::Write(std::span<const std::uint8_t> packet) { return device_->Write(packet); }

Result<std::size_t> sessionDevice::WriteContext(const Context& ctx, std::span<const std::uint8_t> packet) {
  if (ctx.done()) return ctx.err();
  if (auto* w = dynamic_cast<tunnel::contextPacketWriter*>(device_.get())) return w->WriteContext(ctx, packet);
  return device_->Write(packet);
}

Result<std::size_t> sessionDevice::WriteBatchContext(const Context& ctx,
                                                     std::span<const std::span<const std::uint8_t>> packets) {
  if (ctx.done()) return ctx.err();
  if (auto* w = dynamic_cast<tunnel::contextPacketWriter*>(device_.get())) return w->WriteBatchContext(ctx, packets);
  return contextPacketWriter::WriteBatchContext(ctx, packets);
}

}  // namespace kv::desktop
