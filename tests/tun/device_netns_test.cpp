// A real TUN device inside a network namespace of the test's own: packets each way between the
// device and sockets of the namespace, a short read buffer, refusals that the kernel accepts (a
// reset fails a connect, an unreachable fails a connected UDP socket), large segments each way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "host/platform/command.h"
#include "host/tun/device.h"
#include "host/tun/policy_reply.h"
#include "tests/tun/packets.h"

namespace kv::tun {
namespace {

using namespace kv::tun::testing;

constexpr auto kBound = std::chrono::seconds(10);  // a bound against a hang, never waited out when all is well

Err ipCommand(std::vector<std::string> args) {
  auto run = platform::runCommand(Context(), "/usr/bin/ip", args);
  if (run.error) return run.error.wrap(run.output);
  return {};
}

// Closes the device when the bound passes first, so a missing packet fails the test instead of
// hanging it.
class closeAfterBound {
 public:
  explicit closeAfterBound(Device& d)
      : t_([this, &d] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, kBound, [this] { return done_; })) d.Close();
        }) {}
  ~closeAfterBound() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread t_;
};

// The next IPv4 packet of `proto` from the device (the kernel may send IPv6 chatter too).
Bytes readIpv4(Device& dev, std::uint8_t proto) {
  std::uint8_t buf[1500];
  for (;;) {
    auto n = dev.Read(buf);
    if (!n) {
      ADD_FAILURE() << n.error().message();
      return {};
    }
    if (*n >= 20 && (buf[0] >> 4) == 4 && buf[9] == proto) return Bytes(buf, buf + *n);
  }
}

sockaddr_in sockAddr(const char* addr, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  return a;
}

bool waitReadable(int fd) {
  pollfd p{fd, POLLIN | POLLERR, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) == 1;
}

class DeviceNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: creates a network namespace and a TUN device";
    }
    static std::atomic<int> counter{0};
    ns_ = "kvtun-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    ASSERT_FALSE(ipCommand({"netns", "add", ns_}));
    created_ = true;
  }
  void TearDown() override {
    if (created_) {
      EXPECT_FALSE(ipCommand({"netns", "del", ns_}));
    }
  }

  // Runs `body` on a thread that has entered the namespace; the device and sockets it makes live there.
  template <class Body>
  void inNamespace(Body body) {
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      body();
    });
    t.join();
  }

  std::string ns_;
  bool created_ = false;
};

TEST_F(DeviceNetns, PacketsEachWayAndAShortBuffer) {
  inNamespace([&] {
    auto opened = Open("kv test " + std::to_string(::getpid() % 1000));
    ASSERT_TRUE(opened) << opened.error().message();
    auto& dev = **opened;
    closeAfterBound guard(dev);
    const std::string ifname = linuxInterfaceName("kv test " + std::to_string(::getpid() % 1000));
    auto index = dev.InterfaceIndex();
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, ::if_nametoindex(ifname.c_str()));
    ASSERT_FALSE(ipCommand({"-n", ns_, "addr", "add", "10.99.0.1/24", "dev", ifname}));

    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in local = sockAddr("10.99.0.1", 5353);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);

    // Uplink: a datagram to the far side comes out of the device.
    sockaddr_in far = sockAddr("10.99.0.2", 9999);
    const std::string hello = "uplink";
    ASSERT_EQ(::sendto(s, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&far), sizeof far),
              static_cast<ssize_t>(hello.size()));
    Bytes up = readIpv4(dev, 17);
    ASSERT_EQ(up.size(), 20 + 8 + hello.size());
    EXPECT_EQ(Bytes(up.begin() + 16, up.begin() + 20), (Bytes{10, 99, 0, 2}));
    EXPECT_EQ(std::string(up.begin() + 28, up.end()), hello);

    // A packet larger than the read buffer is lost with the short-buffer error; the next one is whole.
    const std::string big(1400, 'x');
    ASSERT_EQ(::sendto(s, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&far), sizeof far),
              static_cast<ssize_t>(big.size()));
    ASSERT_EQ(::sendto(s, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&far), sizeof far),
              static_cast<ssize_t>(hello.size()));
    std::uint8_t small[1280];
    for (;;) {
      auto n = dev.Read(small);
      if (n && (small[0] >> 4) != 4) continue;  // IPv6 chatter of the new link
      ASSERT_FALSE(n) << "a " << *n << "-byte packet came whole";
      EXPECT_TRUE(is(n.error(), errShortBuffer)) << n.error().message();
      break;
    }
    EXPECT_EQ(readIpv4(dev, 17).size(), 20 + 8 + hello.size());

    // Downlink: a datagram written into the device reaches the socket.
    const IpAddr from = ip("10.99.0.2"), to = ip("10.99.0.1");
    Bytes dgram = udp(from, to, 4);
    set16(dgram, 2, 5353);
    std::copy(hello.begin(), hello.begin() + 4, dgram.begin() + 8);
    set16(dgram, 6, 0);
    set16(dgram, 6, refTransport(from, to, 17, dgram));
    const Bytes down = ipv4(from, to, 17, dgram);
    auto wrote = dev.Write(down);
    ASSERT_TRUE(wrote) << wrote.error().message();
    EXPECT_EQ(*wrote, down.size());
    ASSERT_TRUE(waitReadable(s));
    char got[16];
    EXPECT_EQ(::recv(s, got, sizeof got, 0), 4);
    EXPECT_EQ(std::string(got, 4), "upli");
    ::close(s);

    EXPECT_FALSE(dev.Close());
    EXPECT_TRUE(is(dev.Write(down).error(), errClosedPipe));
  });
}

