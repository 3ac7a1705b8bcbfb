// The Linux backend: a TUN interface on /dev/net/tun with a non-blocking descriptor of our own,
// waited on with poll beside an eventfd that Close signals, so a blocked read wakes at once.
//
// Where the kernel offers it, the interface carries a virtio-net header and takes TCP
// segmentation and checksum offload: one read then brings up to 64 KiB of one TCP flow, which is
// cut here into packets of the segment size the kernel names (each with its own headers and
// checksums, written straight into the reader's buffer) and handed out one per receive, and a packet whose checksum the kernel left to us
// gets it. A packet written alone carries an empty header: it is complete as it stands; a batch
// written at once goes as merged TCP segments where it can (tcpCoalescer), each with the header
// that tells the kernel its segment size and the checksum it has to finish. Large segments each
// way take most of the per-packet cost of the system calls and of the kernel's stack off the path.
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "host/tun/device.h"
#include "host/tun/segment.h"

namespace kv::tun {
namespace {

Err sysErr(int e, const std::string& op) { return Err::fromCode(std::error_code(e, std::generic_category()), op); }

// The kernel's virtio-net header, in host byte order on a TUN device; declared here because the
// kernel's own header cannot be included from C++ (a member of it is named `class`).
struct virtio_net_hdr {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
constexpr std::uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;
static_assert(sizeof(virtio_net_hdr) == 10);

constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
constexpr std::size_t kVnetHeader = sizeof(virtio_net_hdr);

// A checksum the kernel left to us: the field holds the pseudo-header's sum; the sum from
// `start` to the end, that field included, completes it.
bool completeChecksum(std::uint8_t* p, std::size_t n, std::size_t start, std::size_t offset) {
  if (start >= n || start + offset + 2 > n) return false;
  auto c = static_cast<std::uint16_t>(~onesSum(std::span<const std::uint8_t>(p + start, n - start)));
  // A UDP checksum of zero means none; its one's complement twin stands in for it.
  if (c == 0 && offset == 6) c = 0xffff;
  p[start + offset] = static_cast<std::uint8_t>(c >> 8);
  p[start + offset + 1] = static_cast<std::uint8_t>(c);
  return true;
}

class tunRing final : public PacketRing {
 public:
  tunRing(int fd, int stop, std::string name, bool vnet)
      : fd_(fd), stop_(stop), name_(std::move(name)), vnet_(vnet) {
    if (vnet_) read_.resize(kMaxPacket + 1);
  }
  ~tunRing() override { release(); }

  Result<std::optional<std::size_t>> receive(std::span<std::uint8_t> buffer) override {
    if (vnet_) return receiveSegment(buffer);
    // The kernel cuts a packet to the buffer it is given and reports only what it copied (measured),
    // so the buffer is followed by a scratch area: a length beyond the caller's buffer shows the
    // short buffer, and the caller's copy stays the only one.
    iovec parts[2] = {{buffer.data(), buffer.size()}, {scratch_.data(), 0}};
    if (buffer.size() < kMaxPacket) parts[1].iov_len = kMaxPacket - buffer.size();
    for (;;) {
      ssize_t n = ::readv(fd_, parts, 2);
      if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return std::optional<std::size_t>();
      return sysErr(errno, "read TUN packet");
    }
  }

  // Packets cut from a segment wait here, so the ring is readable while any are left.
  Result<bool> waitReadable() override {
    {
      std::lock_guard lock(mu_);
      if (cutter_.pending()) return false;
    }
    return waitFor(POLLIN, -1);
  }

