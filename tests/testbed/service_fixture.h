#pragma once
// The testbed in process on loopback with a manual clock, and the calls tests make of it through
// real HTTPS: its endpoints as a client reaches them, the admin API, fault switches.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "host/base/encoding.h"
#include "host/base/runtime.h"
#include "https_client.h"
#include "testbed/testbed.h"

namespace kv::testbed {

using test::FetchRequest;
using test::FetchResult;
using test::HttpsTarget;

class TestbedService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = builtinServiceConfig();
    ASSERT_TRUE(cfg) << cfg.error().message();
    Options opts;
    opts.config = *cfg;
    opts.clock = &clock;
    auto started = Testbed::start(runtime.executor(), std::move(opts));
    ASSERT_TRUE(started) << started.error().message();
    tb = std::move(*started);
  }
  void TearDown() override {
    if (tb) tb->stop();
  }

  HttpsTarget at(std::string_view target) {
    const Endpoint* e = tb->endpoint(target);
    EXPECT_NE(e, nullptr) << target;
    HttpsTarget t;
    t.port = e ? e->port : 0;
    if (target == "admin") {
      t.tls = false;
      return t;
    }
    bool proxy = target.substr(0, 6) == "proxy-";
    // Proxies chain to the CA the host pins; everything else to the run's service root.
    t.caPem = proxy ? tb->config().proxyCaPem : tb->pki().serviceRoot().certPem;
    if (target == "control") t.serverName = tb->config().controlHost;
    if (target.substr(0, 8) == "gateway-") t.serverName = tb->config().hosts.at("gateway").name;
    t.verifyAt = clock.wallNow();
    return t;
  }

  FetchResult timeRequest(std::string_view target, const std::string& nonce) {
    FetchRequest r;
    r.method = "POST";
    r.target = "/v1/time";
    r.headers = {{"content-type", "application/json"}};
    r.body = R"({"nonce":")" + nonce + R"("})";
    return test::fetch(at(target), r);
  }

  FetchResult admin(const std::string& method, const std::string& path, const std::string& body = "") {
    FetchRequest r;
    r.method = method;
    r.target = path;
    r.body = body;
    return test::fetch(at("admin"), r);
  }

  std::uint64_t addFault(const std::string& want) {
    auto f = parseFault(Json::parse(want));
    EXPECT_TRUE(f) << want;
    return f ? tb->faults().add(*f) : 0;
  }

  bool signatureValid(const Json& proof, const std::string& nonce) {
    const auto& key = tb->config().timeProofPublicKey;
    const unsigned char* p = key.data();
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(key.size()));
    std::string text = tb->config().labels.timeProof + "\n" + tb->config().controlOrigin + "\n" + nonce + "\n" +
                       std::to_string(proof["unixMillis"].get<std::int64_t>()) + "\n";
    auto sig = base64Decode(proof["signature"].get<std::string>());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = sig && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
              EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(text.data()),
                               text.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pub);
    return ok;
  }

  std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count();
  }

  ManualClock clock;
  Runtime runtime{2};
  std::unique_ptr<Testbed> tb;
};

}  // namespace kv::testbed
