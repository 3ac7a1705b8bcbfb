#include "host/tun/device.h"

#include <condition_variable>
#include <mutex>

namespace kv::tun {

const ErrTag errShortBuffer{"short buffer"};
const ErrTag errInvalidPacketSize{"invalid Wintun packet size"};
const ErrTag errInvalidAdapterName{"invalid adapter name"};

namespace {

constexpr std::size_t kLinuxNameMax = 15;  // IFNAMSIZ - 1

bool validSize(std::size_t n) { return n >= 1 && n <= kMaxPacket; }

class ringDevice final : public Device {
 public:
  explicit ringDevice(std::unique_ptr<PacketRing> ring) : ring_(std::move(ring)) {}
  ~ringDevice() override { Close(); }

  Err Close() override {
    std::unique_lock lock(mu_);
    if (closing_) {
      idle_.wait(lock, [this] { return released_; });
      return {};
    }
    closing_ = true;
    ring_->signalStop();
    // Every wait of an operation also ends on the stop, so this ends; releasing earlier would
    // free what a running read or write still uses.
    idle_.wait(lock, [this] { return ops_ == 0; });
    lock.unlock();
    ring_->release();
    lock.lock();
    released_ = true;
    idle_.notify_all();
    return {};
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    if (!begin()) return Err::make(errEOF);
    operation op(*this);
    for (;;) {
      auto got = ring_->receive(buffer);
      if (!got) return got.error();
      if (*got) {
        const std::size_t n = **got;
        if (!validSize(n)) return Err::make(errInvalidPacketSize);
        if (n > buffer.size()) return Err::make(errShortBuffer);
        return n;
      }
      auto stopped = ring_->waitReadable();
      if (!stopped) return stopped.error();
      if (*stopped) return Err::make(errEOF);
    }
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override { return WriteContext(Context(), packet); }

  Result<std::size_t> WriteContext(const Context& ctx, std::span<const std::uint8_t> packet) override {
    if (!validSize(packet.size())) return Err::make(errInvalidPacketSize);
    if (!begin()) return Err::make(errClosedPipe);
    operation op(*this);
    for (;;) {
      if (Err e = ctx.err()) return e;
      auto sent = ring_->trySend(packet);
      if (!sent) return sent.error();
      if (*sent) return packet.size();
      auto stopped = ring_->waitStop(kWriteRetryWait);
      if (!stopped) return stopped.error();
      if (*stopped) return Err::make(errClosedPipe);
    }
  }

  Result<std::uint32_t> InterfaceIndex() override {
    // Counted like a read or write, so Close never releases the adapter under the lookup.
    if (!begin()) return Err::make(errClosedPipe);
    operation op(*this);
    return ring_->interfaceIndex();
  }

 private:
  struct operation {
    explicit operation(ringDevice& d) : d(d) {}
    ~operation() { d.end(); }
    ringDevice& d;
  };

  bool begin() {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    ++ops_;
    return true;
  }

  void end() {
    std::lock_guard lock(mu_);
    if (--ops_ == 0) idle_.notify_all();
  }

  std::unique_ptr<PacketRing> ring_;
  std::mutex mu_;
  std::condition_variable idle_;
  int ops_ = 0;
  bool closing_ = false;
  bool released_ = false;
};

bool linuxNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

}  // namespace

std::string adapterName(std::uint32_t pid) { return "Kestrova VPN " + std::to_string(pid); }

std::string listedAdapterName(std::uint32_t pid) {
#ifdef _WIN32
  return adapterName(pid);
#else
  return linuxInterfaceName(adapterName(pid));
#endif
}

std::string linuxInterfaceName(std::string_view name) {
  std::string kept;
  for (char c : name) {
    if (linuxNameByte(c)) kept += c;
  }
  if (kept.size() <= kLinuxNameMax) return kept;
  std::size_t digits = 0;
  while (digits < kept.size() && kept[kept.size() - 1 - digits] >= '0' && kept[kept.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits >= kLinuxNameMax) return kept.substr(kept.size() - kLinuxNameMax);
  return kept.substr(0, kLinuxNameMax - digits) + kept.substr(kept.size() - digits);
}

std::unique_ptr<Device> newRingDevice(std::unique_ptr<PacketRing> ring) {
  return std::make_unique<ringDevice>(std::move(ring));
}

}  // namespace kv::tun
