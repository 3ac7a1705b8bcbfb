#pragma once
// Datagrams in batches on a UDP socket of the caller's, in as few system calls as the system
// allows (Linux: sendmmsg and recvmmsg; Windows: one sendto or recvfrom each). Neither call waits,
// whatever the socket's own mode.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "host/base/result.h"

namespace kv::platform {

inline constexpr std::size_t kDatagramAddressSize = 28;  // a sockaddr_in6

// A socket address as the system gives it (a sockaddr of `size` bytes).
struct datagramAddress {
  alignas(8) std::array<std::uint8_t, kDatagramAddressSize> bytes{};
  std::size_t size = 0;
};

// Sends `datagrams`, in order, to `to` (a sockaddr of `toSize` bytes; null for a connected
// socket): how many went, counted from the first. Fewer than all when the socket's buffer filled
// (0 when it was full before the first) or when one was refused, whose error the next call for
// the rest returns.
Result<std::size_t> sendDatagrams(std::intptr_t socket, const void* to, std::size_t toSize,
                                  std::span<const std::span<const std::uint8_t>> datagrams);

// Sends `datagrams` as a UDP sender without its own queue does, in as few calls as the system
// allows: what a full send buffer does not take is dropped with the rest of the batch, a refused
// datagram is dropped alone (a protocol with loss recovery sends either again).
inline void sendDatagramsOrDrop(std::intptr_t socket, const void* to, std::size_t toSize,
                                std::span<const std::span<const std::uint8_t>> datagrams) {
  std::size_t at = 0;
  while (at < datagrams.size()) {
    auto sent = sendDatagrams(socket, to, toSize, datagrams.subspan(at));
    if (!sent) {
      ++at;
      continue;
    }
    if (*sent == 0) break;
    at += *sent;
  }
}

// One place for a received datagram, or for a run of one sender's datagrams that the system
// handed over together (see coalesceDatagrams).
struct receivedDatagram {
  std::span<std::uint8_t> buffer;  // the caller's
  std::size_t size = 0;            // the bytes received into `buffer`
  bool cut = false;                // the datagram was longer than `buffer`; the rest is lost
  // 0: `buffer` holds one datagram. Else the run's datagrams lie one after another, each of this
  // size but the last, which may be shorter.
  std::size_t segment = 0;
  datagramAddress from;
};

// Asks the system to hand a run of one sender's datagrams over in one place (Linux: UDP_GRO), so
// that a burst costs the receiver a pass of its stack per run instead of one per datagram; where
// it cannot, datagrams come one per place as before. A place then wants room for 65,535 bytes, or
// the rest of a run is lost.
void coalesceDatagrams(std::intptr_t socket);

// Takes the datagrams already queued on the socket, up to out.size() places: how many places
// (0 when none).
Result<std::size_t> receiveDatagrams(std::intptr_t socket, std::span<receivedDatagram> out);

// Calls `fn` with each datagram a place holds, in order.
template <class Fn>
void eachDatagram(const receivedDatagram& d, Fn&& fn) {
  const std::size_t step = d.segment ? d.segment : d.size;
  if (step == 0) {
    fn(d.buffer.first(0));
    return;
  }
  for (std::size_t at = 0; at < d.size; at += step) fn(d.buffer.subspan(at, std::min(step, d.size - at)));
}

}  // namespace kv::platform
