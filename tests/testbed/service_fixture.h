#pragma once
// The testbed in process on loopback with a manual clock, and the calls tests make of it through
// real HTTPS: its endpoints as a client reaches them, the admin API, fault switches.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "host/base/crypto.h"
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
    auto e = tb->endpoint(target);
    EXPECT_TRUE(e) << target;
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
    if (target.substr(0, 8) == "gateway-") {
      // A "direct" node's gateway chains to the inner root, the one root the host then trusts.
      t.serverName = tb->config().hosts.at("gateway").name;
      for (const auto& n : tb->nodes()) {
        if ("gateway-" + n.id == target && n.connectionMode == "direct") t.caPem = tb->pki().innerRoot().certPem;
      }
    }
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

  // A device as the host is one: a P-256 key, its public half as the host sends it, its id.
  struct Device {
    std::shared_ptr<EVP_PKEY> key;
    std::string publicKey;  // standard Base64 of the PKIX DER
    std::string id;
    std::string token;      // after login
  };

  static Device newDevice() {
    Device d;
    d.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(d.key.get(), &der);
    const std::span<const std::uint8_t> bytes(der, static_cast<std::size_t>(len));
    d.publicKey = base64Encode(bytes);
    d.id = hexEncode(crypto::sha256(bytes));
    OPENSSL_free(der);
    return d;
  }

  static std::string sign(const Device& d, std::string_view text) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = 0;
    std::vector<std::uint8_t> sig;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, d.key.get());
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    sig.resize(len);
    EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    sig.resize(len);
    EVP_MD_CTX_free(md);
    return base64Encode(sig);
  }

  // One request to the control origin, with the device's bearer token when it has one.
  FetchResult control(const std::string& method, const std::string& target, const std::string& body = "",
                      const Device* as = nullptr) {
    FetchRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    if (!body.empty()) r.headers.emplace_back("content-type", "application/json");
    if (as && !as->token.empty()) r.headers.emplace_back("authorization", "Bearer " + as->token);
    return test::fetch(at("control"), r);
  }

  Json controlJson(const std::string& method, const std::string& target, const std::string& body, const Device& as,
                   int status = 200) {
    FetchResult r = control(method, target, body, &as);
    EXPECT_EQ(r.status, status) << method << " " << target << ": " << r.error << r.body;
    auto doc = parseJson(r.body, 1 << 24);
    return doc ? *doc : Json();
  }

  // The challenge login: the device then carries a bearer token.
  void login(Device& d) {
    Json c = Json::parse(control("POST", "/v1/auth/challenge", Json{{"publicKey", d.publicKey}}.dump()).body);
    const std::string challenge = c["challenge"];
    const std::string text = tb->config().labels.login + tb->origin() + ":" + challenge + ":" + d.publicKey;
    FetchResult t = control("POST", "/v1/auth/token",
                            Json{{"publicKey", d.publicKey}, {"challenge", challenge}, {"signature", sign(d, text)}}.dump());
    ASSERT_EQ(t.status, 200) << t.body;
    d.token = Json::parse(t.body)["accessToken"];
  }

  // Enrollment for a node ("" for none): the status and the registration or refusal.
  FetchResult enroll(const Device& d, const std::string& node) {
    Json c = Json::parse(control("POST", "/v1/challenge", "{}").body);
    const std::string challenge = c["challenge"];
    Json body{{"connectionProtocol", "connection-lease-v1"}, {"challenge", challenge}, {"publicKey", d.publicKey},
              {"signature", sign(d, tb->config().labels.enrollment + challenge)}};
    if (!node.empty()) body["nodeId"] = node;
    return control("POST", "/v1/register", body.dump());
  }

  std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count();
  }

  ManualClock clock;
  Runtime runtime{2};
  std::unique_ptr<Testbed> tb;
};

}  // namespace kv::testbed
