// The built-in service identity and the testbed's view of it: the values the host is built with
// must be well formed, stay inside address ranges reserved for documentation, keep the control
// origin subject to DoH and trusted-time checks, and match the testbed's private fixtures.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "host/base/builtins.h"
#include "host/base/ip.h"
#include "host/base/json.h"
#include "testbed/pki.h"
#include "testbed/service_config.h"

namespace kv::testbed {
namespace {

// Parses the first certificate in the text, or returns null when there is none. The BIO only reads
// the caller's memory, so `pem` must stay alive during the call; the caller frees the result.
X509* readCert(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Works as readCert does, for a private key; the caller frees it with EVP_PKEY_free.
EVP_PKEY* readKey(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

bool isDocumentationAddress(const IpAddr& a) {
  for (const char* p : {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24", "2001:db8::/32"}) {
    if (IpPrefix::parse(p)->contains(a)) return true;
  }
  return false;
}

// Pins exact sizes as well as last characters, because a label ending in a NUL byte would lose it
// if it were ever built from a plain C string.
TEST(Builtins, LabelsHaveTheirAgreedForms) {
  const Builtins& b = builtins();
  struct Case {
    const std::string& label;
    std::size_t size;
    // 0 means the last character is not checked, except for the label of size 27, where the NUL
    // itself is expected.
    char last;
  };
  const Case cases[] = {{b.timeProofLabel, 24, 0}, {b.proxyLoginLabel, 24, ':'}, {b.loginLabel, 22, ':'},
                        {b.enrollmentLabel, 19, ':'}, {b.primaryResumeMacLabel, 27, '\0'}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.label.size(), c.size) << c.label;
    // The size tells the two zero entries apart: timeProofLabel (24) skips the check,
    // primaryResumeMacLabel (27) must end in NUL.
    if (c.last || c.size == 27) {
      EXPECT_EQ(c.label.back(), c.last) << c.label;
    }
  }
  EXPECT_EQ(b.controlProxies.size(), 3u);
  ASSERT_EQ(b.dohSources.size(), 4u);
  // The small-group provider has to be the last of the four sources and none of the first three.
  EXPECT_EQ(b.dohSources[3].provider, b.dohSmallGroupProvider);
  for (int i = 0; i < 3; ++i) EXPECT_NE(b.dohSources[i].provider, b.dohSmallGroupProvider);
  EXPECT_EQ(b.timeProofPublicKey.size(), 91u);

  // d2i_PUBKEY advances the pointer it is given, so it gets a local one.
  const unsigned char* p = b.timeProofPublicKey.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(b.timeProofPublicKey.size()));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  EVP_PKEY_free(key);

  X509* ca = readCert(b.proxyCaPem);
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(b.proxyCaPem.size(), 619u);
  // Exactly 1 means a version 3 certificate marked as a CA; other nonzero results stand for weaker
  // or older forms and fail here.
  EXPECT_EQ(X509_check_ca(ca), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(ca)), EVP_PKEY_EC);
  X509_free(ca);
}

// The testbed answers for the identity the host is built with only when that is the testbed's.
TEST(Builtins, TestbedIdentityMatchesItsFixtures) {
  const Builtins& b = builtins();
  if (b.service != "testbed") GTEST_SKIP() << "built for service " << b.service;
  auto c = builtinServiceConfig();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->controlOrigin, b.controlOrigin);
  EXPECT_EQ(c->timeProofPublicKey, b.timeProofPublicKey);
  EXPECT_EQ(c->proxyCaPem, b.proxyCaPem);
  EXPECT_EQ(c->labels.timeProof, b.timeProofLabel);
  EXPECT_EQ(c->labels.primaryResumeMac, b.primaryResumeMacLabel);
  // Sizes are asserted first, since the loop indexes both lists; comparing by position also makes
  // the order part of the match.
  ASSERT_EQ(c->proxies.size(), b.controlProxies.size());
  for (std::size_t i = 0; i < c->proxies.size(); ++i) EXPECT_EQ(c->proxies[i].url, b.controlProxies[i]);
  ASSERT_EQ(c->doh.size(), b.dohSources.size());
  for (std::size_t i = 0; i < c->doh.size(); ++i) {
    EXPECT_EQ(c->doh[i].endpoint.url, b.dohSources[i].endpoint);
    EXPECT_EQ(c->doh[i].wire, b.dohSources[i].wire);
  }

