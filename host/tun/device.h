#pragma once
// The host's packet device: one layer-3 virtual adapter seen by the tunnel as a device that reads
// and writes one IP packet at a time. Reads block until a packet arrives or the device closes;
// writes give up when their context ends or the device closes. Windows: a Wintun adapter with one
// ring session; Linux: a TUN interface (IFF_TUN | IFF_NO_PI).
//
// Errors recognised by identity: errEOF (a read once closing), errClosedPipe (a write once
// closing), errShortBuffer (a packet larger than the read buffer; the packet is lost) and
// errShortWrite (the system took part of a packet).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/base/context.h"
#include "host/base/error.h"
#include "host/base/result.h"
#include "host/tun/coalesce.h"

namespace kv::tun {

extern const ErrTag errShortBuffer;         // "short buffer"
extern const ErrTag errInvalidPacketSize;   // "invalid Wintun packet size"
extern const ErrTag errInvalidAdapterName;  // "invalid adapter name"

inline constexpr std::size_t kMaxAdapterName = 128;     // bytes
inline constexpr std::size_t kMaxPacket = 65535;        // bytes, both directions
inline constexpr std::uint32_t kRingCapacity = 0x400000;  // bytes per ring session
inline constexpr auto kWriteRetryWait = std::chrono::milliseconds(10);  // a full ring is waited out in steps

class Device {
 public:
  virtual ~Device() = default;
  // Ends the session and releases everything, once, after the reads and writes in progress have
  // left (each of their waits also ends on the stop); always no error. A later call returns once
  // the first has released everything, so no caller may free the device while a close runs.
  virtual Err Close() = 0;
  // One packet into the start of `buffer`: its length.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
  // The same without waiting: none when no packet is ready.
  virtual Result<std::optional<std::size_t>> TryRead(std::span<std::uint8_t> buffer) = 0;
  // WriteContext with a context that never ends.
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> packet) = 0;
  // One packet to the system, waiting while the ring is full: the packet's length.
  virtual Result<std::size_t> WriteContext(const Context& ctx, std::span<const std::uint8_t> packet) = 0;
  // Several packets, each flow's in order: where the device takes offloads, consecutive TCP
  // segments of one flow go to the system as one (tcpCoalescer), the rest one by one as
  // WriteContext writes them. Batches of several tasks may be written at once, side by side; a
  // flow's packets stay in order when one task writes them all. The bytes of all packets, or the first error
  // (errShortWrite when the system took part of a write); what came before it has been written.
  virtual Result<std::size_t> WriteBatch(const Context& ctx, std::span<const std::span<const std::uint8_t>> packets) = 0;
  // The adapter's interface index.
  virtual Result<std::uint32_t> InterfaceIndex() = 0;
};

// "Kestrova VPN <pid>": the adapter name of one host process.
std::string adapterName(std::uint32_t pid);
// The name the system's interface list gives the adapter of `pid`: adapterName on Windows (the
// adapter's friendly name), its linuxInterfaceName on Linux.
std::string listedAdapterName(std::uint32_t pid);

// A Linux interface name for an adapter name: only letters, digits, '.', '-' and '_' are kept
// (the kernel refuses blanks, '/' and ':'), and a result beyond 15 bytes keeps its trailing digits
// (the process id) and as much of the head as fits, so two hosts' adapters stay apart.
// "Kestrova VPN 123456" becomes "KestrovaV123456". Empty when nothing is left.
std::string linuxInterfaceName(std::string_view name);

// Creates the adapter and its session. The caller owns the device and must Close it.
Result<std::unique_ptr<Device>> Open(std::string_view name);

// The primitives of one adapter's packet ring. ringDevice drives them under the device's rules;
// every call but signalStop comes from a counted operation, and release comes after all of them.
class PacketRing {
 public:
  virtual ~PacketRing() = default;
  // The size of the next packet, copied into `buffer` only when it is 1 to 65,535 bytes and fits;
  // the packet leaves the ring either way. None when the ring is empty.
  virtual Result<std::optional<std::size_t>> receive(std::span<std::uint8_t> buffer) = 0;
  // Waits without time limit for a packet or the stop signal: true when stopped.
  virtual Result<bool> waitReadable() = 0;
  // Hands the packet to the system: false when the ring is full.
  virtual Result<bool> trySend(std::span<const std::uint8_t> packet) = 0;
  // Whether the system takes merged TCP segments from this ring (trySendSegment).
  virtual bool takesSegments() const { return false; }
  // Hands the system one merged TCP segment, `header` and then `payloads` in order, with its
  // offload description: false when the ring is full.
  virtual Result<bool> trySendSegment(const segmentOffload& offload, std::span<const std::uint8_t> header,
                                      std::span<const std::span<const std::uint8_t>> payloads);
  // Waits up to `d` for room or the stop signal: true when stopped.
  virtual Result<bool> waitStop(std::chrono::milliseconds d) = 0;
  virtual void signalStop() = 0;
  // Ends the session and frees the adapter's resources.
  virtual void release() = 0;
  virtual Result<std::uint32_t> interfaceIndex() = 0;
};

// The device over a ring: the closing flag, the count of operations in progress, Close once.
std::unique_ptr<Device> newRingDevice(std::unique_ptr<PacketRing> ring);

}  // namespace kv::tun
