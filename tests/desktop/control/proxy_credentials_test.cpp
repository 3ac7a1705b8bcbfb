// The control proxy login over a scripted proxy on a manual clock: what it sends and signs, which
// answers it accepts, when it logs in again, one login for concurrent callers, dropping a refused
// credential, and the TLS dial that reaches only the built-in proxies.
#include "host/desktop/control/proxy_credentials.h"

#include <gtest/gtest.h>

#include <functional>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/desktop/store/device_key.h"
#include "tests/support/test_loop.h"

namespace kv::desktop {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr const char* kOrigin = "https://api.example.net";
constexpr const char* kProxy = "https://192.0.2.1:3128";
constexpr const char* kLabel = "kestrova-proxy-login-v1:";
const std::string kChallenge(43, 'c');
const std::string kPassword = "pA55w0rd-_" + std::string(33, 'p');
// The reference service's proxy CA; it is never asked to verify anything here.
constexpr const char* kCaPem = R"(-----BEGIN CERTIFICATE-----
MIIBmzCCAUGgAwIBAgIIG2gYpCK7TbAwCgYIKoZIzj0EAwIwLzEtMCsGA1UEAwwk
S2VzdHJvdmEgVGVzdGJlZCBDb250cm9sIFByb3h5IENBIHYxMCAXDTI2MDEwMTAw
MDAwMFoYDzIwOTkxMjMxMjM1OTU5WjAvMS0wKwYDVQQDDCRLZXN0cm92YSBUZXN0
YmVkIENvbnRyb2wgUHJveHkgQ0EgdjEwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC
AATksvlizZ+KUdfnNf+Mbtv3SXV67xRMyUswBq+sC2i4+akpSEGy5E1g14ilKxae
F/0A9bA75MhbS7+w5Y+31Vdmo0UwQzASBgNVHRMBAf8ECDAGAQH/AgEAMA4GA1Ud
DwEB/wQEAwIBBjAdBgNVHQ4EFgQUn7P0lP9QyBNy/xwCl5OLgBfk97UwCgYIKoZI
zj0EAwIDSAAwRQIhAIxs0JHgX8a8EFcqLgOH06X6h3p8/alLzriklXdKB+/PAiAv
QlX3dbiQ7r+c2A776VXXRMEiE0sSqUyRdVFVz6Ycdg==
-----END CERTIFICATE-----
)";

// The proxy's login endpoints from a script; `hold` keeps the challenge open until released.
struct FakeProxy final : net::RoundTripper {
  std::function<Result<net::Response>(const net::Request&)> onChallenge;
  std::function<Result<net::Response>(const net::Request&)> onCredential;
  std::vector<net::Request> seen;
  int logins = 0;
  std::shared_ptr<Event> hold;

  asio::awaitable<Result<net::Response>> roundTrip(const Context& ctx, net::Request r) override {
    seen.push_back(r);
    if (r.url == std::string(kProxy) + "/v1/proxy/challenge") {
      ++logins;
      if (hold) {
        auto h = hold;
        if (Err e = co_await h->wait(ctx)) co_return e;
      }
      co_return onChallenge(r);
    }
    if (r.url == std::string(kProxy) + "/v1/proxy/credential") co_return onCredential(r);
    co_return Err::make("unexpected request " + r.url);
  }
};

net::Response json(int status, const OrderedJson& body) {
  net::Response r;
  r.status = status;
  r.body = body.dump();
  return r;
}

class ProxyCredentialsTest : public ::testing::Test {
 protected:
  ProxyCredentialsTest() {
    auto key = NewState();
    publicDer = *devicePublicKey(*key);
    id = hexEncode(crypto::sha256(publicDer));
    proxy->onChallenge = [](const net::Request&) { return json(200, {{"challenge", kChallenge}}); };
    issue(7200);
    ProxyCredentialOptions o;
    o.origin = kOrigin;
    o.publicKeyDer = publicDer;
    o.sign = [this](std::string_view text) -> Result<std::string> {
      signedTexts.emplace_back(text);
      return std::string("c2lnbmF0dXJl");
    };
    o.proxies = {kProxy, "https://192.0.2.2:3128", "https://192.0.2.3:3128"};
    o.caPem = kCaPem;
    o.label = kLabel;
    o.clock = &loop.clock;
    o.loginTransport = proxy;
    auto c = ControlProxyCredentials::New(std::move(o));
    EXPECT_TRUE(c) << c.error().message();
    creds = *c;
  }

