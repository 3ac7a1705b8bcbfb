#pragma once
// A packet device in memory: what a test injects is what the tunnel reads from the "adapter", and
// every packet the tunnel writes waits for the test. Writes can be stalled to stand for an adapter
// that stops taking packets; a stalled write gives up only when its context ends.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "host/tunnel/client/client.h"

namespace kv::tunnel::test {

class memoryDevice final : public Device, public contextPacketWriter {
 public:
  using Packet = std::vector<std::uint8_t>;

  void inject(Packet p) {
    std::lock_guard lock(mu_);
    toTunnel_.push_back(std::move(p));
    cv_.notify_all();
  }

  // The next packet the tunnel wrote, waiting up to `limit` for it.
  std::optional<Packet> written(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !fromTunnel_.empty(); })) return std::nullopt;
    Packet p = std::move(fromTunnel_.front());
    fromTunnel_.pop_front();
    return p;
  }

  // Injected packets the tunnel has not read yet.
  std::size_t unread() {
    std::lock_guard lock(mu_);
    return toTunnel_.size();
  }

  void stallWrites(bool on) {
    std::lock_guard lock(mu_);
    stalled_ = on;
    cv_.notify_all();
  }
  // Writes waiting in a stall right now.
  int stalledWriters() {
    std::lock_guard lock(mu_);
    return inStall_;
  }
  int closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Makes the next Read fail with `err` (a broken adapter).
  void failReads(Err err) {
    std::lock_guard lock(mu_);
    readError_ = std::move(err);
    cv_.notify_all();
  }

  Err Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    closed_ = true;
    cv_.notify_all();
    return {};
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || readError_ || !toTunnel_.empty(); });
    if (readError_) return std::exchange(readError_, Err());
    if (closed_) return Err::make(errEOF);
    Packet p = std::move(toTunnel_.front());
    toTunnel_.pop_front();
    const std::size_t n = std::min(p.size(), buffer.size());
    std::copy_n(p.begin(), n, buffer.begin());
    return n;
  }

  Result<std::optional<std::size_t>> TryRead(std::span<std::uint8_t> buffer) override {
    std::lock_guard lock(mu_);
    if (readError_) return std::exchange(readError_, Err());
    if (closed_) return Err::make(errEOF);
    if (toTunnel_.empty()) return std::optional<std::size_t>();
    Packet p = std::move(toTunnel_.front());
    toTunnel_.pop_front();
    const std::size_t n = std::min(p.size(), buffer.size());
    std::copy_n(p.begin(), n, buffer.begin());
    return std::optional<std::size_t>(n);
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override { return WriteContext(Context(), packet); }

  Result<std::size_t> WriteContext(const Context& ctx, std::span<const std::uint8_t> packet) override {
    Context::HookId hook = ctx.onEnd([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++inStall_;
    cv_.wait(lock, [&] { return !stalled_ || closed_ || ctx.done(); });
    --inStall_;
    lock.unlock();
    ctx.removeOnEnd(hook);
    lock.lock();
    if (ctx.done()) return ctx.err();
    if (closed_) return Err::make(errClosedPipe);
    fromTunnel_.emplace_back(packet.begin(), packet.end());
    cv_.notify_all();
    return packet.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> toTunnel_;
  std::deque<Packet> fromTunnel_;
  bool stalled_ = false;
  int inStall_ = 0;
  bool closed_ = false;
  int closes_ = 0;
  Err readError_;
};

}  // namespace kv::tunnel::test
