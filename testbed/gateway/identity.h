#pragma once
// A gateway's certificates. The outer one (the TLS under the WebSocket) chains to the root the
// node's connection mode names: the inner root for "direct", which the host then trusts alone, and
// the service root otherwise, which stands for the system's trust store. The inner one (the TLS
// 1.3 inside the WebSocket) always chains to the inner root, the only root the host's inner TLS
// accepts.

#include <string_view>

#include "host/base/result.h"
#include "testbed/pki.h"

namespace kv::testbed {

inline constexpr std::string_view kModeDirect = "direct";
inline constexpr std::string_view kModeCdn = "cdn";

struct GatewayIdentity {
  CertKey outer;
  CertKey inner;
};

// Both certificates for the names and addresses of `leaf`.
Result<GatewayIdentity> issueGatewayIdentity(const Pki& pki, const LeafSpec& leaf, std::string_view connectionMode);

}  // namespace kv::testbed
