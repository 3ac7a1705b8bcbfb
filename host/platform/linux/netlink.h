#pragma once
// One rtnetlink request at a time on a socket (libmnl builds and checks the messages).

#include <sys/socket.h>
#include <sys/time.h>

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace kv::platform::linux_netlink {

inline constexpr std::size_t kBufferBytes = 32'768;  // larger than any one dump message the kernel sends

// The kernel answers a route request at once; the limit only guards against a wedged socket.
inline constexpr timeval kReplyLimit{5, 0};

class Netlink {
 public:
  Netlink() {
    nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (nl_ == nullptr) return;
    ::setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVTIMEO, &kReplyLimit, sizeof kReplyLimit);
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
      mnl_socket_close(nl_);
      nl_ = nullptr;
      return;
    }
    portid_ = mnl_socket_get_portid(nl_);
  }
  ~Netlink() {
    if (nl_ != nullptr) mnl_socket_close(nl_);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // Sends one request and runs `cb` over every answer until the dump ends or the request is
  // acknowledged. 0, or the errno of the failure (the kernel's own for a refused request).
  int request(nlmsghdr* nlh, mnl_cb_t cb, void* data) {
    if (nl_ == nullptr) return EIO;
    nlh->nlmsg_seq = ++seq_;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return errno;
    if (buf_.empty()) buf_.resize(kBufferBytes);
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl_, buf_.data(), buf_.size());
      if (n < 0) return errno;
      int ret = mnl_cb_run(buf_.data(), static_cast<std::size_t>(n), seq_, portid_, cb, data);
      if (ret < 0) return errno != 0 ? errno : EIO;
      if (ret == MNL_CB_STOP) return 0;
    }
  }

 private:
  mnl_socket* nl_ = nullptr;
  unsigned portid_ = 0;
  unsigned seq_ = static_cast<unsigned>(::time(nullptr));
  std::vector<char> buf_;  // the answers' buffer, kept for the socket's later requests
};

}  // namespace kv::platform::linux_netlink
