// One end of a real tunnel between two network namespaces, for the netns test and the throughput
// benchmark.
//
//   tunnel_peer gateway --listen ADDR --tun NAME --lanes N --dir DIR [--threads N] [--quic 1]
//     runs the testbed in process with its gateway listening on ADDR and forwarding into the TUN
//     device NAME, issues a device identity, and writes DIR/gateway.json (the tunnel URL, the
//     roots and the device's certificate and key); on SIGTERM it writes DIR/gateway-counters.json.
//     The gateway's connections run on N threads of their own (each connection on one of them,
//     the least busy), the rest of the testbed on one more. With --quic 1 the gateway offers its
//     QUIC endpoint to multipath sessions.
//   tunnel_peer client --dir DIR --tun NAME [--threads N] [--multipath 1] [--quic 1]
//     runs RunClient through the TUN device NAME with the identity from DIR (asking for the
//     multipath session with --multipath 1), and creates DIR/client.ready once the tunnel forwards
//     and DIR/client.lanes once a multipath session has all four lanes; with --quic 1 it dials
//     the gateway's QUIC endpoint and creates DIR/client.pool once slot 3 is the QUIC pool.
//
// Each runs until SIGINT or SIGTERM. The namespaces, addresses and routes are the caller's.
//
// Both keep DIR/gateway.count or DIR/client.count up to date for the benchmark to sample at any
// time: a file mapped into the process holding two little-endian 64-bit counts, the process's
// allocating malloc-family calls so far and (the client's) the packets its device carried.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/base/json.h"
#include "host/base/runtime.h"
#include "host/net/dial.h"
#include "host/platform/memory.h"
#include "host/tun/device.h"
#include "host/tunnel/client/tun_device.h"
#include "host/tunnel/entry/run_client.h"
#include "support/malloc_counter.h"
#include "testbed/control/control_auth.h"
#include "testbed/gateway/endpoint.h"
#include "testbed/testbed.h"

namespace {

using namespace kv;
namespace fs = std::filesystem;

constexpr const char* kTunnelIPv4 = "10.77.0.2";

std::atomic<bool> stopping{false};

void onSignal(int) { stopping = true; }

void waitForSignal() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

int fail(const std::string& message) {
  std::fprintf(stderr, "tunnel_peer: %s\n", message.c_str());
  return 2;
}

Err writeFile(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) return Err::make("cannot write " + tmp.string());
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return ec ? Err::make("cannot rename " + tmp.string()) : Err();
}

Result<std::string> readFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Err::make("cannot read " + path.string());
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct options {
  std::string mode;
  std::string listen = "127.0.0.1";
  std::string tun;
  std::string dir;
  int lanes = 1;
  bool multipath = false;
  bool quic = false;  // the gateway offers QUIC, the client dials it
  unsigned threads = 0;  // I/O threads; 0: half the CPUs, at least two
};

// The counts another process samples: a shared mapping of DIR/<mode>.count.
struct sharedCounts {
  std::atomic<std::uint64_t> allocations{0};
  std::atomic<std::uint64_t> packets{0};
};
static_assert(sizeof(sharedCounts) == 16 && std::atomic<std::uint64_t>::is_always_lock_free);

