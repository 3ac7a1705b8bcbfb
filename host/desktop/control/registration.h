#pragma once
// The issued identity: the client certificate the service gave this device for one node, the root
// that issued it, its expiry and the node's configuration, and the rules it must meet before the
// host uses it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/clock.h"
#include "host/base/error.h"
#include "host/base/json.h"
#include "host/base/result.h"
#include "host/net/tls.h"
#include "host/desktop/control/control_replies.h"

namespace kv::desktop {

inline constexpr std::string_view kConnectionLeaseProtocol = "connection-lease-v1";

struct Registration {
  std::int64_t Version = 0;
  std::string DeviceNumber;
  std::string CertificateDER;  // standard Base64
  std::string RootDER;         // standard Base64; the inner TLS trust root
  std::int64_t ExpiresAt = 0;  // Unix milliseconds
  std::optional<OrderedJson> Configuration;  // an object; none when absent or null

  // Strict types; unknown keys are ignored. Fails with a plain text naming the key.
  static Result<Registration> fromJson(const OrderedJson& v);
  // "version", "deviceNumber", "certificateDER", "innerRootDER", "expiresAt", "configuration".
  OrderedJson toJson() const;

  // A configuration text, "" when absent or not a text.
  std::string configText(std::string_view key) const;
};

// The certificate verification error of an issued certificate that did not verify: worth another
// enrollment, since the service may issue a good one next time.
struct IssuedCertificateValidationError final : ErrDetail {};
extern const ErrTag errInvalidIssuedIdentity;  // "invalid issued identity"
// The wrapped verification error of an issued-certificate error in the chain; none without one.
Err issuedCertificateCause(const Err& err);
// True when the chain holds an issued-certificate error whose certificate had expired or was not yet valid.
bool issuedCertificateDateError(const Err& err);

// What a registration is checked against.
struct IdentityFacts {
  std::string deviceId;
  std::vector<std::uint8_t> publicKeyDer;  // PKIX
  std::string origin;                      // the control origin
};

// Every rule in order; refusals are "invalid issued identity" (by identity), except a certificate
// that does not verify against its root at `now`, which is an issued-certificate error wrapping
// the verifier's CertificateError. With `allowExpired`, an expired certificate is judged one
// second before its end instead.
Err validateRegistration(const Registration& r, const IdentityFacts& me, std::string_view expectedNode,
                         bool allowExpired, WallTime now);

// "^[A-Za-z0-9_-]{43}$": challenges and access tokens.
bool validChallengeToken(std::string_view text);

// The inner root as the only trust root (a direct node's gateway is checked against it): refused
// with "invalid issued identity" when it does not decode, parse or is not a CA.
Result<std::shared_ptr<const net::CertPool>> innerRootPool(const Registration& r);

// The selection summary the UI shows: "forceWSS", "nodeId", "nodeName" and, with a configuration,
// "nodeNameI18n", "nodeRegion", "nodeRegionI18n" (null where the configuration lacks them).
OrderedJson selectionSummary(const std::optional<Registration>& r);

}  // namespace kv::desktop
