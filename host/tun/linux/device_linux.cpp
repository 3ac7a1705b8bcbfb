// The Linux backend: a TUN interface on /dev/net/tun with a non-blocking descriptor of our own,
// waited on with poll beside an eventfd that Close signals, so a blocked read wakes at once.
//
// Where the kernel offers it, the interface carries a virtio-net header and takes TCP
// segmentation and checksum offload: one read then brings up to 64 KiB of one TCP flow, which is
// cut here into packets of the segment size the kernel names (each with its own headers and
// checksums) and handed out one per receive, and a packet whose checksum the kernel left to us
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
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpCwr = 0x80;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

// The one's complement sum of big-endian 16-bit words, not yet folded.
std::uint64_t sumWords(const std::uint8_t* p, std::size_t n, std::uint64_t sum = 0) {
  for (; n >= 2; p += 2, n -= 2) sum += be16(p);
  if (n) sum += std::uint32_t{p[0]} << 8;
  return sum;
}
std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// A checksum the kernel left to us: the field holds the pseudo-header's sum; the sum from
// `start` to the end, that field included, completes it.
bool completeChecksum(std::uint8_t* p, std::size_t n, std::size_t start, std::size_t offset) {
  if (start >= n || start + offset + 2 > n) return false;
  std::uint16_t c = fold(sumWords(p + start, n - start));
  // A UDP checksum of zero means none; its one's complement twin stands in for it.
  if (c == 0 && offset == 6) c = 0xffff;
  put16(p + start + offset, c);
  return true;
}

// Cuts one TCP segment of `n` bytes into packets carrying `mss` bytes of payload each, appended to
// `out` (their starts in `starts`). False when the packet is no TCP packet this can cut.
bool segmentTcp(const std::uint8_t* p, std::size_t n, std::size_t mss, std::vector<std::uint8_t>& out,
                std::vector<std::size_t>& starts) {
  if (n < 20 || mss == 0) return false;
  const int version = p[0] >> 4;
  std::size_t ipLen = 0;
  if (version == 4) {
    ipLen = std::size_t{p[0] & 0x0fu} * 4;
    if (ipLen < 20 || p[9] != kTcp) return false;
  } else if (version == 6) {
    ipLen = 40;
    if (n < 40 || p[6] != kTcp) return false;
  } else {
    return false;
  }
  if (n < ipLen + 20) return false;
  const std::size_t tcpLen = static_cast<std::size_t>(p[ipLen + 12] >> 4) * 4;
  const std::size_t headers = ipLen + tcpLen;
  if (tcpLen < 20 || headers > n) return false;
  const std::uint32_t seq = be32(p + ipLen + 4);
  const std::uint8_t flags = p[ipLen + 13];
  const std::uint16_t id = version == 4 ? be16(p + 4) : 0;
  const std::size_t payload = n - headers;
  const std::size_t addrAt = version == 4 ? 12 : 8;
  const std::size_t addrLen = version == 4 ? 4 : 16;
  std::size_t index = 0;
  for (std::size_t off = 0; off < payload || (off == 0 && payload == 0); off += mss, ++index) {
    const std::size_t chunk = std::min(mss, payload - off);
    const bool last = off + chunk >= payload;
    const std::size_t at = out.size();
    starts.push_back(at);
    out.insert(out.end(), p, p + headers);
    out.insert(out.end(), p + headers + off, p + headers + off + chunk);
    std::uint8_t* q = out.data() + at;
    std::uint8_t* tcp = q + ipLen;
    if (version == 4) {
      put16(q + 2, static_cast<std::uint32_t>(headers + chunk));
      put16(q + 4, static_cast<std::uint16_t>(id + index));
      put16(q + 10, 0);
      put16(q + 10, fold(sumWords(q, ipLen)));
    } else {
      put16(q + 4, static_cast<std::uint32_t>(tcpLen + chunk));
    }
    put32(tcp + 4, seq + static_cast<std::uint32_t>(off));
    std::uint8_t f = flags;
    if (!last) f &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
    if (index > 0) f &= static_cast<std::uint8_t>(~kTcpCwr);
    tcp[13] = f;
    put16(tcp + 16, 0);
    const std::size_t segment = tcpLen + chunk;
    std::uint64_t sum = sumWords(q + addrAt, 2 * addrLen);
    sum += kTcp;
    sum += segment & 0xffff;
    sum += segment >> 16;
    put16(tcp + 16, fold(sumWords(tcp, segment, sum)));
    if (payload == 0) break;
  }
  return true;
}

class tunRing final : public PacketRing {
 public:
  tunRing(int fd, int stop, std::string name, bool vnet)
      : fd_(fd), stop_(stop), name_(std::move(name)), vnet_(vnet) {
    if (vnet_) {
      read_.resize(kMaxPacket + 1);
      segments_.reserve(2 * (kMaxPacket + 1));
    }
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
      if (next_ < starts_.size()) return false;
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
      if (next_ < starts_.size()) {
        const std::size_t at = starts_[next_];
        const std::size_t end = next_ + 1 < starts_.size() ? starts_[next_ + 1] : segments_.size();
        ++next_;
        const std::size_t n = end - at;
        if (n <= buffer.size()) std::memcpy(buffer.data(), segments_.data() + at, n);
        return std::optional<std::size_t>(n);
      }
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
      segments_.clear();
      starts_.clear();
      next_ = 0;
      if (gso != VIRTIO_NET_HDR_GSO_TCPV4 && gso != VIRTIO_NET_HDR_GSO_TCPV6) continue;  // never offered
      if (!segmentTcp(read_.data(), n, h.gso_size, segments_, starts_)) starts_.clear();
    }
  }

  int fd_;
  int stop_;
  std::string name_;
  const bool vnet_;
  // Only its length matters, so concurrent reads may share it.
  std::array<std::uint8_t, kMaxPacket> scratch_;
  // With the virtio-net header: what one read brought and the packets cut from it.
  std::mutex mu_;
  std::vector<std::uint8_t> read_;
  std::vector<std::uint8_t> segments_;
  std::vector<std::size_t> starts_;
  std::size_t next_ = 0;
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
