#pragma once
// The testbed's certificates, made at start: a service root for the control server, the DoH
// sources and the gateways; leaf certificates for the control proxies under the fixed proxy CA
// that the host pins; and an inner root for the tunnel's inner TLS, which also issues the outer
// certificate of a gateway whose node the host reaches "direct". Private keys stay in memory;
// only certificates are written out, unless the testbed is asked to export its roots.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/clock.h"
#include "host/base/ip.h"
#include "host/base/result.h"

namespace kv::testbed {

struct CertKey {
  std::string certPem;   // this certificate
  std::string chainPem;  // this certificate followed by its issuers below the root
  std::string keyPem;    // PKCS#8, never written to disk
};

struct LeafSpec {
  std::string commonName;
  std::vector<std::string> dnsNames;
  std::vector<IpAddr> addresses;
  WallTime notBefore;
  WallTime notAfter;
};

class Pki {
 public:
  // A new service root and inner root valid from now − 30 days until now + `validity`; the proxy CA is the
  // fixed one (its certificate and key given).
  static Result<Pki> generate(WallTime now, Duration validity, std::string_view proxyCaCertPem,
                              std::string_view proxyCaKeyPem);

  Result<CertKey> issueService(const LeafSpec& leaf) const;  // under the service root
  Result<CertKey> issueProxy(const LeafSpec& leaf) const;    // under the proxy CA
  Result<CertKey> issueInner(const LeafSpec& leaf) const;    // under the inner root

  const CertKey& serviceRoot() const { return serviceRoot_; }
  const CertKey& proxyCa() const { return proxyCa_; }
  const CertKey& innerRoot() const { return innerRoot_; }

  // Writes service-root.pem, proxy-ca.pem, inner-root.pem and ca-bundle.pem (the service root
  // followed by the system's bundle, for tools that take one trust file) into `dir` (made 0700).
  Err writeRoots(const std::filesystem::path& dir) const;

 private:
  CertKey serviceRoot_;
  CertKey proxyCa_;
  CertKey innerRoot_;
};

}  // namespace kv::testbed
