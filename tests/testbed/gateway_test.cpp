// Each node's gateway endpoint through real HTTPS: the readiness answer a node probe expects, the
// certificates chained to the roots the node's connection mode names, and the fault switches and
// request log in front of it.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include "service_fixture.h"
#include "testbed/gateway/endpoint.h"

namespace kv::testbed {
namespace {

// True when `pem`'s signature verifies with `issuerPem`'s key.
bool issuedBy(const std::string& pem, const std::string& issuerPem) {
  auto read = [](const std::string& text) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
  };
  X509* cert = read(pem);
  X509* issuer = read(issuerPem);
  bool ok = cert && issuer && X509_verify(cert, X509_get0_pubkey(issuer)) == 1;
  X509_free(cert);
  X509_free(issuer);
  return ok;
}

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

FetchRequest ready(std::string query) {
  FetchRequest r;
  r.target = "/ready" + query;
  r.headers = {{"cache-control", "no-cache, no-store"}};
  return r;
}

TEST_F(TestbedService, AGatewayAnswersTheProbeTokenUnderItsNodesRoot) {
  auto gw = tb->gateway("testbed-1");
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->url(), "wss://gw1.kestrova.example.net:" + std::to_string(gw->port()) + "/v1/tunnel");
  FetchResult r = test::fetch(at("gateway-testbed-1"), ready(std::string("?probe=") + kToken));
  ASSERT_EQ(r.error, "") << "the outer certificate names the gateway and chains to the service root";
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, std::string(R"({"ready":true,"probe":")") + kToken + "\"}");
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  EXPECT_TRUE(issuedBy(gw->identity().inner.certPem, tb->pki().innerRoot().certPem)) << "the inner TLS's root";

  struct Bad {
    const char* method;
    std::string target;
    int status;
  };
  const Bad bad[] = {{"GET", "/ready", 400},
                     {"GET", "/ready?probe=0123456789ABCDEF0123456789ABCDEF", 400},
                     {"GET", "/ready?probe=0123", 400},
                     {"POST", std::string("/ready?probe=") + kToken, 405},
                     {"GET", "/elsewhere", 404}};
  for (const auto& b : bad) {
    FetchRequest q = ready("");
    q.method = b.method;
    q.target = b.target;
    EXPECT_EQ(test::fetch(at("gateway-testbed-1"), q).status, b.status) << b.method << " " << b.target;
  }
  auto entries = tb->log().entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].target, "gateway-testbed-1");
  EXPECT_EQ(entries[0].query, std::string("probe=") + kToken);
}

TEST_F(TestbedService, FaultSwitchesAndCertificateDatesReachTheGateway) {
  addFault(R"({"target":"gateway-*","path":"/ready","body":"{\"ready\":true,\"probe\":\"other\"}","count":1})");
  FetchResult wrong = test::fetch(at("gateway-testbed-1"), ready(std::string("?probe=") + kToken));
  EXPECT_EQ(wrong.body, R"({"ready":true,"probe":"other"})");
  EXPECT_EQ(test::fetch(at("gateway-testbed-1"), ready(std::string("?probe=") + kToken)).status, 200);

  const std::int64_t now = wallMs();
  ASSERT_FALSE(tb->reissue("gateway-testbed-1", WallTime(std::chrono::milliseconds(now + 3'600'000)),
                           WallTime(std::chrono::milliseconds(now + 7'200'000))));
  FetchResult early = test::fetch(at("gateway-testbed-1"), ready(std::string("?probe=") + kToken));
  EXPECT_NE(early.error.find("handshake"), std::string::npos) << "not yet valid: " << early.error;
}

}  // namespace
}  // namespace kv::testbed
