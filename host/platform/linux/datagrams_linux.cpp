#include "host/platform/datagrams.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/base/error.h"

namespace kv::platform {

namespace {

constexpr std::size_t kDatagramsPerCall = 64;  // datagrams handed to one system call

Err datagramError(int code, const char* what) { return Err::fromCode(std::error_code(code, std::generic_category()), what); }

}  // namespace

Result<std::size_t> sendDatagrams(std::intptr_t socket, const void* to, std::size_t toSize,
                                  std::span<const std::span<const std::uint8_t>> datagrams) {
  std::array<mmsghdr, kDatagramsPerCall> msgs;
  std::array<iovec, kDatagramsPerCall> parts;
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    const std::size_t n = std::min(kDatagramsPerCall, datagrams.size() - sent);
    for (std::size_t i = 0; i < n; ++i) {
      const auto d = datagrams[sent + i];
      parts[i] = iovec{const_cast<std::uint8_t*>(d.data()), d.size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = const_cast<void*>(to);
      msgs[i].msg_hdr.msg_namelen = to ? static_cast<socklen_t>(toSize) : 0;
      msgs[i].msg_hdr.msg_iov = &parts[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int r = ::sendmmsg(static_cast<int>(socket), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return sent;
      if (sent > 0) return sent;  // the refused one's error comes with the next call
      return datagramError(errno, "send datagrams");
    }
    sent += static_cast<std::size_t>(r);
    if (static_cast<std::size_t>(r) < n) return sent;  // full, or the next one is refused
  }
  return sent;
}

Result<std::size_t> receiveDatagrams(std::intptr_t socket, std::span<receivedDatagram> out) {
  std::array<mmsghdr, kDatagramsPerCall> msgs;
  std::array<iovec, kDatagramsPerCall> parts;
  std::size_t got = 0;
  while (got < out.size()) {
    const std::size_t n = std::min(kDatagramsPerCall, out.size() - got);
    for (std::size_t i = 0; i < n; ++i) {
      receivedDatagram& d = out[got + i];
      parts[i] = iovec{d.buffer.data(), d.buffer.size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = d.from.bytes.data();
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(d.from.bytes.size());
      msgs[i].msg_hdr.msg_iov = &parts[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int r = ::recvmmsg(static_cast<int>(socket), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return got;
      if (got > 0) return got;
      return datagramError(errno, "receive datagrams");
    }
    for (int i = 0; i < r; ++i) {
      receivedDatagram& d = out[got + static_cast<std::size_t>(i)];
      d.size = std::min<std::size_t>(msgs[static_cast<std::size_t>(i)].msg_len, d.buffer.size());
      d.cut = (msgs[static_cast<std::size_t>(i)].msg_hdr.msg_flags & MSG_TRUNC) != 0;
      d.from.size = std::min<std::size_t>(msgs[static_cast<std::size_t>(i)].msg_hdr.msg_namelen, d.from.bytes.size());
    }
    got += static_cast<std::size_t>(r);
    if (static_cast<std::size_t>(r) < n) return got;  // nothing more queued
  }
  return got;
}

}  // namespace kv::platform