TEST_F(DeviceNetns, TheKernelAcceptsTheRefusals) {
  inNamespace([&] {
    auto opened = Open("kvrefuse");
    ASSERT_TRUE(opened) << opened.error().message();
    auto& dev = **opened;
    closeAfterBound guard(dev);
    ASSERT_FALSE(ipCommand({"-n", ns_, "addr", "add", "10.99.0.1/24", "dev", "kvrefuse"}));
    const IpAddr tun4 = ip("10.99.0.1"), tun6 = ip("fd77:7674::2");

    // A connect refused by a reset.
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in web = sockAddr("10.99.0.2", 443);
    ASSERT_NE(::connect(t, reinterpret_cast<sockaddr*>(&web), sizeof web), 0);
    Bytes syn = readIpv4(dev, 6);
    auto reset = policyReply(syn, tun4, tun6, false);
    ASSERT_TRUE(reset);
    ASSERT_TRUE(reset->isReset);
    ASSERT_TRUE(dev.Write(reset->packet));
    pollfd p{t, POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(t, SOL_SOCKET, SO_ERROR, &soErr, &len);
    EXPECT_EQ(soErr, ECONNREFUSED);
    ::close(t);

    // A connected UDP socket told the destination is unreachable, in both forms.
    struct Form {
      bool noRoute;
      int want;
    };
    for (Form f : {Form{false, EHOSTUNREACH}, Form{true, ENETUNREACH}}) {
      SCOPED_TRACE(f.noRoute ? "no route" : "prohibited");
      int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      // A network-unreachable is a soft error that the socket reports only when asked to.
      int on = 1;
      ASSERT_EQ(::setsockopt(u, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
      sockaddr_in dns = sockAddr("10.99.0.2", 53);
      ASSERT_EQ(::connect(u, reinterpret_cast<sockaddr*>(&dns), sizeof dns), 0);
      ASSERT_EQ(::send(u, "q", 1, 0), 1);
      Bytes query = readIpv4(dev, 17);
      auto refusal = f.noRoute ? DirectRouteFailureReply(query, tun4, tun6)
                               : std::optional<Bytes>(policyReply(query, tun4, tun6, false)->packet);
      ASSERT_TRUE(refusal);
      ASSERT_TRUE(dev.Write(*refusal));
      ASSERT_TRUE(waitReadable(u));
      char c;
      EXPECT_EQ(::recv(u, &c, 1, 0), -1);
      EXPECT_EQ(errno, f.want);
      ::close(u);
    }
  });
}

// The device takes segmentation offload: the kernel hands over a whole flight of a TCP stream at
// once, and every packet read from the device is still one of the interface's MTU, with its own
// headers, checksums and sequence number.
TEST_F(DeviceNetns, LargeSegmentsComeOutAsWholePackets) {
  inNamespace([&] {
    auto opened = Open("kvgso");
    ASSERT_TRUE(opened) << opened.error().message();
    auto& dev = **opened;
    closeAfterBound guard(dev);
    ASSERT_FALSE(ipCommand({"-n", ns_, "addr", "add", "10.99.0.1/24", "dev", "kvgso"}));
    ASSERT_FALSE(ipCommand({"-n", ns_, "link", "set", "kvgso", "mtu", "1280"}));
    const IpAddr local = ip("10.99.0.1"), far = ip("10.99.0.2");

    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in web = sockAddr("10.99.0.2", 80);
    ASSERT_NE(::connect(t, reinterpret_cast<sockaddr*>(&web), sizeof web), 0);
    Bytes syn = readIpv4(dev, 6);
    ASSERT_EQ(syn.size(), 60u) << "a SYN with its options";
    const std::uint32_t isn = be32(syn, 24);
    // The far side accepts with a large window and an MSS that fills the MTU.
    Bytes synAck(24, 0);
    set16(synAck, 0, 80);
    set16(synAck, 2, be16(syn, 20));
    set32(synAck, 4, 7000);
    set32(synAck, 8, isn + 1);
    synAck[12] = 0x60;
    synAck[13] = 0x12;
    set16(synAck, 14, 65535);
    synAck[20] = 2;
    synAck[21] = 4;
    set16(synAck, 22, 1240);
    set16(synAck, 16, refTransport(far, local, 6, synAck));
    ASSERT_TRUE(dev.Write(ipv4(far, local, 6, synAck)));
    pollfd p{t, POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);

    const std::string data(60000, 'd');
    ASSERT_GT(::send(t, data.data(), data.size(), 0), 0);
    std::uint32_t next = isn + 1;
    std::size_t carried = 0;
    std::uint8_t buf[65536];
    // The first flight (the initial window) leaves unacknowledged. After each waiting read the
    // reads that do not wait take what is ready: the rest of the segment cut up, then the kernel's
    // next packets, until it has none.
    std::size_t ready = 0;
    bool waited = false;
    while (carried < 10 * 1240) {
      std::size_t got = 0;
      if (!waited) {
        auto n = dev.Read(buf);
        ASSERT_TRUE(n) << n.error().message();
        got = *n;
        waited = true;
      } else {
        auto n = dev.TryRead(buf);
        ASSERT_TRUE(n) << n.error().message();
        if (!*n) {
          waited = false;
          continue;
        }
        got = **n;
        ++ready;
      }
      Bytes pkt(buf, buf + got);
      if ((pkt[0] >> 4) != 4 || pkt[9] != 6) continue;
      ASSERT_LE(pkt.size(), 1280u) << "a segment came out whole";
      EXPECT_EQ(be16(pkt, 2), pkt.size());
      Bytes header(pkt.begin(), pkt.begin() + 20);
      set16(header, 10, 0);
      EXPECT_EQ(be16(pkt, 10), refChecksum(header));
      Bytes segment(pkt.begin() + 20, pkt.end());
      const std::uint16_t sum = be16(segment, 16);
      set16(segment, 16, 0);
      EXPECT_EQ(sum, refTransport(local, far, 6, segment));
      const std::size_t dataLen = pkt.size() - 20 - static_cast<std::size_t>(pkt[32] >> 4) * 4;
      if (dataLen == 0) continue;  // the handshake's last ACK
      EXPECT_EQ(be32(pkt, 24), next);
      next += static_cast<std::uint32_t>(dataLen);
      carried += dataLen;
    }
    EXPECT_GT(ready, 0u) << "the flight came as one large segment";
    // Nothing more leaves before the far side acknowledges (but for a retransmission or IPv6
    // chatter of the new interface): the read that does not wait says so instead of waiting.
    bool none = false;
    for (int i = 0; i < 1000 && !none; ++i) {
      auto n = dev.TryRead(buf);
      ASSERT_TRUE(n) << n.error().message();
      none = !n->has_value();
    }
    EXPECT_TRUE(none);
    ::close(t);
  });
}

// A batch written at once: a flight of one TCP connection goes to the kernel as one merged
// segment, which it takes (the whole payload reaches the accepted socket, in order), and a
// datagram between its segments still reaches its own socket. IPv4 and IPv6.
TEST_F(DeviceNetns, TheKernelTakesMergedSegments) {
  inNamespace([&] {
    auto opened = Open("kvgro");
    ASSERT_TRUE(opened) << opened.error().message();
    auto& dev = **opened;
    closeAfterBound guard(dev);
    ASSERT_FALSE(ipCommand({"-n", ns_, "addr", "add", "10.99.0.1/24", "dev", "kvgro"}));
    ASSERT_FALSE(ipCommand({"-n", ns_, "addr", "add", "fd99::1/64", "dev", "kvgro", "nodad"}));
    for (bool v6 : {false, true}) {
      SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
      const IpAddr local = ip(v6 ? "fd99::1" : "10.99.0.1"), far = ip(v6 ? "fd99::2" : "10.99.0.2");
      const int family = v6 ? AF_INET6 : AF_INET;
      sockaddr_storage bound{};
      socklen_t boundLen = 0;
      auto bindTo = [&](int fd, std::uint16_t port) {
        if (v6) {
          sockaddr_in6 a{};
          a.sin6_family = AF_INET6;
          a.sin6_port = htons(port);
          std::copy(local.data(), local.data() + 16, a.sin6_addr.s6_addr);
          std::memcpy(&bound, &a, sizeof a);
          boundLen = sizeof a;
        } else {
          sockaddr_in a = sockAddr("10.99.0.1", port);
          std::memcpy(&bound, &a, sizeof a);
          boundLen = sizeof a;
        }
        return ::bind(fd, reinterpret_cast<sockaddr*>(&bound), boundLen);
      };
      int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(bindTo(listener, 8080), 0);
      ASSERT_EQ(::listen(listener, 1), 0);
      int u = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(bindTo(u, 5353), 0);

      auto segment = [&](std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, const Bytes& data) {
        return ipPacket(far, local, 6, tcpSegment(far, local, seq, ack, flags, data, 8080));
      };
      const std::uint32_t isn = 1000;
      ASSERT_TRUE(dev.Write(segment(isn, 0, 0x02, {})));
      std::uint32_t serverIsn = 0;
      for (;;) {
        std::uint8_t buf[1500];
        auto n = dev.Read(buf);
        ASSERT_TRUE(n) << n.error().message();
        Bytes pkt(buf, buf + *n);
        const std::size_t hl = v6 ? 40 : 20;
        if (pkt.size() < hl + 20 || (pkt[0] >> 4) != (v6 ? 6 : 4) || pkt[v6 ? 6 : 9] != 6) continue;
        if (pkt[hl + 13] != 0x12) continue;
        serverIsn = be32(pkt, hl + 4);
        break;
      }
      ASSERT_TRUE(dev.Write(segment(isn + 1, serverIsn + 1, 0x10, {})));
      ASSERT_TRUE(waitReadable(listener));
      int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(conn, 0);

      // 30 segments of 1,000 bytes (the last pushed), a datagram after the tenth.
      Bytes sent;
      std::vector<Bytes> packets;
      for (std::uint32_t i = 0; i < 30; ++i) {
        Bytes data(1000);
        for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(i * 31 + k * 7);
        sent.insert(sent.end(), data.begin(), data.end());
        packets.push_back(segment(isn + 1 + i * 1000, serverIsn + 1, i == 29 ? 0x18 : 0x10, data));
        if (i == 9) {
          Bytes d = udp(far, local, 4);
          set16(d, 2, 5353);
          set16(d, 6, 0);
          set16(d, 6, refTransport(far, local, 17, d));
          packets.push_back(ipPacket(far, local, 17, d));
        }
      }
      std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
      tcpCoalescer plan(128);
      ASSERT_EQ(plan.plan(views).size(), 2u) << "one merged segment and the datagram";
      std::size_t total = 0;
      for (const auto& p : packets) total += p.size();
      auto wrote = dev.WriteBatch(Context(), views);
      ASSERT_TRUE(wrote) << wrote.error().message();
      EXPECT_EQ(*wrote, total);

      Bytes got;
      while (got.size() < sent.size()) {
        ASSERT_TRUE(waitReadable(conn)) << "after " << got.size() << " bytes";
        std::uint8_t buf[65536];
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf, buf + n);
      }
      EXPECT_EQ(got, sent);
      ASSERT_TRUE(waitReadable(u));
      char c[8];
      EXPECT_EQ(::recv(u, c, sizeof c, 0), 4);
      ::close(conn);
      ::close(listener);
      ::close(u);
    }
  });
}

TEST_F(DeviceNetns, CloseWakesABlockedRead) {
  inNamespace([&] {
    // No IPv6 on new links here: the link's own router solicitations would otherwise end the wait.
    std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1\n";
    auto opened = Open(std::string(128, 'k'));
    ASSERT_TRUE(opened) << "a 128-byte name is accepted: " << opened.error().message();
    auto& dev = **opened;
    // The close comes only once the reader sits in its wait for a packet (the kernel shows the
    // thread inside poll), so the read can end only by being woken, not by finding the device closed.
    std::atomic<pid_t> readerTid{0};
    std::thread closer([&] {
      while (readerTid == 0) std::this_thread::yield();
      const std::string syscall = "/proc/self/task/" + std::to_string(readerTid) + "/syscall";
      for (;;) {
        std::ifstream f(syscall);
        long number = -1;
        f >> number;
        if (number == SYS_poll || number == SYS_ppoll) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      dev.Close();
    });
    readerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::uint8_t buf[1280];
    for (;;) {
      auto n = dev.Read(buf);
      if (n) continue;  // the new link's own IPv6 chatter
      EXPECT_TRUE(is(n.error(), errEOF)) << n.error().message();
      break;
    }
    closer.join();
  });
}

}  // namespace
}  // namespace kv::tun
