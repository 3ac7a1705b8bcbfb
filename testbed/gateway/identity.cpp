#include "testbed/gateway/identity.h"

namespace kv::testbed {

Result<GatewayIdentity> issueGatewayIdentity(const Pki& pki, const LeafSpec& leaf, std::string_view connectionMode) {
  auto inner = pki.issueInner(leaf);
  if (!inner) return inner.error();
  auto outer = connectionMode == kModeDirect ? pki.issueInner(leaf) : pki.issueService(leaf);
  if (!outer) return outer.error();
  return GatewayIdentity{std::move(*outer), std::move(*inner)};
}

}  // namespace kv::testbed