  // The fixture keys are the private halves of what the host trusts.
  EVP_PKEY* timeKey = readKey(timeProofKeyPem());
  ASSERT_NE(timeKey, nullptr);
  unsigned char* der = nullptr;
  // With `der` null the call allocates the buffer and returns its length. The bytes are the public
  // half worked out from the private key, so equality proves the two belong together.
  int n = i2d_PUBKEY(timeKey, &der);
  EXPECT_EQ(std::vector<std::uint8_t>(der, der + n), b.timeProofPublicKey);
  OPENSSL_free(der);
  EVP_PKEY_free(timeKey);
  X509* ca = readCert(b.proxyCaPem);
  EVP_PKEY* caKey = readKey(proxyCaKeyPem());
  // 1 only when the key's public half equals the one in the certificate.
  EXPECT_EQ(X509_check_private_key(ca, caKey), 1);
  EVP_PKEY_free(caKey);
  X509_free(ca);
}

// The end-to-end tests must exercise DoH racing and trusted-time checks, and no address may
// reach beyond the ranges reserved for documentation.
TEST(TestbedConfig, StaysInTestRangesAndKeepsChecksOn) {
  auto c = builtinServiceConfig();
  ASSERT_TRUE(c) << c.error().message();
  for (const char* exempt : {"localhost", ".test", ".local", ".invalid", ".example", ".internal", ".lan",
                             ".home.arpa"}) {
    std::string_view host = c->controlHost;
    std::string_view suffix = exempt;
    // ".test" catches both "test" itself and "api.test" but not "mytest", since the dot is part of
    // the suffix. A name under example.net passes ".example" because it ends in ".net".
    EXPECT_FALSE(host == suffix.substr(suffix.front() == '.' ? 1 : 0) ||
                 (host.size() > suffix.size() && host.substr(host.size() - suffix.size()) == suffix))
        << c->controlHost << " is exempt as " << exempt;
  }
  // An address literal would need no name lookup, which would leave DoH unused.
  EXPECT_EQ(IpAddr::parse(c->controlHost), std::nullopt);
  // Proxy, DoH and host addresses are gathered here so that one loop at the end holds them all to
  // the same rule.
  std::vector<IpAddr> all;
  for (const auto& p : c->proxies) {
    EXPECT_EQ(p.port, 3128);
    EXPECT_TRUE(p.address.is4());
    all.push_back(p.address);
  }
  for (const auto& d : c->doh) all.push_back(d.endpoint.address);
  for (const auto& [role, h] : c->hosts) {
    all.insert(all.end(), h.ipv4.begin(), h.ipv4.end());
    all.insert(all.end(), h.ipv6.begin(), h.ipv6.end());
  }
  // Asserted because at() below throws when the role is missing.
  ASSERT_TRUE(c->hosts.count("control"));
  EXPECT_EQ(c->hosts.at("control").name, c->controlHost);
  for (const auto& a : all) EXPECT_TRUE(isDocumentationAddress(a)) << a.toString();
}

TEST(TestbedConfig, RefusesMalformedFiles) {
  auto base = Json::parse(builtinServiceJson());
  struct Case {
    const char* why;
    std::function<void(Json&)> edit;
  };
  const Case cases[] = {
      {"origin without https", [](Json& j) { j["controlOrigin"] = "http://api.kestrova.example.net"; }},
      {"proxy by name", [](Json& j) { j["controlProxies"][0] = "https://proxy.example.net:3128"; }},
      {"DoH path", [](Json& j) { j["dohSources"][0]["endpoint"] = "https://203.0.113.21/resolve"; }},
      {"key not Base64", [](Json& j) { j["timeProofPublicKey"] = "%%"; }},
      {"label missing", [](Json& j) { j["labels"].erase("login"); }},
      {"host address of the wrong family", [](Json& j) { j["testbed"]["hosts"]["control"]["ipv4"][0] = "2001:db8::1"; }},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy, so a refusal comes from that one change and not from an
    // earlier case.
    Json doc = base;
    c.edit(doc);
    EXPECT_FALSE(parseServiceConfig(doc.dump())) << c.why;
  }
}

// Roots land on disk; private keys never do.
TEST(Pki, ChainsToItsRootsAndWritesOnlyCertificates) {
  auto c = builtinServiceConfig();
  ASSERT_TRUE(c);
  // A fixed moment serves both for issuing and for verifying, so the result does not depend on the
  // day the test runs.
  const WallTime now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 15);
  auto pki = Pki::generate(now, std::chrono::hours(24 * 90), c->proxyCaPem, proxyCaKeyPem());
  ASSERT_TRUE(pki) << pki.error().message();
  // The window runs from one hour before `now` to 24 hours after, so verification at `now` falls
  // inside it. No DNS name is given, as the proxy is checked by address.
  LeafSpec want{"proxy-1", {}, {c->proxies[0].address}, now - std::chrono::hours(1), now + std::chrono::hours(24)};
  auto leaf = pki->issueProxy(want);
  ASSERT_TRUE(leaf) << leaf.error().message();
  // The same spec is reused: the control leaf gains a DNS name and keeps the proxy's address.
  want.dnsNames = {c->controlHost};
  auto control = pki->issueService(want);
  ASSERT_TRUE(control);

  struct Case {
    const CertKey* leaf;
    const std::string* root;
    std::string host;
    bool ip;
  };
  // The proxy leaf must chain to the configured CA and match by IP; the control leaf must chain to
  // the generated service root and match by name.
  const Case cases[] = {{&*leaf, &c->proxyCaPem, c->proxies[0].address.toString(), true},
                        {&*control, &pki->serviceRoot().certPem, c->controlHost, false}};
  for (const auto& k : cases) {
    X509* cert = readCert(k.leaf->certPem);
    X509* root = readCert(*k.root);
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference, so `root` is still freed below. It is the only trusted
    // certificate, so a leaf from the other root would fail.
    X509_STORE_add_cert(store, root);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // No intermediates are supplied, so the root must have signed the leaf directly.
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
    if (k.ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, k.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, k.host.c_str(), 0);
    }
    // One call covers signature, validity at `now` and the name or address set above.
    EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(root);
    X509_free(cert);
  }

  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("kv-pki-" + std::to_string(::getpid()));
  ASSERT_FALSE(pki->writeRoots(dir));
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(entry.path());
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The phrase also occurs in banners such as "EC PRIVATE KEY", so it finds keys in several PEM
    // forms.
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << entry.path();
  }
  // Without these two checks the loop above would also pass on an empty directory.
  EXPECT_TRUE(std::filesystem::exists(dir / "service-root.pem"));
  EXPECT_TRUE(std::filesystem::exists(dir / "proxy-ca.pem"));
  std::filesystem::remove_all(dir);

  EXPECT_FALSE(Pki::generate(now, std::chrono::hours(1), c->proxyCaPem, timeProofKeyPem()))
      << "a proxy CA key that does not match the pinned CA";
}

}  // namespace
}  // namespace kv::testbed
