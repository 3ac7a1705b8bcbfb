#pragma once
// Sockets pinned to one interface, so that the host's own connections to the service leave
// through the physical interface while the split routes send everything else into the tunnel.
// Windows: IP_UNICAST_IF. Linux: SO_BINDTODEVICE (the reverse-path filter is loosened elsewhere,
// see host_changes.h).

#include <array>
#include <cstdint>

#include "host/base/result.h"
#include "host/platform/handle.h"

namespace kv::platform {

inline constexpr int kIpUnicastIf = 31;  // IP_UNICAST_IF at level IPPROTO_IP (0)

// The option's value: the interface index as 4 bytes in network byte order.
std::array<std::uint8_t, 4> unicastInterfaceValue(std::uint32_t index);

// Pins an IPv4 socket (not yet connected or bound) to the interface `index`.
Err pinSocket(std::intptr_t nativeSocket, std::uint32_t index);

// Marks a descriptor close-on-exec (Linux; a Windows socket is made uninheritable), so a child
// process never holds it.
Err keepFromChildren(std::intptr_t nativeSocket);

// A socket descriptor that closes once, as the system closes sockets (Windows: closesocket).
class OsSocket {
 public:
  OsSocket() = default;
  explicit OsSocket(std::intptr_t s) : s_(s) {}
  ~OsSocket() { close(); }
  OsSocket(OsSocket&& o) noexcept : s_(o.s_) { o.s_ = kClosed; }
  OsSocket& operator=(OsSocket&& o) noexcept {
    if (this != &o) {
      close();
      s_ = o.s_;
      o.s_ = kClosed;
    }
    return *this;
  }
  OsSocket(const OsSocket&) = delete;
  OsSocket& operator=(const OsSocket&) = delete;

  static constexpr std::intptr_t kClosed = -1;
  bool isOpen() const { return s_ != kClosed; }
  std::intptr_t native() const { return s_; }
  // Hands the descriptor over; this object no longer closes it.
  std::intptr_t release() {
    auto s = s_;
    s_ = kClosed;
    return s;
  }
  void close();

 private:
  std::intptr_t s_ = kClosed;
};

// A new IPv4 UDP socket, never inherited by children, pinned to `index` and then bound to
// 0.0.0.0:0.
Result<OsSocket> pinnedUdpSocket(std::uint32_t index);

}  // namespace kv::platform