  Result<bool> trySend(std::span<const std::uint8_t> packet) override {
    static const virtio_net_hdr kComplete{};
    iovec parts[2] = {{const_cast<virtio_net_hdr*>(&kComplete), kVnetHeader},
                      {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    const int count = vnet_ ? 2 : 1;
    const ssize_t want = static_cast<ssize_t>(packet.size() + (vnet_ ? kVnetHeader : 0));
    for (;;) {
      ssize_t n = ::writev(fd_, vnet_ ? parts : parts + 1, count);
      if (n == want) return true;
      if (n >= 0) return Err::make(errShortWrite);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return false;
      return sysErr(errno, "write TUN packet");
    }
  }

  bool takesSegments() const override { return vnet_; }

  Result<bool> trySendSegment(const segmentOffload& o, std::span<const std::uint8_t> header,
                              std::span<const std::span<const std::uint8_t>> payloads) override {
    if (!vnet_ || payloads.size() > kMaxCoalescedPackets) return Err::make("TUN device: segment not taken");
    virtio_net_hdr h{};
    h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    h.gso_type = o.gsoType;
    h.hdr_len = o.headerLength;
    h.gso_size = o.segmentSize;
    h.csum_start = o.checksumStart;
    h.csum_offset = o.checksumOffset;
    std::array<iovec, 2 + kMaxCoalescedPackets> parts;
    parts[0] = {&h, kVnetHeader};
    parts[1] = {const_cast<std::uint8_t*>(header.data()), header.size()};
    std::size_t want = kVnetHeader + header.size();
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      parts[2 + i] = {const_cast<std::uint8_t*>(payloads[i].data()), payloads[i].size()};
      want += payloads[i].size();
    }
    for (;;) {
      ssize_t n = ::writev(fd_, parts.data(), static_cast<int>(2 + payloads.size()));
      if (n == static_cast<ssize_t>(want)) return true;
      if (n >= 0) return Err::make(errShortWrite);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return false;
      return sysErr(errno, "write TUN segment");
    }
  }

  // A refused write is retried after a plain step on the stop signal, as on Windows, so a
  // descriptor that keeps reporting room while refusing writes cannot make the writer spin.
  Result<bool> waitStop(std::chrono::milliseconds d) override { return waitFor(0, static_cast<int>(d.count())); }

  void signalStop() override {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
  }

  void release() override {
    if (fd_ >= 0) ::close(fd_);
    if (stop_ >= 0) ::close(stop_);
    fd_ = stop_ = -1;
  }

  Result<std::uint32_t> interfaceIndex() override {
    unsigned index = ::if_nametoindex(name_.c_str());
    if (index == 0) return Err::make("adapter interface lookup failed: " + std::to_string(errno));
    return static_cast<std::uint32_t>(index);
  }

 private:
  // True when the stop signal came; also returns when `events` is ready or the time is up.
  Result<bool> waitFor(short events, int timeoutMs) {
    pollfd fds[2] = {{stop_, POLLIN, 0}, {fd_, events, 0}};
    for (;;) {
      int n = ::poll(fds, events != 0 ? 2 : 1, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sysErr(errno, "wait for TUN device");
      return fds[0].revents != 0;
    }
  }

  // The next packet of the segment read last, else the next from the kernel.
  Result<std::optional<std::size_t>> receiveSegment(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(mu_);
    for (;;) {
      if (cutter_.pending()) return std::optional<std::size_t>(cutter_.next(buffer));
      virtio_net_hdr h{};
      iovec parts[2] = {{&h, kVnetHeader}, {read_.data(), read_.size()}};
      const ssize_t got = ::readv(fd_, parts, 2);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return std::optional<std::size_t>();
        return sysErr(errno, "read TUN packet");
      }
      if (static_cast<std::size_t>(got) < kVnetHeader) continue;
      const std::size_t n = static_cast<std::size_t>(got) - kVnetHeader;
      const int gso = h.gso_type & ~VIRTIO_NET_HDR_GSO_ECN;
      if (gso == VIRTIO_NET_HDR_GSO_NONE) {
        if ((h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) && !completeChecksum(read_.data(), n, h.csum_start, h.csum_offset)) {
          continue;  // a checksum position outside the packet: not a packet we can finish
        }
        if (n <= buffer.size()) std::memcpy(buffer.data(), read_.data(), n);
        return std::optional<std::size_t>(n);
      }
      if (gso != VIRTIO_NET_HDR_GSO_TCPV4 && gso != VIRTIO_NET_HDR_GSO_TCPV6) continue;  // never offered
      // Cut packet by packet as they are taken, each straight into the reader's buffer.
      (void)cutter_.start(std::span<const std::uint8_t>(read_.data(), n), h.gso_size);
    }
  }

  int fd_;
  int stop_;
  std::string name_;
  const bool vnet_;
  // Only its length matters, so concurrent reads may share it.
  std::array<std::uint8_t, kMaxPacket> scratch_;
  // With the virtio-net header: what one read brought, and the cut of a large segment.
  std::mutex mu_;
  std::vector<std::uint8_t> read_;
  tcpSegmentCutter cutter_;
};

Err setUp(const std::string& name) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return sysErr(errno, "socket");
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  Err err;
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
    err = sysErr(errno, "read TUN interface flags");
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) < 0) err = sysErr(errno, "bring TUN interface up");
  }
  ::close(s);
  return err;
}

}  // namespace

Result<std::unique_ptr<Device>> Open(std::string_view name) {
  if (name.empty() || name.size() > kMaxAdapterName) return Err::make(errInvalidAdapterName);
  const std::string ifname = linuxInterfaceName(name);
  if (ifname.empty()) return Err::make(errInvalidAdapterName);

  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sysErr(errno, "open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
  bool vnet = true;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // A kernel without the header: the plain device, one packet per call.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    vnet = false;
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      Err e = sysErr(errno, "create TUN adapter (administrator required)");
      ::close(fd);
      return e;
    }
  }
  if (vnet) {
    int size = static_cast<int>(kVnetHeader);
    // Without offloads the header still works; without its size nothing after it would.
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) {
      Err e = sysErr(errno, "set TUN header size");
      ::close(fd);
      return e;
    }
    (void)::ioctl(fd, TUNSETOFFLOAD, kOffloads);
  }
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    Err e = sysErr(errno, "eventfd");
    ::close(fd);
    return e;
  }
  // The Windows adapter is up once its session starts; a TUN interface starts down.
  auto ring = std::make_unique<tunRing>(fd, stop, std::string(ifr.ifr_name), vnet);
  if (Err e = setUp(ifr.ifr_name)) return e;
  return newRingDevice(std::move(ring));
}

}  // namespace kv::tun
