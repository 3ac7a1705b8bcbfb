// The Linux side of the session's sockets, interfaces, route notices and watchdog child.
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "host/platform/interfaces.h"
#include "host/platform/pinned_socket.h"
#include "host/platform/linux/spawn_args.h"
#include "host/platform/process.h"
#include "host/platform/route_changes.h"
#include "host/platform/services.h"

extern char** environ;

namespace kv::platform {
namespace {

Err sysErr(int e, const std::string& op) { return Err::fromCode(std::error_code(e, std::generic_category()), op); }

}  // namespace

// Looks the name up in the system's services database. An unknown name and a failed lookup both
// give nullopt.
std::optional<std::uint16_t> tcpServicePort(const std::string& name) {
  servent entry{};
  servent* found = nullptr;
  std::array<char, 4096> scratch{};
  if (::getservbyname_r(name.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  // s_port is in network byte order: port 443 (bytes 01 BB) reads as 47873 on a little-endian
  // machine until ntohs turns it back.
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// SO_BINDTODEVICE takes a name, not an index, so the index is translated first; an index with no
// interface fails there and leaves the socket unchanged.
Err pinSocket(std::intptr_t nativeSocket, std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(index, name) == nullptr) return sysErr(errno, "interface " + std::to_string(index));
  if (::setsockopt(static_cast<int>(nativeSocket), SOL_SOCKET, SO_BINDTODEVICE, name,
                   static_cast<socklen_t>(std::strlen(name))) != 0) {
    return sysErr(errno, "pin socket to " + std::string(name));
  }
  return {};
}

Err keepFromChildren(std::intptr_t nativeSocket) {
  const int fd = static_cast<int>(nativeSocket);
  // The present flags are read first so that setting FD_CLOEXEC keeps the others.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return sysErr(errno, "close-on-exec");
  return {};
}

void OsSocket::close() {
  if (s_ != kClosed) ::close(static_cast<int>(s_));
  // Marking the socket closed makes a second call do nothing, rather than close a descriptor
  // number that has since been reused.
  s_ = kClosed;
}

Result<OsSocket> pinnedUdpSocket(std::uint32_t index) {
  OsSocket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.isOpen()) return sysErr(errno, "udp socket");
  // Pinned before bind, so the socket is already tied to the interface when it gets its port. The
  // zeroed address below means any local address and a port picked by the kernel.
  if (Err e = pinSocket(s.native(), index)) return e;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(static_cast<int>(s.native()), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return sysErr(errno, "bind udp socket");
  }
  return s;
}

// Three outcomes: an error when the system can't be asked, nullopt when the interface is missing
// or down, and otherwise its IPv4 prefixes, which may be an empty list for an interface that is
// up.
Result<std::optional<std::vector<IpPrefix>>> interfaceIPv4(std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(index, name) == nullptr) return std::optional<std::vector<IpPrefix>>();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return sysErr(errno, "interface addresses");
  // Frees the list on every return below.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> keep(list, ::freeifaddrs);
  bool up = false, found = false;
  std::vector<IpPrefix> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || std::strcmp(a->ifa_name, name) != 0) continue;
    found = true;
    up = up || (a->ifa_flags & IFF_UP) != 0;
    // Comes after found and up are set: an entry of another family still proves that the interface
    // exists and tells its state.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_netmask == nullptr) continue;
    std::array<std::uint8_t, 4> b{}, m{};
    std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    std::memcpy(m.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, 4);
    int bits = 0;
    for (auto byte : m) bits += __builtin_popcount(byte);
    out.emplace_back(IpAddr::v4(b), bits);
  }
  if (!found) {
    // An interface without any address is not listed by getifaddrs: read its flags alone.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return sysErr(errno, "socket");
    ifreq ifr{};
    // Copied without a terminator; ifr is zeroed and the name is shorter than IF_NAMESIZE, so a
    // zero byte always follows it.
    std::memcpy(ifr.ifr_name, name, std::strlen(name));
    const bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ::close(s);
    // A failed ioctl counts as down, for instance when the interface went away after its name was
    // looked up.
    up = ok && (ifr.ifr_flags & IFF_UP) != 0;
  }
  if (!up) return std::optional<std::vector<IpPrefix>>();
  return std::optional<std::vector<IpPrefix>>(std::move(out));
}

const ErrTag errRouteNotificationsUnavailable{"route notifications unavailable"};

