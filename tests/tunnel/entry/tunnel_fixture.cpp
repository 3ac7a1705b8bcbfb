#include "tests/tunnel/entry/tunnel_fixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/net/dial.h"
#include "host/tunnel/entry/run_client.h"
#include "testbed/control/control_auth.h"
#include "testbed/gateway/endpoint.h"

namespace kv::tunnel::test {

namespace {

constexpr std::string_view kNode = "testbed-1";

struct deviceKey {
  std::string publicBase64;
  std::vector<std::uint8_t> publicDer;
  std::string privatePem;
};

deviceKey makeDeviceKey() {
  deviceKey k;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  k.publicDer.assign(der, der + n);
  OPENSSL_free(der);
  k.publicBase64 = base64Encode(k.publicDer);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* text = nullptr;
  const long size = BIO_get_mem_data(bio, &text);
  k.privatePem.assign(text, static_cast<std::size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return k;
}

}  // namespace

void tunnelFixture::SetUp() { startGateway(); }

void tunnelFixture::TearDown() {
  stopClient();
  if (tunnel_) tunnel_->stop();
  if (tb_) tb_->stop();
}

void tunnelFixture::startGateway(testbed::TunnelOptions options) {
  if (tb_) tb_->stop();
  auto cfg = testbed::builtinServiceConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  testbed::Options opts;
  opts.config = *cfg;
  opts.admin = "";
  opts.gatewayTunnel = std::move(options);
  auto started = testbed::Testbed::start(gatewayRuntime_.executor(), std::move(opts));
  ASSERT_TRUE(started) << started.error().message();
  tb_ = std::move(*started);
  tunnel_ = tb_->gatewayTunnel(kNode);
  ASSERT_TRUE(tunnel_);
  port_ = tb_->gateway(kNode)->port();

  deviceKey key = makeDeviceKey();
  testbed::RegistrationTerms terms;
  terms.publicKey = key.publicBase64;
  terms.nodeId = std::string(kNode);
  terms.origin = tb_->origin();
  terms.gatewayHost = "localhost";
  terms.connectionLeases = false;
  terms.notBefore = std::chrono::system_clock::now() - std::chrono::hours(1);
  terms.notAfter = std::chrono::system_clock::now() + std::chrono::hours(24);
  auto reg = testbed::issueRegistration(tb_->pki().innerRoot(), terms);
  ASSERT_TRUE(reg) << reg.error().message();
  auto der = base64Decode((*reg)["certificateDER"].get<std::string>());
  ASSERT_TRUE(der);
  deviceCertDer_.assign(der->begin(), der->end());
  deviceKeyPem_ = key.privatePem;
  deviceId = hexEncode(crypto::sha256(key.publicDer));
  tunnel_->setLegacyAddress(deviceId, kTunnelIPv4);
}

ClientConfig tunnelFixture::config() {
  ClientConfig c;
  c.URL = "wss://localhost:" + std::to_string(port_) + "/v1/tunnel";
  net::TlsConfig inner;
  inner.serverName = "localhost";
  inner.minVersion = net::TlsVersion::Tls13;
  inner.alpn = {"veltrand/3", "veltrand/2"};
  inner.roots = *net::CertPool::fromPem(tb_->pki().innerRoot().certPem);
  inner.certificate = deviceCertDer_;
  inner.privateKey = deviceKeyPem_;
  c.InnerTLS = inner;
  c.OuterRoots = *net::CertPool::fromPem(tb_->pki().serviceRoot().certPem);
  c.ExpectedIP = *IpAddr::parse(kTunnelIPv4);
  c.ForceWSS = true;
  c.clock = &clock;
  const std::uint16_t port = port_;
  c.DialContext = [port](const Context& ctx, std::string, std::string) {
    return net::dialTcp(ctx, "127.0.0.1", port);
  };
  clientReports* r = &reports;
  c.OnError = [r, this](const Err& e) {
    std::lock_guard lock(r->mu);
    r->errors.push_back(e.message());
    r->errorTimes.push_back(clock.now());
  };
  c.OnMode = [r](path::Mode m) {
    std::lock_guard lock(r->mu);
    r->modes.push_back(m);
  };
  c.OnRecordState = [r](const RecordState& s) {
    std::lock_guard lock(r->mu);
    r->records.push_back(s);
  };
  c.OnTraffic = [r](std::uint64_t up, std::uint64_t down, std::uint64_t dropped) {
    r->up += up;
    r->down += down;
    r->dropped += dropped;
  };
  c.OnStartupEvent = [r](const startup::ClientStartupEvent& e) {
    std::lock_guard lock(r->mu);
    r->startup.push_back(e);
  };
  c.GatewayManaged = std::make_shared<std::atomic<bool>>(false);
  return c;
}

connectionlease::Configuration tunnelFixture::grantLease(std::string ipv6) {
  connectionlease::Configuration lease;
  lease.Protocol = std::string(connectionlease::kLeaseProtocol);
  lease.Attempt = hexEncode(std::vector<std::uint8_t>(32, 0xab));
  lease.Epoch = 3;
  lease.Generation = 7;
  lease.ExpiresAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                        (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
                        .count();
  lease.Network.IPv4 = kTunnelIPv4;
  lease.Network.IPv4Prefix = 24;
  if (!ipv6.empty()) {
    lease.Network.IPv6 = ipv6;
    lease.Network.IPv6Prefix = 64;
  }
  lease.Network.DNS = {"10.77.0.1"};
  lease.Network.MTU = 1280;
  testbed::GrantedLease g;
  g.lease = lease;
  g.deviceId = deviceId;
  g.nodeId = std::string(kNode);
  tunnel_->grant(g);
  return lease;
}

void tunnelFixture::run(ClientConfig cfg) {
  clientRuntime_ = std::make_unique<Runtime>(2);
  clientCtx_ = withCancel(Context());
  std::promise<std::string> done;
  result_ = done.get_future();
  running_ = true;
  spawn(clientRuntime_->executor(),
        [](Context ctx, std::shared_ptr<Device> d, ClientConfig c,
           std::promise<std::string> p) -> boost::asio::awaitable<void> {
          Err e = co_await RunClient(ctx, d, std::move(c));
          p.set_value(e.message());
        }(clientCtx_.ctx, device, std::move(cfg), std::move(done)));
}

std::optional<std::string> tunnelFixture::finished(std::chrono::milliseconds limit) {
  if (!running_) return std::nullopt;
  if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  running_ = false;
  return result_.get();
}

void tunnelFixture::stopClient() {
  if (running_) {
    clientCtx_.cancel();
    // The clean-up has waits of its own on the tunnel's clock (the multipath session gives its
    // primary stop notice up to 150 ms to be written): the manual clock moves on no faster than
    // real time until RunClient returns.
    bool returned = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(returned = result_.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) &&
           std::chrono::steady_clock::now() < end) {
      clock.advance(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(returned) << "RunClient did not return once cancelled";
    if (returned) finished(std::chrono::milliseconds(0));
  }
  clientRuntime_.reset();
}

bool tunnelFixture::stepUntil(const std::function<bool()>& done, Duration limit, Duration step) {
  // `done` may consume what it looks at (a result): once it held, it holds.
  bool reached = false;
  auto check = [&] { return reached = reached || done(); };
  for (Duration moved{0}; moved <= limit; moved += step) {
    // Time moves in steps the tunnel is waiting for: at once when a timer of its falls due within
    // the step (its tick, a budget), else after a moment of real time, so that a handshake in
    // progress is not overtaken by its own deadlines.
    eventually(
        [&] {
          MonoTime next{};
          return check() || (clock.nextDue(next) && next <= clock.now() + step);
        },
        std::chrono::milliseconds(100));
    if (check()) return true;
    // A moment of real time for what the last step released (echoes, acknowledgements).
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    clock.advance(step);
  }
  return check();
}

namespace {

// The numbers of the entries of a /proc folder of this process (its descriptors, its threads).
template <class F>
void eachEntry(const char* folder, F&& f) {
  DIR* dir = ::opendir(folder);
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const long n = std::strtol(e->d_name, nullptr, 10);
    if (n != own) f(n);
  }
  ::closedir(dir);
}

// The whole of a small file of /proc, or nothing when it cannot be read.
std::string readProc(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

// Whether `fd` is the timer descriptor of an Asio reactor that fires within `horizon`.
bool timerFiresWithin(int fd, std::chrono::nanoseconds horizon) {
  char path[64], target[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(path, target, sizeof target);
  if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)) != "anon_inode:[timerfd]") return false;
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  const std::string info = readProc(path);
  const auto at = info.find("it_value: (");
  long long sec = 0, nsec = 0;
  if (at == std::string::npos || std::sscanf(info.c_str() + at, "it_value: (%lld, %lld)", &sec, &nsec) != 2) {
    return false;
  }
  const auto left = std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec);
  return left > std::chrono::nanoseconds(0) && left <= horizon;  // zero: not armed
}

// The bytes queued on each socket this process holds, either way (for a TCP listener: the
// connections not yet accepted; for a socket of another kind: the memory its queues hold), by
// descriptor; nothing when a real-time timer of the process fires within `horizon`. Each socket
// is asked itself: the system's socket tables (/proc/net/tcp) list every socket of the machine,
// and walking them cost more than all the work of the tests that looked.
std::optional<std::vector<std::array<unsigned long, 3>>> socketQueues(std::chrono::nanoseconds horizon) {
  std::vector<std::array<unsigned long, 3>> queued;
  bool timer = false;
  eachEntry("/proc/self/fd", [&](long n) {
    const int fd = static_cast<int>(n);
    unsigned long tx = 0, rx = 0;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
      if (info.tcpi_state == TCP_LISTEN) {
        rx = info.tcpi_unacked;  // a listener's backlog
      } else {
        int out = 0, in = 0;
        if (::ioctl(fd, SIOCOUTQ, &out) == 0) tx = static_cast<unsigned long>(out);
        if (::ioctl(fd, SIOCINQ, &in) == 0) rx = static_cast<unsigned long>(in);
      }
    } else if (errno == ENOTSOCK) {
      // The gateway's QUIC connections keep their timers (acknowledgements, pacing, loss
      // recovery) on the real clock, Asio's: what such a timer is about to send is on its way too.
      timer = timer || timerFiresWithin(fd, horizon);
    } else if (errno != EBADF) {
      std::array<std::uint32_t, SK_MEMINFO_VARS> mem{};
      len = sizeof mem;
      if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem.data(), &len) == 0) {
        rx = mem[SK_MEMINFO_RMEM_ALLOC];
        tx = mem[SK_MEMINFO_WMEM_ALLOC];
      }
    }
    if (tx != 0 || rx != 0) queued.push_back({static_cast<unsigned long>(fd), tx, rx});
  });
  if (timer) return std::nullopt;
  return queued;
}