  void issue(double seconds, std::string user = {}, std::string password = kPassword) {
    proxy->onCredential = [this, seconds, user, password](const net::Request&) {
      return json(200, {{"username", user.empty() ? id : user}, {"password", password}, {"expiresIn", seconds}});
    };
  }

  Result<net::Headers> headers() {
    auto out = std::make_shared<Result<net::Headers>>(Err::make("not finished"));
    auto done = loop.start([c = creds, out]() -> asio::awaitable<void> {
      *out = co_await c->headers(Context(), kProxy, {});
    });
    EXPECT_TRUE(*done);
    return *out;
  }
  std::string header() {
    auto h = headers();
    EXPECT_TRUE(h) << h.error().message();
    return h ? h->get("Proxy-Authorization").value_or("") : "";
  }
  std::string basic(const std::string& password) {
    const std::string pair = id + ":" + password;
    return "Basic " + base64Encode(asBytes(pair));
  }
  void refuse(const std::string& sent, int status = 407) {
    net::ProxyConnectAnswer a;
    a.status = status;
    a.requestHeaders.add("Proxy-Authorization", sent);
    auto done = loop.start([c = creds, a]() -> asio::awaitable<void> {
      Err e = co_await c->refused(Context(), a);
      EXPECT_FALSE(e);
    });
    EXPECT_TRUE(*done);
  }

  test::TestLoop loop;
  std::vector<std::uint8_t> publicDer;
  std::string id;
  std::vector<std::string> signedTexts;
  std::shared_ptr<FakeProxy> proxy = std::make_shared<FakeProxy>();
  std::shared_ptr<ControlProxyCredentials> creds;
};

TEST_F(ProxyCredentialsTest, ALoginProvesTheDeviceKeyAndGivesBasicAuthentication) {
  EXPECT_EQ(header(), basic(kPassword));
  ASSERT_EQ(proxy->seen.size(), 2u);
  const std::string pub = base64Encode(publicDer);
  EXPECT_EQ(creds->publicKey(), pub);
  EXPECT_EQ(creds->id().size(), 64u);
  for (const auto& r : proxy->seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  }
  EXPECT_EQ(proxy->seen[0].body, OrderedJson({{"publicKey", pub}}).dump());
  EXPECT_EQ(proxy->seen[1].body,
            OrderedJson({{"publicKey", pub}, {"challenge", kChallenge}, {"signature", "c2lnbmF0dXJl"}}).dump());
  ASSERT_EQ(signedTexts.size(), 1u);
  EXPECT_EQ(signedTexts[0], std::string(kLabel) + kOrigin + ":" + kChallenge + ":" + pub);

  // Reused while more than an hour remains.
  loop.advance(3599s);
  EXPECT_EQ(header(), basic(kPassword));
  EXPECT_EQ(proxy->logins, 1);
  loop.advance(2s);
  header();
  EXPECT_EQ(proxy->logins, 2);
}

TEST_F(ProxyCredentialsTest, OnlyASaneCredentialForThisDeviceIsAccepted) {
  struct Case {
    double seconds;
    std::string user;
    std::string password;
    bool accepted;
  };
  const Case kCases[] = {
      {3600, "", kPassword, true},         {86400, "", kPassword, true},
      {3600.9, "", kPassword, true},       {3599, "", kPassword, false},
      {86401, "", kPassword, false},       {7200, std::string(64, 'a'), kPassword, false},
      {7200, "", kPassword + "x", false},  {7200, "", kPassword.substr(1) + "+", false},
      {7200, "", "", false},
  };
  for (const auto& c : kCases) {
    loop.advance(86401s);  // past any credential held
    issue(c.seconds, c.user, c.password);
    auto h = headers();
    EXPECT_EQ(bool(h), c.accepted) << c.seconds << " " << c.user << " " << c.password;
    if (!h) {
      EXPECT_TRUE(is(h.error(), errInvalidProxyCredential)) << h.error().message();
    }
  }
  // A credential of exactly an hour is renewed at the next call.
  const int before = proxy->logins;
  issue(3600);
  header();
  loop.advance(1s);
  header();
  EXPECT_EQ(proxy->logins, before + 2);
}

