// The validity check over the whole trusted interval: a certificate must hold from its earliest
// to its latest instant, in at least one verified chain.
#include <gtest/gtest.h>

#include "host/net/errors.h"
#include "host/trustedtime/tls_dial.h"
#include "pki.h"

namespace kv::trustedtime {
namespace {

using namespace std::chrono_literals;
using net::test::Cert;
using net::test::CertSpec;

CertificateChain chainOf(std::initializer_list<const Cert*> certs) {
  CertificateChain out;
  for (const Cert* c : certs) out.emplace_back(c->der.begin(), c->der.end());
  return out;
}

TEST(VerifyChainTimeRange, EveryCertificateMustHoldOverTheWholeInterval) {
  const WallTime earliest = std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) + 9h;
  const WallTime latest = earliest + 5s;
  auto cert = [&](WallTime nb, WallTime na, const Cert* issuer) {
    CertSpec s;
    s.notBefore = nb;
    s.notAfter = na;
    s.isCa = issuer == nullptr;
    return net::test::makeCert(s, issuer);
  };
  const Cert root = cert(earliest - 24h, earliest + 24h, nullptr);
  const Cert good = cert(earliest - 1h, latest + 1h, &root);
  const Cert endsInside = cert(earliest - 1h, earliest + 2s, &root);
  const Cert startsInside = cert(earliest + 2s, latest + 1h, &root);
  const Cert exact = cert(earliest, latest, &root);
  const Cert shortRoot = cert(earliest - 24h, earliest + 1s, nullptr);
  // Dates past the nanosecond clock's end (2262-04-11); 9999-12-31 means "no expiry".
  auto far = [&](std::optional<std::int64_t> notBefore, std::int64_t notAfter, const Cert* issuer) {
    CertSpec s;
    s.notBefore = earliest - 1h;
    s.notBeforeUnix = notBefore;
    s.notAfterUnix = notAfter;
    s.isCa = issuer == nullptr;
    return net::test::makeCert(s, issuer);
  };
  constexpr std::int64_t k2263 = 9'246'182'400;          // 2263-01-01T00:00:00Z
  constexpr std::int64_t kNoExpiry = 253'402'300'799;    // 9999-12-31T23:59:59Z
  const Cert farRoot = far(std::nullopt, kNoExpiry, nullptr);
  const Cert until2263 = far(std::nullopt, k2263, &root);
  const Cert noExpiry = far(std::nullopt, kNoExpiry, &farRoot);
  const Cert from2263 = far(k2263, kNoExpiry, &farRoot);

  struct Case {
    const char* why;
    std::vector<CertificateChain> chains;
    bool ok;
    net::CertificateError::Reason reason = net::CertificateError::Reason::Invalid;
  };
  const Case kCases[] = {
      {"covers the interval", {chainOf({&good, &root})}, true},
      {"exactly the interval", {chainOf({&exact, &root})}, true},
      {"not-after inside the interval", {chainOf({&endsInside, &root})}, false,
       net::CertificateError::Reason::Expired},
      {"not-before inside the interval", {chainOf({&startsInside, &root})}, false,
       net::CertificateError::Reason::NotYetValid},
      {"a root that ends inside", {chainOf({&good, &shortRoot})}, false, net::CertificateError::Reason::Expired},
      {"not-after in 2263", {chainOf({&until2263, &root})}, true},
      {"not-after 9999-12-31, root too", {chainOf({&noExpiry, &farRoot})}, true},
      {"not-before in 2263", {chainOf({&from2263, &farRoot})}, false, net::CertificateError::Reason::NotYetValid},
      {"a later chain passes", {chainOf({&endsInside, &root}), {}, chainOf({&good, &root})}, true},
      {"the last failing chain decides the reason",
       {chainOf({&endsInside, &root}), chainOf({&startsInside, &root})}, false,
       net::CertificateError::Reason::NotYetValid},
  };
  for (const auto& c : kCases) {
    Err e = verifyChainTimeRange(c.chains, earliest, latest);
    EXPECT_EQ(!e, c.ok) << c.why << ": " << e.message();
    if (c.ok) continue;
    const auto* ce = net::findCertificateError(e);
    ASSERT_NE(ce, nullptr) << c.why;
    EXPECT_EQ(ce->reason, c.reason) << c.why;
    EXPECT_TRUE(net::isCertificateDateError(e)) << c.why;
  }
  EXPECT_TRUE(is(verifyChainTimeRange({}, earliest, latest), errNoVerifiedPath));
  EXPECT_EQ(verifyChainTimeRange({{}, {}}, earliest, latest).message(), "TLS peer has no verified certificate path");
}

}  // namespace
}  // namespace kv::trustedtime
