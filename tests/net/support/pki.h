#pragma once
// A throw-away PKI for the network tests: P-256 keys and X.509 certificates made in process, with
// the validity periods and names each test needs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::net::test {

struct KeyPair {
  std::string privatePem;  // PKCS#8
  std::string privateDer;  // PKCS#8
};

struct Cert {
  std::string pem;
  std::string der;
  KeyPair key;
};

struct CertSpec {
  std::string commonName = "test";
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  std::chrono::system_clock::time_point notBefore = std::chrono::system_clock::now() - std::chrono::hours(1);
  std::chrono::system_clock::time_point notAfter = std::chrono::system_clock::now() + std::chrono::hours(24);
  // Dates past the end of a nanosecond time_point (2262-04-11), as seconds since 1970; they
  // replace notBefore / notAfter when set.
  std::optional<std::int64_t> notBeforeUnix;
  std::optional<std::int64_t> notAfterUnix;
  bool isCa = false;
  bool clientAuth = false;  // extended key usage: client instead of server
};

KeyPair makeKey();
// Self-signed when `issuer` is null.
Cert makeCert(const CertSpec& want, const Cert* issuer = nullptr);

// A root and a server certificate for "localhost" and 127.0.0.1 in one call.
struct Pki {
  Cert root;
  Cert server;
  static Pki make(std::chrono::system_clock::time_point notBefore = std::chrono::system_clock::now() -
                                                                    std::chrono::hours(1),
                  std::chrono::system_clock::time_point notAfter = std::chrono::system_clock::now() +
                                                                   std::chrono::hours(24));
};

}  // namespace kv::net::test