TEST_F(ProxyCredentialsTest, ARefusedLoginKeepsTheCredentialHeld) {
  EXPECT_EQ(header(), basic(kPassword));
  loop.advance(3601s);
  issue(86401, "", std::string(43, 'z'));
  auto h = headers();
  ASSERT_FALSE(h);
  EXPECT_TRUE(is(h.error(), errInvalidProxyCredential));
  // Nothing of the refused answer was kept: the next call logs in again rather than present it.
  const int before = proxy->logins;
  issue(7200, "", std::string(43, 'n'));
  EXPECT_EQ(header(), basic(std::string(43, 'n')));
  EXPECT_EQ(proxy->logins, before + 1);
}

TEST_F(ProxyCredentialsTest, BadChallengesAndAnswers) {
  struct Case {
    std::function<Result<net::Response>(const net::Request&)> challenge;
    std::string want;  // the error's text
  };
  const Case kCases[] = {
      {[](const net::Request&) { return json(200, {{"challenge", std::string(44, 'c')}}); }, "invalid proxy challenge"},
      {[](const net::Request&) { return json(200, {{"challenge", std::string(42, 'c') + "+"}}); },
       "invalid proxy challenge"},
      {[](const net::Request&) { return json(200, {{"challenge", 7}}); }, "invalid proxy challenge"},
      {[](const net::Request&) { return json(200, OrderedJson::object()); }, "invalid proxy challenge"},
      {[](const net::Request&) { return json(403, {{"challenge", kChallenge}}); }, "proxy credential rejected"},
      {[](const net::Request&) {
         net::Response r = json(200, {{"challenge", kChallenge}});
         r.body += std::string(4096, ' ');
         return r;
       },
       "proxy credential rejected"},
      {[](const net::Request&) -> Result<net::Response> { return Err::make(errEOF); }, "proxy bootstrap unavailable: EOF"},
      {[](const net::Request&) {
         net::Response r;
         r.status = 302;
         r.headers.add("Location", "https://192.0.2.9/v1/proxy/challenge");
         return r;
       },
       "proxy bootstrap unavailable: POST https://192.0.2.1:3128/v1/proxy/challenge: redirect rejected"},
  };
  for (const auto& c : kCases) {
    proxy->onChallenge = c.challenge;
    auto h = headers();
    ASSERT_FALSE(h) << c.want;
    EXPECT_EQ(h.error().message(), c.want);
  }
  EXPECT_TRUE(signedTexts.empty());
  proxy->onChallenge = [](const net::Request&) {
    net::Response r;
    r.status = 200;
    r.body = "[1]";
    return r;
  };
  EXPECT_FALSE(headers()) << "an answer that is no object";
}

TEST_F(ProxyCredentialsTest, ConcurrentCallersShareOneLogin) {
  proxy->hold = std::make_shared<Event>();
  auto a = std::make_shared<Result<net::Headers>>(Err::make("not finished"));
  auto b = std::make_shared<Result<net::Headers>>(Err::make("not finished"));
  auto call = [this](std::shared_ptr<Result<net::Headers>> out) {
    return loop.start([c = creds, out]() -> asio::awaitable<void> { *out = co_await c->headers(Context(), kProxy, {}); });
  };
  auto da = call(a);
  auto db = call(b);
  EXPECT_FALSE(*da || *db);
  proxy->hold->set();
  loop.settle();
  ASSERT_TRUE(*da && *db);
  ASSERT_TRUE(*a && *b);
  EXPECT_EQ(proxy->logins, 1);
  EXPECT_EQ((*a)->get("Proxy-Authorization"), (*b)->get("Proxy-Authorization"));

  // A login that does not finish ends with the 6 s limit, and so does a caller waiting behind it.
  proxy->hold = std::make_shared<Event>();
  loop.advance(7200s);
  da = call(a);
  db = call(b);
  loop.advance(6s);
  ASSERT_TRUE(*da && *db);
  EXPECT_TRUE(is(a->error(), errDeadlineExceeded)) << a->error().message();
  EXPECT_TRUE(is(b->error(), errDeadlineExceeded)) << b->error().message();
  proxy->hold->set();
}

