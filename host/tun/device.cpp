#include "host/tun/device.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace kv::tun {

const ErrTag errShortBuffer{"short buffer"};
const ErrTag errInvalidPacketSize{"invalid Wintun packet size"};
const ErrTag errInvalidAdapterName{"invalid adapter name"};

namespace {

constexpr std::size_t kLinuxNameMax = 15;  // IFNAMSIZ - 1

bool validSize(std::size_t n) { return n >= 1 && n <= kMaxPacket; }

// Packets one write plan covers; a larger batch is planned in parts.
constexpr std::size_t kPlannedPackets = 128;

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
      auto got = receive(buffer);
      if (!got) return got.error();
      if (*got) return **got;
      auto stopped = ring_->waitReadable();
      if (!stopped) return stopped.error();
      if (*stopped) return Err::make(errEOF);
    }
  }

  Result<std::optional<std::size_t>> TryRead(std::span<std::uint8_t> buffer) override {
    if (!begin()) return Err::make(errEOF);
    operation op(*this);
    return receive(buffer);
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override { return WriteContext(Context(), packet); }

  Result<std::size_t> WriteContext(const Context& ctx, std::span<const std::uint8_t> packet) override {
    if (!validSize(packet.size())) return Err::make(errInvalidPacketSize);
    if (!begin()) return Err::make(errClosedPipe);
    operation op(*this);
    if (Err e = sendWaiting(ctx, [&] { return ring_->trySend(packet); })) return e;
    return packet.size();
  }

  Result<std::size_t> WriteBatch(const Context& ctx, std::span<const std::span<const std::uint8_t>> packets) override {
    for (const auto& p : packets) {
      if (!validSize(p.size())) return Err::make(errInvalidPacketSize);
    }
    if (!begin()) return Err::make(errClosedPipe);
    operation op(*this);
    std::size_t bytes = 0;
    if (!ring_->takesSegments()) {
      for (const auto& p : packets) {
        if (Err e = sendWaiting(ctx, [&] { return ring_->trySend(p); })) return e;
        bytes += p.size();
      }
      return bytes;
    }
    planLease plan(*this);
    tcpCoalescer& coalescer = plan.coalescer();
    for (std::size_t at = 0; at < packets.size(); at += kPlannedPackets) {
      const auto part = packets.subspan(at, std::min(kPlannedPackets, packets.size() - at));
      for (const coalescedWrite& w : coalescer.plan(part)) {
        const auto members = coalescer.members(w);
        if (!w.merged()) {
          if (Err e = sendWaiting(ctx, [&] { return ring_->trySend(part[members[0]]); })) return e;
          bytes += w.bytes;
          continue;
        }
        std::array<std::span<const std::uint8_t>, kMaxCoalescedPackets> payloads;
        for (std::size_t k = 0; k < members.size(); ++k) payloads[k] = coalescer.payload(members[k]);
        const auto header = std::span(w.header).first(w.headerLength);
        Err e = sendWaiting(
            ctx, [&] { return ring_->trySendSegment(w.offload, header, std::span(payloads).first(members.size())); });
        if (e) return e;
        bytes += w.bytes;
      }
    }
    return bytes;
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

  // The plan storage of one batch in progress, taken from the idle ones (made when there is none)
  // and given back when the batch is done: batches of several writers (a gateway's lane readers)
  // go to the system side by side, and no write waits for another's system calls.
  class planLease {
   public:
    explicit planLease(ringDevice& d) : d_(d) {
      std::lock_guard lock(d_.plansMu_);
      if (!d_.idlePlans_.empty()) {
        c_ = std::move(d_.idlePlans_.back());
        d_.idlePlans_.pop_back();
      }
      if (!c_) c_ = std::make_unique<tcpCoalescer>(kPlannedPackets);
    }
    ~planLease() {
      std::lock_guard lock(d_.plansMu_);
      d_.idlePlans_.push_back(std::move(c_));
    }
    planLease(const planLease&) = delete;
    planLease& operator=(const planLease&) = delete;
    tcpCoalescer& coalescer() { return *c_; }

   private:
    ringDevice& d_;
    std::unique_ptr<tcpCoalescer> c_;
  };

  // One packet from the ring, checked; none when the ring is empty.
  Result<std::optional<std::size_t>> receive(std::span<std::uint8_t> buffer) {
    auto got = ring_->receive(buffer);
    if (!got || !*got) return got;
    const std::size_t n = **got;
    if (!validSize(n)) return Err::make(errInvalidPacketSize);
    if (n > buffer.size()) return Err::make(errShortBuffer);
    return got;
  }

  // Tries `send` until the ring takes it, waiting for room in steps: the context's error, or
  // errClosedPipe once closing.
  template <class Send>
  Err sendWaiting(const Context& ctx, Send send) {
    for (;;) {
      if (Err e = ctx.err()) return e;
      Result<bool> sent = send();
      if (!sent) return sent.error();
      if (*sent) return {};
      auto stopped = ring_->waitStop(kWriteRetryWait);
      if (!stopped) return stopped.error();
      if (*stopped) return Err::make(errClosedPipe);
    }
  }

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
  std::mutex plansMu_;  // guards idlePlans_, never held across a system call
  std::vector<std::unique_ptr<tcpCoalescer>> idlePlans_;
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

Result<bool> PacketRing::trySendSegment(const segmentOffload&, std::span<const std::uint8_t>,
                                        std::span<const std::span<const std::uint8_t>>) {
  return Err::make("packet ring: merged segments not taken");
}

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