// Runs onChange on a thread of its own whenever routes change, until the returned function is
// called or its last copy is destroyed; dropping the result therefore ends the watch. onChange
// must not call that function, since halt would then join the thread it is running on.
Result<std::function<void()>> observeRouteChanges(std::function<void()> onChange) {
  // Nonblocking, so that the inner read loop can empty the socket and return to poll instead of
  // hanging in a read.
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (nl == nullptr) return Err::make(errRouteNotificationsUnavailable);
  if (mnl_socket_bind(nl, RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(nl);
    return Err::make(errRouteNotificationsUnavailable);
  }
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    mnl_socket_close(nl);
    return Err::make(errRouteNotificationsUnavailable);
  }
  // Stops once, from the returned function or when the last copy of it goes.
  struct Listener {
    mnl_socket* nl;
    int stop;
    std::thread thread;
    std::atomic<bool> stopped{false};
    void halt() {
      // Only the first caller goes on; without this the destructor, after an explicit stop, would
      // close both descriptors again. A second caller returns at once, even if the first is still
      // joining.
      if (stopped.exchange(true)) return;
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop, &one, sizeof one);
      // The join comes before the closes, so the thread never polls a closed or reused descriptor.
      if (thread.joinable()) thread.join();
      mnl_socket_close(nl);
      ::close(stop);
    }
    ~Listener() { halt(); }
  };
  auto listener = std::make_shared<Listener>();
  listener->nl = nl;
  listener->stop = stop;
  // Captures the raw socket and descriptor, not the shared Listener: a thread holding its own
  // owner would keep it alive, and dropping the returned function would no longer stop it.
  listener->thread = std::thread([nl, stop, onChange = std::move(onChange)] {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
      pollfd fds[2] = {{stop, POLLIN, 0}, {mnl_socket_get_fd(nl), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is looked at before the socket, so pending route messages are not reported once a
      // stop is seen.
      if (fds[0].revents) return;
      // Any message of the groups (or an overrun, which lost some) is a change; one notice per
      // read is enough, since the receiver only asks for a fresh look at the whole table.
      bool changed = false;
      for (;;) {
        ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
        if (n > 0 || (n < 0 && errno == ENOBUFS)) {
          changed = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Normally EAGAIN: the queue is empty, and a burst of messages has become one notice.
        break;
      }
      if (changed) onChange();
    }
  });
  return std::function<void()>([listener] { listener->halt(); });
}

Result<std::string> currentExecutable() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return sysErr(errno, "own executable");
  // readlink writes no terminator; its return value is the path's length, which trims the
  // zero-filled buffer.
  path.resize(static_cast<std::size_t>(n));
  return path;
}

// Starts the program detached from the host's standard streams and returns its pid with a pidfd.
// The pidfd is what terminateChild and reapChild work on.
Result<ChildProcess> startChild(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv = linux_spawn::argvOf(program, args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The child runs on when the host's session ends: its own process group, so that a signal for
  // the host's group (a terminal's Ctrl-C) does not reach it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, hence rc here.
  if (rc != 0) return sysErr(rc, "start " + program);
  ChildProcess child;
  child.pid = static_cast<std::uint32_t>(pid);
  // An exited child normally keeps its pid until it is reaped, so this opens the right process
  // even if the child has already ended.
  child.handle = OsHandle(static_cast<OsHandle::Native>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!child.handle.isOpen()) {
    // errno is taken before kill and waitpid can overwrite it. The child is then ended and reaped,
    // since the caller gets no handle to do so.
    Err e = sysErr(errno, "watch " + program);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return e;
  }
  return child;
}

// Sends SIGKILL and does not wait; a child that is already gone (ESRCH) counts as success. The
// exited child stays a zombie until reapChild collects it.
Err terminateChild(const ChildProcess& child) {
  // Through the pidfd: a reaped child's id may belong to another process by now.
  if (::syscall(SYS_pidfd_send_signal, static_cast<int>(child.handle.native()), SIGKILL, nullptr, 0) != 0 &&
      errno != ESRCH) {
    return sysErr(errno, "end child " + std::to_string(child.pid));
  }
  return {};
}

// Blocks until the child exits, so a child that should end now needs terminateChild first. Only
// EINTR repeats the wait; any other failure, such as a child already reaped, returns quietly.
void reapChild(const ChildProcess& child) {
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(child.handle.native()), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

}  // namespace kv::platform
