#pragma once
// The gateway's reading of the IP packets it carries: where a packet goes (its destination), the
// lane a downlink packet belongs on (the keyed flow hash both ends place flows by), and the
// reflection that sends a packet back to where it came from.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "host/base/ip.h"

namespace kv::testbed {

// The destination address of an IPv4 or IPv6 packet; none for anything else.
std::optional<IpAddr> packetDestination(std::span<const std::uint8_t> packet);

// The lane of a packet travelling to the device, 0 to lanes-1: 64-bit FNV-1a over the 16-byte
// session key, the IP version, the transport protocol, the device's address, the remote address,
// the device's port and the remote port, modulo the lane count. Lane 0 with fewer than 2 or more
// than 4 lanes, and for every packet that is not a complete, unfragmented TCP or UDP packet of at
// most 1280 bytes, or that has port 53 on either side.
int downlinkLane(std::span<const std::uint8_t> packet, int lanes, const std::array<std::uint8_t, 16>& key);

// The 37-byte name of a TCP connection that a multipath session binds to a lane: IP version,
// device-side address, remote address (IPv4 in the first 4 bytes, then zeros), device-side port,
// remote port. `towardDevice`: the device side is the destination, else the source. None for
// anything but a complete, unfragmented TCP packet of 40 to 1280 bytes (IPv6 without extension
// headers), and for port 53 on either side.
using flowKeyBytes = std::array<std::uint8_t, 37>;
std::optional<flowKeyBytes> flowKeyOf(std::span<const std::uint8_t> packet, bool towardDevice);

// Swaps source and destination (addresses, and the ports of an unfragmented TCP or UDP packet),
// in place. The checksums stay right: every word they cover is still there. False when the packet
// is no IPv4 or IPv6 packet.
bool reflectPacket(std::span<std::uint8_t> packet);

// Uplink packets of one lane reader gathered for one write to the gateway's device: copied in as
// they are opened (the reader reuses its frame buffer) and written together once the reader has
// no further frame at hand, so that the device can merge a flow's consecutive segments into one.
class uplinkBatch {
 public:
  static constexpr std::size_t kPackets = 64;
  static constexpr std::size_t kBytes = 64 * 1024;

  uplinkBatch() : bytes_(kBytes) {}
  bool empty() const { return count_ == 0; }
  // Whether a packet of `size` bytes still fits.
  bool fits(std::size_t size) const { return count_ < kPackets && used_ + size <= kBytes; }
  // Copies a packet in; the caller has checked that it fits.
  void add(std::span<const std::uint8_t> packet);
  std::span<const std::span<const std::uint8_t>> packets() const { return std::span(packets_).first(count_); }
  void clear() { count_ = used_ = 0; }
  // Trades contents with `o`; the packets' views stay valid, since each buffer moves whole.
  void swap(uplinkBatch& o) noexcept {
    bytes_.swap(o.bytes_);
    std::swap(packets_, o.packets_);
    std::swap(count_, o.count_);
    std::swap(used_, o.used_);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::array<std::span<const std::uint8_t>, kPackets> packets_{};
  std::size_t count_ = 0;
  std::size_t used_ = 0;
};

}  // namespace kv::testbed
