#pragma once
// The control server's identity endpoints: the challenge login that yields a bearer token
// ("/v1/auth/challenge", "/v1/auth/token") and the enrollment that issues a device a client
// certificate under the inner root with a node configuration ("/v1/challenge", "/v1/register").
// Every signature is checked with the service's labels; challenges are single-use and short-lived.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/base/clock.h"
#include "host/base/json.h"
#include "host/base/result.h"
#include "testbed/http.h"
#include "testbed/pki.h"

namespace kv::testbed {

inline constexpr Duration kChallengeLifetime = std::chrono::minutes(5);
inline constexpr int kTokenSeconds = 300;

struct RegistrationTerms;

struct ControlAuthOptions {
  std::string origin;  // the control origin the login signature binds
  std::string loginLabel;
  std::string enrollmentLabel;
  std::string gatewayHost;  // the node's gateway name
  CertKey innerRoot;        // issues the client certificates
  Clock* clock = nullptr;
  Duration registrationValidity = std::chrono::hours(24);
  // Fills in the node part of a registration for a device (64 hex digits) that asked for
  // `terms.nodeId`; returns the refusal when the node cannot be registered for. None: every node
  // is registered with the terms' defaults.
  std::function<std::optional<HttpResponse>(RegistrationTerms& terms, std::string_view deviceId)> describeNode;
};

// What an issued registration says; the certificate is for `publicKey` (standard Base64 PKIX DER).
struct RegistrationTerms {
  std::string publicKey;
  std::string nodeId;  // "": a registration without a node configuration
  std::string origin;
  std::string gatewayHost;  // the node's gateway name: the URL's host, "serverName" and "udpHost"
  std::string gatewayUrl;   // "": "wss://" + gatewayHost + "/v1/tunnel"
  bool connectionLeases = true;
  std::string connectionMode = "cdn";  // "direct": "outerRootDER" repeats "innerRootDER"
  OrderedJson nameI18n;    // language -> text; empty: "Testbed " + nodeId in English
  OrderedJson regionI18n;  // empty: "Reference"
  std::string expectedIP = "10.77.0.2";  // the tunnel address without connection leases
  WallTime notBefore;
  WallTime notAfter;
};

// A registration record signed by `innerRoot`: "version", "deviceNumber", "certificateDER",
// "innerRootDER", "expiresAt" (the certificate's end in Unix milliseconds), "configuration".
Result<OrderedJson> issueRegistration(const CertKey& innerRoot, const RegistrationTerms& terms);

class ControlAuth {
 public:
  explicit ControlAuth(ControlAuthOptions options);

  // One of the four paths on the control endpoint.
  static bool handles(const HttpRequest& req);
  HttpResponse reply(const HttpRequest& req);

  // The device (64 hex digits of SHA-256 over its public key's PKIX DER) an "Authorization:
  // Bearer" header was issued to, while the token is valid; "" otherwise.
  std::string tokenDevice(std::string_view authorization);
  // Every token issued so far stops working: the next authenticated request gets 401.
  void revokeTokens();

 private:
  struct Pending {
    std::string publicKey;  // "" for an enrollment challenge
    MonoTime expires;
  };
  struct Token {
    std::string deviceId;
    MonoTime expires;
  };

  HttpResponse challenge(const HttpRequest& req, bool login);
  // The refusal of a request whose key, single-use challenge or signature does not hold; the
  // parsed body goes to `body`.
  std::optional<HttpResponse> prove(const HttpRequest& req, bool login, Json& body);
  HttpResponse token(const HttpRequest& req);
  HttpResponse enroll(const HttpRequest& req);
  // Takes the challenge once; false when unknown, expired or asked for another key.
  bool takeChallenge(const std::string& challenge, const std::string& publicKey, bool login);

  ControlAuthOptions opts_;
  std::mutex mu_;
  std::map<std::string, Pending> loginChallenges_;
  std::map<std::string, Pending> enrollChallenges_;
  std::map<std::string, Token> tokens_;
};

}  // namespace kv::testbed
