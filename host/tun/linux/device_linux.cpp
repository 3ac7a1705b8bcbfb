// The Linux backend: a TUN interface on /dev/net/tun with a non-blocking descriptor of our own,
// waited on with poll beside an eventfd that Close signals, so a blocked read wakes at once.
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
#include <system_error>

#include "host/tun/device.h"

namespace kv::tun {
namespace {

Err sysErr(int e, const std::string& op) { return Err::fromCode(std::error_code(e, std::generic_category()), op); }

class tunRing final : public PacketRing {
 public:
  tunRing(int fd, int stop, std::string name) : fd_(fd), stop_(stop), name_(std::move(name)) {}
  ~tunRing() override { release(); }

  Result<std::optional<std::size_t>> receive(std::span<std::uint8_t> buffer) override {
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

  Result<bool> waitReadable() override { return waitFor(POLLIN, -1); }

  Result<bool> trySend(std::span<const std::uint8_t> packet) override {
    for (;;) {
      ssize_t n = ::write(fd_, packet.data(), packet.size());
      if (n == static_cast<ssize_t>(packet.size())) return true;
      if (n >= 0) return Err::make(errShortWrite);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return false;
      return sysErr(errno, "write TUN packet");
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

  int fd_;
  int stop_;
  std::string name_;
  // Only its length matters, so concurrent reads may share it.
  std::array<std::uint8_t, kMaxPacket> scratch_;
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
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    Err e = sysErr(errno, "create TUN adapter (administrator required)");
    ::close(fd);
    return e;
  }
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    Err e = sysErr(errno, "eventfd");
    ::close(fd);
    return e;
  }
  // The Windows adapter is up once its session starts; a TUN interface starts down.
  auto ring = std::make_unique<tunRing>(fd, stop, std::string(ifr.ifr_name));
  if (Err e = setUp(ifr.ifr_name)) return e;
  return newRingDevice(std::move(ring));
}

}  // namespace kv::tun