// Packets waiting in the kernel's input queue of a CPU this process runs on: loopback traffic
// between the client and the gateway that the kernel has yet to hand to a socket. A busy CPU can
// leave it there, with the softirq that delivers it deferred, for milliseconds; no socket shows
// it meanwhile.
bool packetsInFlight() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  const std::string stat = readProc("/proc/net/softnet_stat");
  // A line per CPU of hexadecimal fields: the 12th is the length of its input queue, the 13th
  // the CPU's number.
  for (std::size_t at = 0; at < stat.size();) {
    const std::size_t eol = std::min(stat.find('\n', at), stat.size());
    const char* p = stat.c_str() + at;
    unsigned long field[13] = {};
    std::size_t k = 0;
    for (char* next = nullptr; k < 13; ++k, p = next) {
      field[k] = std::strtoul(p, &next, 16);
      if (next == p || next > stat.c_str() + eol) break;
    }
    if (k == 13 && field[11] > 0 && field[12] < CPU_SETSIZE && CPU_ISSET(field[12], &allowed)) return true;
    at = eol + 1;
  }
  return false;
}

// A thread of this process, other than the caller, running or ready to run.
bool threadsBusy() {
  const long self = static_cast<long>(::gettid());
  bool busy = false;
  eachEntry("/proc/self/task", [&](long tid) {
    if (busy || tid == self) return;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // the thread has just gone
    char stat[512];
    const ssize_t got = ::read(fd, stat, sizeof stat);
    ::close(fd);
    if (got <= 0) return;
    const std::string_view text(stat, static_cast<std::size_t>(got));
    const auto close = text.rfind(')');
    if (close == std::string_view::npos || close + 2 >= text.size()) return;
    const char state = text[close + 2];
    busy = state == 'R' || state == 'D';
  });
  return busy;
}

