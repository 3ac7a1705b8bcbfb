// The control transport against the reference service on 127.0.0.1: the direct route, the way
// through an authenticated control proxy when the direct route is cut (trusted time, proxy login,
// CONNECT with the issued credential, the control server's TLS inside the tunnel), a refused
// tunnel that forces a new login, what the proxies admit, and a re-dialed copy.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <gtest/gtest.h>

#include <atomic>

#include "host/base/encoding.h"
#include "host/desktop/control/control_fallback.h"
#include "host/desktop/store/device_key.h"
#include "host/net/errors.h"
#include "host/trustedtime/clock.h"
#include "testbed_fixture.h"

namespace kv::desktop {
namespace {

namespace asio = boost::asio;

// The device key's signature as the login sends it: ECDSA over SHA-256, DER, standard Base64.
SignFn signerFor(std::vector<std::uint8_t> pkcs8) {
  return [pkcs8](std::string_view text) -> Result<std::string> {
    const unsigned char* p = pkcs8.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size()));
    EVP_PKEY* key = info ? EVP_PKCS82PKEY(info) : nullptr;
    PKCS8_PRIV_KEY_INFO_free(info);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = 0;
    std::vector<std::uint8_t> sig;
    bool ok = key && md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    if (ok) {
      sig.resize(len);
      ok = EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
      sig.resize(len);
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    if (!ok) return Err::make("test signer failed");
    return base64Encode(sig);
  };
}

class ControlFallbackLoopback : public ::testing::Test, protected bootstrapdns::test::TestbedFixture {
 protected:
  ControlFallbackLoopback() {
    const auto& cfg = tb().config();
    origin = cfg.controlOrigin;
    // The built-in proxy addresses on their port: the only ones the proxy login dials.
    for (const auto& p : cfg.proxies) proxies.push_back(p.url);

    trustedtime::ClockOptions co;
    co.publicKey = cfg.timeProofPublicKey;
    co.label = cfg.labels.timeProof;
    co.controlOrigin = origin;
    co.routes = {url("control") + "/v1/time", url("proxy-1") + "/v1/time", url("proxy-2") + "/v1/time",
                 url("proxy-3") + "/v1/time"};
    trusted = *trustedtime::Clock::New(std::move(co));

    auto key = NewState();
    ProxyCredentialOptions po;
    po.origin = origin;
    po.publicKeyDer = *devicePublicKey(*key);
    po.sign = signerFor(*key);
    po.proxies = proxies;
    po.caPem = cfg.proxyCaPem;
    po.label = cfg.labels.proxyLogin;
    po.trusted = trusted;
    auto c = ControlProxyCredentials::New(std::move(po));
    EXPECT_TRUE(c) << c.error().message();
    creds = *c;

    // The fallback as the host builds it, with credentials of its own.
    ControlTransportSetup setup;
    setup.origin = origin;
    setup.proxies = proxies;
    setup.proxyCaPem = cfg.proxyCaPem;
    setup.proxyLoginLabel = cfg.labels.proxyLogin;
    setup.publicKeyDer = *devicePublicKey(*key);
    setup.sign = signerFor(*key);
    setup.trusted = trusted;
    // A sanitizer build on a busy machine can take longer than the built-in limits for a first
    // handshake; no test here depends on a health check running out of time.
    setup.directHealthLimit = std::chrono::seconds(30);
    setup.proxyHealthLimit = std::chrono::seconds(30);
    auto f = newControlTransport(std::move(setup), base(directDial()));
    EXPECT_TRUE(f) << f.error().message();
    fb = *f;
  }

  // The control server's name leads to its loopback port unless the direct route is cut; a proxy
  // address on port 3128 leads to that proxy's port.
  net::DialFn directDial() {
    std::vector<std::pair<std::string, std::uint16_t>> proxyPorts;
    for (std::size_t i = 0; i < tb().config().proxies.size(); ++i) {
      proxyPorts.emplace_back(tb().config().proxies[i].address.toString(), port("proxy-" + std::to_string(i + 1)));
    }
    return [this, port = port("control"), host = tb().config().controlHost, proxyPorts](
               const Context& ctx, std::string h, std::uint16_t p) {
      if (h == host) {
        h = "127.0.0.1";
        p = port;
        if (directCut) return net::dialTcp(ctx, "127.0.0.1", 1);
      }
      for (const auto& [address, loopbackPort] : proxyPorts) {
        if (h == address && p == 3128) return net::dialTcp(ctx, "127.0.0.1", loopbackPort);
      }
      return net::dialTcp(ctx, std::move(h), p);
    };
  }

  std::shared_ptr<net::Transport> base(net::DialFn dial) {
    net::TransportSettings s;
    s.dial = std::move(dial);
    s.tls.roots = serviceRoots();
    s.tls.minVersion = net::TlsVersion::Tls12;
    return std::make_shared<net::Transport>(std::move(s));
  }

  Result<net::Response> get(const std::shared_ptr<net::RoundTripper>& rt) {
    net::Request r;
    r.url = origin + "/v1/client-update?platform=windows&channel=stable&architecture=amd64&os=10";
    return run([rt, r]() -> asio::awaitable<Result<net::Response>> { co_return co_await rt->roundTrip(Context(), r); });
  }

  std::vector<testbed::LogEntry> entries(const std::string& target, const std::string& path) {
    std::vector<testbed::LogEntry> out;
    for (const auto& e : tb().log().entries()) {
      if (e.target == target && e.path == path) out.push_back(e);
    }
    return out;
  }
  std::string connectPath() { return tb().config().controlHost + ":" + std::to_string(tb().config().controlPort); }

