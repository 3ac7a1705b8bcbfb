// One sendto or recvfrom per datagram: Winsock has no call for several datagrams at once that is
// worth its setup here. The socket is the caller's non-blocking one.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <system_error>

#include "host/platform/datagrams.h"

namespace kv::platform {

namespace {

Err datagramSocketError(int code, const char* what) {
  return Err::fromCode(std::error_code(code, std::system_category()), what);
}

}  // namespace

Result<std::size_t> sendDatagrams(std::intptr_t socket, const void* to, std::size_t toSize,
                                  std::span<const std::span<const std::uint8_t>> datagrams) {
  std::size_t sent = 0;
  for (const auto& d : datagrams) {
    const int r = ::sendto(static_cast<SOCKET>(socket), reinterpret_cast<const char*>(d.data()),
                           static_cast<int>(d.size()), 0, static_cast<const sockaddr*>(to),
                           to ? static_cast<int>(toSize) : 0);
    if (r == SOCKET_ERROR) {
      const int code = WSAGetLastError();
      if (code == WSAEWOULDBLOCK || code == WSAENOBUFS || sent > 0) return sent;
      return datagramSocketError(code, "send datagrams");
    }
    ++sent;
  }
  return sent;
}

// Winsock's receive coalescing is left alone: one datagram per place.
void coalesceDatagrams(std::intptr_t) {}

Result<std::size_t> receiveDatagrams(std::intptr_t socket, std::span<receivedDatagram> out) {
  std::size_t got = 0;
  for (auto& d : out) {
    int fromSize = static_cast<int>(d.from.bytes.size());
    const int r = ::recvfrom(static_cast<SOCKET>(socket), reinterpret_cast<char*>(d.buffer.data()),
                             static_cast<int>(d.buffer.size()), 0, reinterpret_cast<sockaddr*>(d.from.bytes.data()),
                             &fromSize);
    d.cut = false;
    d.segment = 0;
    if (r == SOCKET_ERROR) {
      const int code = WSAGetLastError();
      if (code == WSAEMSGSIZE) {
        d.size = d.buffer.size();
        d.cut = true;
      } else if (code == WSAEWOULDBLOCK || got > 0) {
        return got;
      } else {
        return datagramSocketError(code, "receive datagrams");
      }
    } else {
      d.size = static_cast<std::size_t>(r);
    }
    d.from.size = static_cast<std::size_t>(fromSize);
    ++got;
  }
  return got;
}

}  // namespace kv::platform
