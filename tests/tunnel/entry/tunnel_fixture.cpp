#include "tests/tunnel/entry/tunnel_fixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <thread>

#include <time.h>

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
  c.OnTraffic = [r](std::uint64_t up, std::uint64_t down) {
    r->up += up;
    r->down += down;
  };
  c.OnStartupEvent = [r](const ClientStartupEvent& e) {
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

void tunnelFixture::settle(std::chrono::milliseconds limit) {
  const auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const auto before = cpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (cpu() - before < std::chrono::microseconds(500)) return;
  }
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