sharedCounts* mapCounts(const options& o) {
  static sharedCounts unmapped;  // when the file cannot be made: counted all the same, read by no one
  const std::string path = (fs::path(o.dir) / (o.mode + ".count")).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  void* p = MAP_FAILED;
  if (fd >= 0 && ::ftruncate(fd, sizeof(sharedCounts)) == 0) {
    p = ::mmap(nullptr, sizeof(sharedCounts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (fd >= 0) ::close(fd);
  sharedCounts* counts = p == MAP_FAILED ? &unmapped : new (p) sharedCounts;
  kv::test::countMallocCallsAt(&counts->allocations);
  return counts;
}

// The device as the tunnel sees it, counting the packets read from it and written to it.
class countingDevice final : public tunnel::Device, public tunnel::contextPacketWriter {
 public:
  countingDevice(std::shared_ptr<tunnel::tunDevice> d, std::atomic<std::uint64_t>& packets)
      : d_(std::move(d)), packets_(packets) {}
  Err Close() override { return d_->Close(); }
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override { return counted(d_->Read(buffer)); }
  Result<std::optional<std::size_t>> TryRead(std::span<std::uint8_t> buffer) override {
    auto r = d_->TryRead(buffer);
    if (r && *r) add(1);
    return r;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override { return counted(d_->Write(packet)); }
  Result<std::size_t> WriteContext(const Context& ctx, std::span<const std::uint8_t> packet) override {
    return counted(d_->WriteContext(ctx, packet));
  }
  Result<std::size_t> WriteBatchContext(const Context& ctx,
                                        std::span<const std::span<const std::uint8_t>> packets) override {
    auto r = d_->WriteBatchContext(ctx, packets);
    if (r) add(packets.size());
    return r;
  }

 private:
  void add(std::size_t n) { packets_.fetch_add(n, std::memory_order_relaxed); }
  Result<std::size_t> counted(Result<std::size_t> r) {
    if (r) add(1);
    return r;
  }
  std::shared_ptr<tunnel::tunDevice> d_;
  std::atomic<std::uint64_t>& packets_;
};

unsigned ioThreads(const options& o) {
  return o.threads ? o.threads : std::max(2u, std::thread::hardware_concurrency() / 2);
}

int runGateway(const options& o) {
  mapCounts(o);
  auto cfg = testbed::builtinServiceConfig();
  if (!cfg) return fail(cfg.error().message());
  Runtime runtime(1);
  // One io_context per thread: a connection's tasks stay on its thread.
  std::vector<std::unique_ptr<Runtime>> connections;
  testbed::Options opts;
  for (unsigned i = 0; i < ioThreads(o); ++i) {
    connections.push_back(std::make_unique<Runtime>(1));
    opts.gatewayExecutors.push_back(connections.back()->executor());
  }
  opts.config = *cfg;
  opts.loopbackAddress = o.listen;
  opts.admin = "";
  opts.gatewayTunnel.maxLanes = o.lanes;
  opts.gatewayTunnel.tunDevice = o.tun;
  opts.gatewayTunnel.quic = o.quic;
  auto tb = testbed::Testbed::start(runtime.executor(), std::move(opts));
  if (!tb) return fail(tb.error().message());
  auto tunnel = (*tb)->gatewayTunnel(testbed::kDefaultNode);
  auto endpoint = (*tb)->gateway(testbed::kDefaultNode);
  if (!tunnel || !endpoint) return fail("no gateway for " + std::string(testbed::kDefaultNode));

  EVP_PKEY* key = EVP_EC_gen("P-256");
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  std::vector<std::uint8_t> pub(der, der + n);
  OPENSSL_free(der);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* text = nullptr;
  const long size = BIO_get_mem_data(bio, &text);
  const std::string keyPem(text, static_cast<std::size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);

  testbed::RegistrationTerms terms;
  terms.publicKey = base64Encode(pub);
  terms.nodeId = std::string(testbed::kDefaultNode);
  terms.origin = (*tb)->origin();
  terms.gatewayHost = "localhost";
  terms.connectionLeases = false;
  terms.notBefore = std::chrono::system_clock::now() - std::chrono::hours(1);
  terms.notAfter = std::chrono::system_clock::now() + std::chrono::hours(24);
  auto reg = testbed::issueRegistration((*tb)->pki().innerRoot(), terms);
  if (!reg) return fail(reg.error().message());
  tunnel->setLegacyAddress(hexEncode(crypto::sha256(pub)), kTunnelIPv4);

  OrderedJson out = OrderedJson::object();
  out["address"] = o.listen;
  out["port"] = endpoint->port();
  out["innerRoot"] = (*tb)->pki().innerRoot().certPem;
  out["serviceRoot"] = (*tb)->pki().serviceRoot().certPem;
  out["deviceCertificate"] = (*reg)["certificateDER"];
  out["deviceKey"] = keyPem;
  if (Err e = writeFile(fs::path(o.dir) / "gateway.json", dumpJson(out))) return fail(e.message());

  waitForSignal();
  auto& c = tunnel->counters();
  OrderedJson counters = OrderedJson::object();
  counters["sessions"] = c.sessions.load();
  counters["lanes"] = c.lanes.load();
  counters["multipathSessions"] = c.multipathSessions.load();
  counters["bindingViolations"] = c.bindingViolations.load();
  counters["downlinkFull"] = c.downlinkFull.load();
  OrderedJson up = OrderedJson::array();
  OrderedJson down = OrderedJson::array();
  for (int i = 0; i < 7; ++i) {
    up.push_back(c.uplinkByLane[static_cast<std::size_t>(i)].load());
    down.push_back(c.downlinkByLane[static_cast<std::size_t>(i)].load());
  }
  counters["uplinkByLane"] = up;
  counters["downlinkByLane"] = down;
  (void)writeFile(fs::path(o.dir) / "gateway-counters.json", dumpJson(counters));
  (*tb)->stop();
  return 0;
}

int runClient(const options& o) {
  sharedCounts* counts = mapCounts(o);
  auto text = readFile(fs::path(o.dir) / "gateway.json");
  if (!text) return fail(text.error().message());
  auto g = parseJson(*text, 1 << 20);
  if (!g) return fail(g.error().message());
  auto device = tun::Open(o.tun);
  if (!device) return fail(device.error().message());

  tunnel::ClientConfig c;
  const std::string address = (*g)["address"].get<std::string>();
  const auto port = (*g)["port"].get<std::uint16_t>();
  c.URL = "wss://localhost:" + std::to_string(port) + "/v1/tunnel";
  net::TlsConfig inner;
  inner.serverName = "localhost";
  inner.minVersion = net::TlsVersion::Tls13;
  inner.alpn = {"veltrand/3", "veltrand/2"};
  inner.roots = *net::CertPool::fromPem((*g)["innerRoot"].get<std::string>());
  auto cert = base64Decode((*g)["deviceCertificate"].get<std::string>());
  if (!cert) return fail("bad device certificate");
  inner.certificate.assign(cert->begin(), cert->end());
  inner.privateKey = (*g)["deviceKey"].get<std::string>();
  c.InnerTLS = inner;
  c.OuterRoots = *net::CertPool::fromPem((*g)["serviceRoot"].get<std::string>());
  c.ExpectedIP = *IpAddr::parse(kTunnelIPv4);
  c.ForceWSS = true;
  c.ModernSession = o.multipath;
  c.DialContext = [address, port](const Context& ctx, std::string, std::string) {
    return net::dialTcp(ctx, address, port);
  };
  const fs::path ready = fs::path(o.dir) / "client.ready";
  c.OnMode = [ready](path::Mode m) {
    if (m == path::Mode::Wss) (void)writeFile(ready, "wss\n");
  };
  // Once the multipath session has all four lanes: new flows spread over every one of them.
  const fs::path lanes = fs::path(o.dir) / "client.lanes";
  auto allLanes = std::make_shared<std::atomic<bool>>(false);
  // With QUIC, once slot 3 is the pool as well: flows then prefer its four streams.
  const fs::path pool = fs::path(o.dir) / "client.pool";
  auto pooled = std::make_shared<std::atomic<bool>>(false);
  c.OnSessionEvent = [lanes, allLanes, pool, pooled](const tunnel::ClientSessionEvent& e) {
    if (e.Active[0] && e.Active[1] && e.Active[2] && e.Active[3] && !allLanes->exchange(true)) {
      (void)writeFile(lanes, "4\n");
    }
    if (e.Active[4] && e.Active[5] && e.Active[6] && !pooled->exchange(true)) (void)writeFile(pool, "quic\n");
  };
  if (o.quic) {
    c.QUICSocket = [address](const Context&, std::string hostPort)
        -> boost::asio::awaitable<Result<tunnel::ClientQUICSocket>> {
      namespace ip = boost::asio::ip;
      const auto quicPort = static_cast<std::uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
      boost::system::error_code ec;
      const auto remote = ip::make_address(address, ec);
      if (ec) co_return Err::fromCode(ec, "QUIC address");
      ip::udp::socket socket(co_await boost::asio::this_coro::executor);
      socket.open(ip::udp::v4(), ec);
      if (ec) co_return Err::fromCode(ec, "QUIC socket");
      co_return tunnel::ClientQUICSocket{std::move(socket), ip::udp::endpoint(remote, quicPort)};
    };
  }
  c.OnError = [](const Err& e) { std::fprintf(stderr, "tunnel_peer: session ended: %s\n", e.message().c_str()); };

  Runtime runtime(ioThreads(o));
  WithCancel run = withCancel(Context());
  std::promise<std::string> done;
  auto result = done.get_future();
  spawn(runtime.executor(),
        [](Context ctx, std::shared_ptr<tunnel::Device> d, tunnel::ClientConfig cfg,
           std::promise<std::string> p) -> boost::asio::awaitable<void> {
          Err e = co_await tunnel::RunClient(ctx, d, std::move(cfg));
          p.set_value(e.message());
        }(run.ctx,
          std::make_shared<countingDevice>(std::make_shared<tunnel::tunDevice>(std::move(*device)), counts->packets),
          std::move(c), std::move(done)));
  std::thread watcher([&] {
    waitForSignal();
    run.cancel();
  });
  const std::string end = result.get();
  stopping = true;
  watcher.join();
  if (end != "context canceled") return fail("tunnel ended: " + end);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kv::platform::keepFreedMemory();
  options o;
  if (argc < 2) return fail("usage: tunnel_peer gateway|client [options]");
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--listen") {
      o.listen = value;
    } else if (key == "--tun") {
      o.tun = value;
    } else if (key == "--dir") {
      o.dir = value;
    } else if (key == "--lanes") {
      o.lanes = std::stoi(value);
    } else if (key == "--multipath") {
      o.multipath = value == "1";
    } else if (key == "--quic") {
      o.quic = value == "1";
    } else if (key == "--threads") {
      o.threads = static_cast<unsigned>(std::stoul(value));
    } else {
      return fail("unknown option " + std::string(key));
    }
  }
  if (o.dir.empty() || o.tun.empty()) return fail("--dir and --tun are required");
  if (o.mode == "gateway") return runGateway(o);
  if (o.mode == "client") return runClient(o);
  return fail("unknown mode " + o.mode);
}