TEST_F(ProxyCredentialsTest, A407DropsOnlyTheCredentialItRefused) {
  const std::string first = header();
  refuse("Basic b2xkOmNyZWRlbnRpYWw=");
  refuse(first, 403);
  header();
  EXPECT_EQ(proxy->logins, 1) << "an older credential's or another status's refusal keeps the current one";
  refuse(first);
  header();
  EXPECT_EQ(proxy->logins, 2);
}

TEST_F(ProxyCredentialsTest, TheTlsDialReachesOnlyTheBuiltInProxies) {
  int dials = 0;
  net::DialFn dial = [&dials](const Context&, std::string, std::uint16_t)
      -> asio::awaitable<Result<std::unique_ptr<ByteStream>>> {
    ++dials;
    co_return Err::make("no network here");
  };
  auto tls = creds->tlsDial(dial);
  struct Case {
    const char* host;
    std::uint16_t port;
    bool known;
  };
  const Case kCases[] = {
      {"192.0.2.1", 443, false}, {"192.0.2.4", 3128, false}, {"proxy.example", 3128, false}, {"192.0.2.2", 3128, true}};
  for (const auto& c : kCases) {
    auto out = std::make_shared<Err>();
    auto done = loop.start([tls, c, out]() -> asio::awaitable<void> {
      auto r = co_await tls(Context(), c.host, c.port, nullptr);
      *out = r ? Err() : r.error();
    });
    ASSERT_TRUE(*done);
    EXPECT_EQ(is(*out, errUnexpectedTlsProxy), !c.known) << c.host << ":" << c.port << " " << out->message();
  }
  EXPECT_EQ(dials, 1) << "an unknown address is refused before dialing";

  // Whatever the configuration says: another port, or a name, is no control proxy.
  ProxyCredentialOptions o;
  o.origin = kOrigin;
  o.publicKeyDer = publicDer;
  o.sign = [](std::string_view) -> Result<std::string> { return std::string("c2lnbmF0dXJl"); };
  o.proxies = {"https://192.0.2.1:443", "https://proxy.example:3128", "https://192.0.2.3:3128"};
  o.caPem = kCaPem;
  o.label = kLabel;
  o.clock = &loop.clock;
  auto odd = ControlProxyCredentials::New(std::move(o));
  ASSERT_TRUE(odd) << odd.error().message();
  auto oddTls = (*odd)->tlsDial(dial);
  for (const auto& [host, port] : {std::pair<const char*, std::uint16_t>{"192.0.2.1", 443}, {"proxy.example", 3128}}) {
    auto out = std::make_shared<Err>();
    auto done = loop.start([oddTls, h = host, p = port, out]() -> asio::awaitable<void> {
      auto r = co_await oddTls(Context(), h, p, nullptr);
      *out = r ? Err() : r.error();
    });
    ASSERT_TRUE(*done);
    EXPECT_TRUE(is(*out, errUnexpectedTlsProxy)) << host << ":" << port << " " << out->message();
  }
  EXPECT_EQ(dials, 1);
}

TEST(ProxySecret, TheTokenForm) {
  EXPECT_TRUE(proxySecret(std::string(43, 'A')));
  EXPECT_TRUE(proxySecret("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z"));
  for (const std::string& bad : {std::string(42, 'A'), std::string(44, 'A'), std::string(42, 'A') + "=",
                                std::string(42, 'A') + "/", std::string(42, 'A') + " ", std::string()}) {
    EXPECT_FALSE(proxySecret(bad)) << bad;
  }
}

}  // namespace
}  // namespace kv::desktop
