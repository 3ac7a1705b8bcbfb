#include "host/platform/datagrams.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "host/base/error.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // Linux 4.18; older C library headers lack the name
#endif
#ifndef UDP_GRO
#define UDP_GRO 104  // Linux 5.0
#endif

namespace kv::platform {

namespace {

constexpr std::size_t kDatagramsPerCall = 64;  // datagrams handed to one system call
// One segmented send: the system's limit on segments, and the largest UDP payload.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;

// Set once the system refused a segmented send (no segmentation, a route without checksum
// offload, segments larger than the path takes): from then on every datagram goes alone.
std::atomic<bool> segmentsRefused{false};

Err datagramError(int code, const char* what) { return Err::fromCode(std::error_code(code, std::generic_category()), what); }

// How many datagrams from `first` on go as one segmented send: a run of datagrams of the first
// one's size, closed by one that may be shorter (the system cuts the run back at that size).
std::size_t segmentRun(std::span<const std::span<const std::uint8_t>> datagrams, std::size_t first, std::size_t most) {
  const std::size_t size = datagrams[first].size();
  if (size == 0) return 1;
  std::size_t n = 1, bytes = size;
  while (first + n < datagrams.size() && n < most && n < kMaxSegments) {
    const std::size_t next = datagrams[first + n].size();
    if (next == 0 || next > size || bytes + next > kMaxSegmentedBytes) break;
    bytes += next;
    ++n;
    if (next < size) break;
  }
  return n;
}

}  // namespace

// Runs of equal datagrams go as one segmented message each (UDP_SEGMENT): the system passes the
// run through its stack once and cuts it into the datagrams at the end, which costs the sender
// one pass instead of one per datagram. The receiver sees the same datagrams either way.
Result<std::size_t> sendDatagrams(std::intptr_t socket, const void* to, std::size_t toSize,
                                  std::span<const std::span<const std::uint8_t>> datagrams) {
  std::array<mmsghdr, kDatagramsPerCall> msgs;
  std::array<iovec, kDatagramsPerCall> parts;
  std::array<std::size_t, kDatagramsPerCall> counts;  // datagrams per message
  struct segmentControl {
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> bytes;
  };
  std::array<segmentControl, kDatagramsPerCall> controls;
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    const bool segment = !segmentsRefused.load(std::memory_order_relaxed);
    std::size_t m = 0, used = 0;
    while (sent + used < datagrams.size() && used < kDatagramsPerCall) {
      const std::size_t run = segment ? segmentRun(datagrams, sent + used, kDatagramsPerCall - used) : 1;
      msgs[m] = mmsghdr{};
      msgs[m].msg_hdr.msg_name = const_cast<void*>(to);
      msgs[m].msg_hdr.msg_namelen = to ? static_cast<socklen_t>(toSize) : 0;
      msgs[m].msg_hdr.msg_iov = &parts[used];
      msgs[m].msg_hdr.msg_iovlen = run;
      for (std::size_t i = 0; i < run; ++i) {
        const auto d = datagrams[sent + used + i];
        parts[used + i] = iovec{const_cast<std::uint8_t*>(d.data()), d.size()};
      }
      if (run > 1) {
        msgs[m].msg_hdr.msg_control = controls[m].bytes.data();
        msgs[m].msg_hdr.msg_controllen = controls[m].bytes.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(datagrams[sent + used].size());
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      counts[m++] = run;
      used += run;
    }
    const int r = ::sendmmsg(static_cast<int>(socket), msgs.data(), static_cast<unsigned>(m), MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return sent;
      if (counts[0] > 1) {
        // Refused as a segmented send: the same datagrams again, each alone.
        segmentsRefused.store(true, std::memory_order_relaxed);
        continue;
      }
      if (sent > 0) return sent;  // the refused one's error comes with the next call
      return datagramError(errno, "send datagrams");
    }
    for (int i = 0; i < r; ++i) sent += counts[static_cast<std::size_t>(i)];
    if (static_cast<std::size_t>(r) < m) return sent;  // full, or the next one is refused
  }
  return sent;
}

void coalesceDatagrams(std::intptr_t socket) {
  const int on = 1;
  // A kernel without it leaves datagrams one per place: nothing to report.
  (void)::setsockopt(static_cast<int>(socket), SOL_UDP, UDP_GRO, &on, sizeof on);
}

Result<std::size_t> receiveDatagrams(std::intptr_t socket, std::span<receivedDatagram> out) {
  std::array<mmsghdr, kDatagramsPerCall> msgs;
  std::array<iovec, kDatagramsPerCall> parts;
  struct segmentControl {
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> bytes;
  };
  std::array<segmentControl, kDatagramsPerCall> controls;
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
      msgs[i].msg_hdr.msg_control = controls[i].bytes.data();
      msgs[i].msg_hdr.msg_controllen = controls[i].bytes.size();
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
      msghdr& h = msgs[static_cast<std::size_t>(i)].msg_hdr;
      d.cut = (h.msg_flags & MSG_TRUNC) != 0;
      d.from.size = std::min<std::size_t>(h.msg_namelen, d.from.bytes.size());
      d.segment = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0 && static_cast<std::size_t>(size) < d.size) d.segment = static_cast<std::size_t>(size);
        }
      }
    }
    got += static_cast<std::size_t>(r);
    if (static_cast<std::size_t>(r) < n) return got;  // nothing more queued
  }
  return got;
}

}  // namespace kv::platform
