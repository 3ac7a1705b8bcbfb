#pragma once
// UDP sockets on the loopback interface for the datagram batch tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

namespace kv::platform::testing {

using Bytes = std::vector<std::uint8_t>;

struct udpSocket {
  int fd = -1;
  sockaddr_in addr{};
  udpSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~udpSocket() { ::close(fd); }
};

// Datagram i: its size and bytes follow from i, so order and content can be checked.
inline Bytes datagram(std::size_t i) {
  Bytes d(1 + (i * 37) % 600);
  for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<std::uint8_t>(i + k);
  return d;
}

inline std::vector<std::span<const std::uint8_t>> views(const std::vector<Bytes>& ds) {
  return {ds.begin(), ds.end()};
}

}  // namespace kv::platform::testing