// A real-time timer this close is taken for work in progress: the acknowledgement or the paced
// send of the gateway's QUIC connection that the client waits for.
constexpr std::chrono::milliseconds kTimerHorizon{25};

}  // namespace

void tunnelFixture::quiesce(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Quiet twice in a row, a moment apart, with the same bytes queued: bytes that stay where they
  // are while every thread sleeps wait for a peer that does not read (a stalled lane), not for
  // work; a thread woken by bytes that arrived is ready to run at once.
  std::optional<std::vector<std::array<unsigned long, 3>>> last;
  while (std::chrono::steady_clock::now() < end) {
    std::optional<std::vector<std::array<unsigned long, 3>>> now;
    if (!threadsBusy() && !packetsInFlight()) now = socketQueues(kTimerHorizon);
    if (now && last && *now == *last) return;
    last = std::move(now);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool tunnelFixture::advanceUntil(const std::function<bool()>& done, Duration limit, Duration step) {
  for (Duration moved{0}; moved <= limit; moved += step) {
    quiesce();
    if (done()) return true;
    clock.advance(step);
  }
  quiesce();
  return done();
}

bool tunnelFixture::eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<std::uint8_t> udpFromTunnel(std::uint16_t sourcePort, std::uint16_t destPort, std::size_t payload,
                                        const char* remote) {
  const auto src = IpAddr::parse(kTunnelIPv4)->bytes4();
  const auto dst = IpAddr::parse(remote)->bytes4();
  std::vector<std::uint8_t> p(28 + payload, 0);
  std::fill(p.begin() + 28, p.end(), std::uint8_t{0x42});
  const std::size_t total = p.size();
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  p[20] = static_cast<std::uint8_t>(sourcePort >> 8);
  p[21] = static_cast<std::uint8_t>(sourcePort);
  p[22] = static_cast<std::uint8_t>(destPort >> 8);
  p[23] = static_cast<std::uint8_t>(destPort);
  p[24] = static_cast<std::uint8_t>((total - 20) >> 8);
  p[25] = static_cast<std::uint8_t>(total - 20);
  p[26] = p[27] = 0;  // no UDP checksum
  return p;
}

}  // namespace kv::tunnel::test
