// What a host sends the control server past login is outside input to the testbed: request
// bodies and queries for the catalog, node status, the five lease operations and the support
// tickets. None may crash it, and every answer is a status with a JSON object body. The first
// byte picks the request, the rest is its body (or its query value).
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>

#include "host/base/clock.h"
#include "host/base/encoding.h"
#include "testbed/control/control_api.h"

namespace kv::testbed {
namespace {

struct Route {
  const char* method;
  const char* path;
  bool query;  // the input goes after the path (percent-encoded) instead of into the body
};
constexpr Route kRoutes[] = {
    {"GET", "/v1/nodes?lang=", true},
    {"GET", "/v1/node-status?id=", true},
    {"GET", "/v1/connection/status?nodeId=", true},
    {"POST", "/v1/connection/migrate", false},
    {"POST", "/v1/connection/reserve", false},
    {"POST", "/v1/connection/renew", false},
    {"POST", "/v1/connection/end", false},
    {"GET", "/v1/support/tickets?page=", true},
    {"POST", "/v1/support/tickets", false},
    {"POST", "/v1/support/tickets/<ticket>/messages", false},
    {"POST", "/v1/support/tickets/<ticket>/read", false},
    {"GET", "/v1/support/tickets/<ticket>/images/", true},
    {"GET", "/v1/support/tickets/<ticket>?page=", true},
};

std::string sign(EVP_PKEY* key, const std::string& text) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t len = 0;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::vector<std::uint8_t> sig(len);
  EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  sig.resize(len);
  EVP_MD_CTX_free(md);
  return base64Encode(sig);
}

HttpRequest request(const std::string& method, const std::string& target, std::string body) {
  HttpRequest r;
  r.target = "control";
  r.method = method;
  const std::size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.body = std::move(body);
  return r;
}

// One control server with one logged-in device that has moved onto leases for the first node and
// holds a lease and a ticket, so that the fuzzer's bodies meet every state.
struct Server {
  ManualClock clock;
  NodeCatalog nodes;
  LeaseService leases{clock, kDefaultLeaseLifetime};
  SupportStore support{clock};
  ControlAuth auth{ControlAuthOptions{"https://api.example.net", "kestrova-login-sig-v1:", "kestrova-enroll-v1:",
                                      "gw.example.net", CertKey{}, &clock}};
  ControlApi api{auth, nodes, leases, support};
  std::string bearer;
  std::string ticket;

  Server() {
    for (Node n : defaultNodes()) {
      n.url = "wss://gw.example.net/v1/tunnel";
      (void)nodes.add(std::move(n));
    }
    EVP_PKEY* key = EVP_EC_gen("P-256");
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    const std::string pub = base64Encode({der, static_cast<std::size_t>(len)});
    OPENSSL_free(der);
    Json challenge = *parseJson(auth.reply(request("POST", "/v1/auth/challenge", Json{{"publicKey", pub}}.dump())).body, 4096);
    const std::string c = challenge["challenge"];
    const std::string text = "kestrova-login-sig-v1:https://api.example.net:" + c + ":" + pub;
    Json token = *parseJson(
        auth.reply(request("POST", "/v1/auth/token", Json{{"publicKey", pub}, {"challenge", c}, {"signature", sign(key, text)}}.dump()))
            .body,
        4096);
    EVP_PKEY_free(key);
    bearer = "Bearer " + token["accessToken"].get<std::string>();
    send("POST", "/v1/connection/migrate",
         R"({"protocol":"connection-lease-v1","nodeId":"testbed-1","requestId":")" + std::string(64, 'a') +
             R"(","localProfileRetired":true})");
    send("POST", "/v1/connection/reserve", R"({"nodeId":"testbed-1","requestId":")" + std::string(64, 'b') + "\"}");
    Json created = *parseJson(send("POST", "/v1/support/tickets",
                                   R"({"requestId":")" + std::string(32, 'c') +
                                       R"(","text":"t","subject":"s","category":"other","email":""})")
                                  .body,
                              4096);
    ticket = created["id"];
  }

  HttpResponse send(const std::string& method, std::string target, std::string body) {
    if (auto at = target.find("<ticket>"); at != std::string::npos) target.replace(at, 8, ticket);
    HttpRequest r = request(method, target, std::move(body));
    r.headers.emplace_back("authorization", bearer);
    return api.reply(r, "");
  }
};

std::string percentEncoded(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace
}  // namespace kv::testbed

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::testbed;
  static Server* server = new Server();
  if (size == 0) return 0;
  const Route& route = kRoutes[data[0] % std::size(kRoutes)];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  HttpResponse r = route.query ? server->send(route.method, route.path + percentEncoded(input), "")
                               : server->send(route.method, route.path, input);
  auto body = kv::parseJson(r.body, 1 << 24);
  if (r.status < 100 || r.status > 599 || !body || !body->is_object()) __builtin_trap();
  return 0;
}
