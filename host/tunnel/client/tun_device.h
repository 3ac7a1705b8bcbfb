#pragma once
// The packet device (host/tun) as the tunnel sees it, with the write that gives up when its
// context ends and the batch write that merges TCP segments.

#include <memory>
#include <span>

#include "host/tun/device.h"
#include "host/tunnel/client/client.h"

namespace kv::tunnel {

class tunDevice final : public Device, public contextPacketWriter {
 public:
  explicit tunDevice(std::unique_ptr<tun::Device> d) : d_(std::move(d)) {}
  Err Close() override { return d_->Close(); }
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override { return d_->Read(buffer); }
  Result<std::optional<std::size_t>> TryRead(std::span<std::uint8_t> buffer) override { return d_->TryRead(buffer); }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override { return d_->Write(packet); }
  Result<std::size_t> WriteContext(const Context& ctx, std::span<const std::uint8_t> packet) override {
    return d_->WriteContext(ctx, packet);
  }
  Result<std::size_t> WriteBatchContext(const Context& ctx, std::span<const std::span<const std::uint8_t>> packets) override {
    return d_->WriteBatch(ctx, packets);
  }

 private:
  std::unique_ptr<tun::Device> d_;
};

}  // namespace kv::tunnel
