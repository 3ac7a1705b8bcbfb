#include "host/desktop/network/country_route_guard.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "host/platform/adapter.h"
#include "host/tun/policy_reply.h"

namespace kv::desktop {

const ErrTag errInvalidCountryDevice{"invalid country routing device"};
const ErrTag errInvalidPacketRead{"invalid packet read"};

tokenBucket::tokenBucket(Clock& clock, double perSecond, double burst)
    : clock_(clock), perSecond_(perSecond), burst_(burst), tokens_(burst), last_(clock.now()) {}

bool tokenBucket::take() {
  std::lock_guard lock(mu_);
  const MonoTime now = clock_.now();
  if (now > last_) {
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * perSecond_);
    last_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool capturedCN(std::span<const std::uint8_t> packet, const country::Dataset& data) {
  if (packet.size() < 20) return false;
  if ((packet[0] >> 4) == 4) return data.Contains(IpAddr::v4({packet[16], packet[17], packet[18], packet[19]}));
  if (packet.size() < 40 || (packet[0] >> 4) != 6) return false;
  std::array<std::uint8_t, 16> b{};
  std::copy(packet.begin() + 24, packet.begin() + 40, b.begin());
  return data.Contains(IpAddr::v6(b));
}

namespace {

using Packet = std::vector<std::uint8_t>;

class countryRouteGuard final : public tunnel::Device, public tunnel::contextPacketWriter {
 public:
  countryRouteGuard(std::unique_ptr<tunnel::Device> device, tunnel::contextPacketWriter* writer,
                    const country::Dataset* data, IpAddr lease4, IpAddr lease6, std::function<void(const Err&)> failed,
                    Clock& clock)
      : device_(std::move(device)),
        writer_(writer),
        data_(data),
        lease4_(lease4),
        lease6_(lease6),
        life_(withCancel(Context())),
        failed_(std::move(failed)),
        clock_(clock),
        limiter_(clock, kGuardRefusalsPerSecond, kGuardRefusalBurst) {
    replies_ = std::thread([this] { deliverReplies(); });
  }
  ~countryRouteGuard() override { Close(); }

  Err Close() override {
    std::call_once(once_, [this] {
      life_.cancel();
      {
        std::lock_guard lock(enqueueMu_);
        queued_.notify_all();
      }
      closeError_ = device_->Close();
      if (replies_.joinable()) replies_.join();
      std::lock_guard lock(enqueueMu_);
      queue_.clear();
    });
    return closeError_;
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    auto n = readPassed(buffer, true);
    if (!n) return n.error();
    return **n;
  }

  Result<std::optional<std::size_t>> TryRead(std::span<std::uint8_t> buffer) override {
    return readPassed(buffer, false);
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override { return WriteContext(Context(), packet); }

  Result<std::size_t> WriteContext(const Context& ctx, std::span<const std::uint8_t> packet) override {
    if (Err e = ctx.err()) return e;
    if (life_.ctx.done()) return Err::make(errClosedPipe);
    return writer_->WriteContext(ctx, packet);
  }

  Result<std::size_t> WriteBatchContext(const Context& ctx, std::span<const std::span<const std::uint8_t>> packets) override {
    if (Err e = ctx.err()) return e;
    if (life_.ctx.done()) return Err::make(errClosedPipe);
    return writer_->WriteBatchContext(ctx, packets);
  }

 private:
  // The next packet that is not withheld, waiting for one when `wait` (never none then), else
  // none once the device has no packet ready.
  Result<std::optional<std::size_t>> readPassed(std::span<std::uint8_t> buffer, bool wait) {
    for (;;) {
      if (life_.ctx.done()) return Err::make(errClosedPipe);
      auto n = readOnce(buffer, wait);
      if (!n || !*n) return n;
      if (life_.ctx.done()) return Err::make(errClosedPipe);
      if (**n > buffer.size()) return Err::make(errInvalidPacketRead);
      auto packet = buffer.first(**n);
      if (**n == 0 || !capturedCN(packet, *data_)) return n;
      // Withheld. A refusal only while there is room and a token, in that order: a full queue
      // costs no token.
      if (queueFull() || !limiter_.take()) continue;
      auto refusal = tun::DirectRouteFailureReply(packet, lease4_, lease6_);
      if (!refusal) continue;
      if (!queueReply(std::move(*refusal))) return Err::make(errClosedPipe);
    }
  }

  // One read of the device: waiting for a packet when `wait`, else none when it has none ready.
  Result<std::optional<std::size_t>> readOnce(std::span<std::uint8_t> buffer, bool wait) {
    if (!wait) return device_->TryRead(buffer);
    auto got = device_->Read(buffer);
    if (!got) return got.error();
    return std::optional<std::size_t>(*got);
  }

  bool queueFull() {
    std::lock_guard lock(enqueueMu_);
    return queue_.size() >= kGuardReplyQueue;
  }

  // False once the guard has ended; a full queue drops the refusal.
  bool queueReply(Packet p) {
    std::lock_guard lock(enqueueMu_);
    if (life_.ctx.done()) return false;
    if (queue_.size() < kGuardReplyQueue) {
      queue_.push_back(std::move(p));
      queued_.notify_one();
    }
    return true;
  }

  void deliverReplies() {
    for (;;) {
      Packet p;
      {
        std::unique_lock lock(enqueueMu_);
        queued_.wait(lock, [this] { return life_.ctx.done() || !queue_.empty(); });
        if (life_.ctx.done()) return;
        p = std::move(queue_.front());
        queue_.pop_front();
      }
      auto limit = withTimeout(life_.ctx, clock_, kGuardReplyWriteLimit);
      auto wrote = writer_->WriteContext(limit.ctx, p);
      const bool limitEnded = limit.ctx.done();
      limit.cancel();
      if (life_.ctx.done()) return;
      if (!wrote && limitEnded && (is(wrote.error(), errDeadlineExceeded) || is(wrote.error(), errCanceled))) continue;
      Err e = !wrote ? wrote.error() : *wrote < p.size() ? Err::make(errShortWrite) : Err();
      if (e) {
        if (failed_) failed_(e);
        return;
      }
    }
  }

  std::unique_ptr<tunnel::Device> device_;
  tunnel::contextPacketWriter* writer_;
  const country::Dataset* data_;
  IpAddr lease4_, lease6_;
  WithCancel life_;
  std::function<void(const Err&)> failed_;
  Clock& clock_;
  tokenBucket limiter_;
  std::mutex enqueueMu_;
  std::condition_variable queued_;
  std::deque<Packet> queue_;
  std::once_flag once_;
  Err closeError_;
  std::thread replies_;
};

}  // namespace

Result<std::unique_ptr<tunnel::Device>> newCountryRouteGuard(std::unique_ptr<tunnel::Device> device,
                                                             const IpAddr& tunnelV4, std::function<void(const Err&)> failed,
                                                             const IpAddr& tunnelV6, Clock& clock,
                                                             const CountrySource& countryList) {
  auto* writer = dynamic_cast<tunnel::contextPacketWriter*>(device.get());
  if (device == nullptr || writer == nullptr || !tunnelV4.is4()) return Err::make(errInvalidCountryDevice);
  if (!tunnelV6.valid()) {
    const auto b = tunnelV4.bytes4();
    if (b[0] != 10 || b[1] != 77 || b[2] != 0 || b[3] < 2 || b[3] > 254) return Err::make(errInvalidCountryDevice);
  }
  auto data = countryList();
  if (!data) return data.error();
  const IpAddr v6 = tunnelV6.valid() ? tunnelV6 : platform::IPv6Lease(tunnelV4);
  return std::unique_ptr<tunnel::Device>(
      std::make_unique<countryRouteGuard>(std::move(device), writer, *data, tunnelV4, v6, std::move(failed), clock));
}

Result<std::unique_ptr<tunnel::Device>> wrapCountryRouteDevice(std::unique_ptr<tunnel::Device> device,
                                                               const IpAddr& tunnelV4,
                                                               std::function<void(const Err&)> failed,
                                                               const IpAddr& tunnelV6, bool bypassEnabled,
                                                               std::span<const BypassRule>, bool chinaMainland,
                                                               Clock& clock, const CountrySource& countryList) {
  if (!bypassEnabled || !chinaMainland) return device;
  return newCountryRouteGuard(std::move(device), tunnelV4, std::move(failed), tunnelV6, clock, countryList);
}

}  // namespace kv::desktop