  std::string origin;
  std::vector<std::string> proxies;
  std::atomic<bool> directCut{false};
  std::shared_ptr<trustedtime::Clock> trusted;
  std::shared_ptr<ControlProxyCredentials> creds;
  std::shared_ptr<ControlFallback> fb;
};

TEST_F(ControlFallbackLoopback, TheDirectRouteCarriesRequestsWhileItWorks) {
  auto r = get(fb);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"release":null})");
  EXPECT_EQ(fb->diagnostics()["route"], "direct");
  EXPECT_EQ(entries("control", "/v1/client-update").size(), 2u) << "the health check, then the request";
  EXPECT_TRUE(entries("proxy-1", "/v1/proxy/challenge").empty());
}

TEST_F(ControlFallbackLoopback, AProxyCarriesRequestsWhenTheDirectRouteIsCut) {
  directCut = true;
  auto r = get(fb);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  OrderedJson d = fb->diagnostics();
  EXPECT_EQ(d["route"], "proxy_1");
  EXPECT_EQ(d["lastEvent"], "proxy_selected");

  EXPECT_EQ(entries("proxy-1", "/v1/proxy/challenge").size(), 1u);
  EXPECT_EQ(entries("proxy-1", "/v1/proxy/credential").size(), 1u);
  auto tunnels = entries("proxy-1", connectPath());
  ASSERT_FALSE(tunnels.empty());
  for (const auto& t : tunnels) {
    EXPECT_EQ(t.method, "CONNECT");
    EXPECT_EQ(t.status, 200);
    std::map<std::string, std::string> h(t.headers.begin(), t.headers.end());
    EXPECT_EQ(h["proxy-authorization"].rfind("Basic sha256:", 0), 0u) << "logged only as a digest";
  }
  EXPECT_EQ(entries("control", "/v1/client-update").size(), 2u) << "through the tunnel to the control server";

  // Later tunnels reuse the credential.
  fb->closeIdleConnections();
  ASSERT_TRUE(get(fb));
  EXPECT_EQ(entries("proxy-1", "/v1/proxy/challenge").size(), 1u);
}

TEST_F(ControlFallbackLoopback, ARefusedTunnelDropsTheCredentialAndTheNextOneLogsInAgain) {
  directCut = true;
  ASSERT_TRUE(get(fb));
  fault(R"({"target":"proxy-1","path":")" + connectPath() + R"(","status":407,"count":1})");
  fb->closeIdleConnections();
  auto r = get(fb);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("407"), std::string::npos) << r.error().message();
  r = get(fb);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(entries("proxy-1", "/v1/proxy/challenge").size(), 2u);
}

TEST_F(ControlFallbackLoopback, TheProxiesAdmitOnlyLoggedInDevicesAndOnlyToTheControlServer) {
  struct Case {
    bool credential;
    std::string target;  // the origin asked for through the proxy
    const char* status;
  };
  const Case kCases[] = {
      {false, origin, "407"},
      {true, url("doh-1"), "403"},
      {true, origin, ""},
  };
  for (const auto& c : kCases) {
    net::TransportSettings s;
    s.tls.roots = serviceRoots();
    s.dial = directDial();
    s.tlsDial = creds->tlsDial(directDial());
    net::ProxySettings p;
    p.url = proxies[1];
    if (c.credential) {
      p.connectHeaders = [cr = creds, d = directDial()](const Context& ctx, std::string u) {
        return cr->headers(ctx, u, d);
      };
    }
    s.proxy = p;
    auto t = std::make_shared<net::Transport>(std::move(s));
    net::Request req;
    req.url = c.target + "/v1/client-update";
    auto r = run([t, req]() -> asio::awaitable<Result<net::Response>> { co_return co_await t->roundTrip(Context(), req); });
    if (*c.status) {
      ASSERT_FALSE(r) << c.target;
      EXPECT_NE(r.error().message().find(std::string("proxy refused CONNECT: ") + c.status), std::string::npos)
          << r.error().message();
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
    }
  }
}

TEST_F(ControlFallbackLoopback, ALoginSignedWithAnotherKeyGetsNoCredential) {
  auto other = NewState();
  ProxyCredentialOptions po;
  po.origin = origin;
  po.publicKeyDer = *devicePublicKey(*NewState());
  po.sign = signerFor(*other);
  po.proxies = proxies;
  po.caPem = tb().config().proxyCaPem;
  po.label = tb().config().labels.proxyLogin;
  po.trusted = trusted;
  auto forged = *ControlProxyCredentials::New(std::move(po));
  auto h = run([forged, p = proxies[0], d = directDial()]() -> asio::awaitable<Result<net::Headers>> {
    co_return co_await forged->headers(Context(), p, d);
  });
  ASSERT_FALSE(h);
  EXPECT_TRUE(is(h.error(), errProxyCredentialRejected)) << h.error().message();
  auto answers = entries("proxy-1", "/v1/proxy/credential");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 401);
}

TEST_F(ControlFallbackLoopback, ARedialedCopyUsesItsOwnDialAndStartsAfresh) {
  ASSERT_TRUE(get(fb));
  auto dials = std::make_shared<std::atomic<int>>(0);
  net::DialFn counting = [dials, inner = directDial()](const Context& ctx, std::string h, std::uint16_t p) {
    ++*dials;
    return inner(ctx, std::move(h), p);
  };
  auto copy = fb->withDial(counting);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ((*copy)->diagnostics()["route"], "checking");
  EXPECT_TRUE((*copy)->diagnostics()["history"].empty());
  ASSERT_TRUE(get(*copy));
  EXPECT_GE(dials->load(), 1);
  EXPECT_EQ((*copy)->diagnostics()["route"], "direct");
}

}  // namespace
}  // namespace kv::desktop
