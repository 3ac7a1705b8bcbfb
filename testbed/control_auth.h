#pragma once
// The control server's identity endpoints: the challenge login that yields a bearer token
// ("/v1/auth/challenge", "/v1/auth/token") and the enrollment that issues a device a client
// certificate under the inner root with a node configuration ("/v1/challenge", "/v1/register").
// Every signature is checked with the service's labels; challenges are single-use and short-lived.

#include <chrono>
#include <cstdint>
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
inline constexpr std::string_view kDefaultNode = "testbed-1";

struct ControlAuthOptions {
  std::string origin;  // the control origin the login signature binds
  std::string loginLabel;
  std::string enrollmentLabel;
  std::string gatewayHost;  // the node's gateway name
  CertKey innerRoot;        // issues the client certificates
  Clock* clock = nullptr;
  Duration registrationValidity = std::chrono::hours(24);
};

// What an issued registration says; the certificate is for `publicKey` (standard Base64 PKIX DER).
struct RegistrationTerms {
  std::string publicKey;
  std::string nodeId;
  std::string origin;
  std::string gatewayHost;
  bool connectionLeases = true;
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

  // The public key an "Authorization: Bearer" header was issued to, while it is valid; "" otherwise.
  std::string tokenOwner(std::string_view authorization);

 private:
  struct Pending {
    std::string publicKey;  // "" for an enrollment challenge
    MonoTime expires;
  };
  struct Token {
    std::string publicKey;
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
