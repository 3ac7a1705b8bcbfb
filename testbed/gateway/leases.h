#pragma once
// What the control server granted, as a gateway sees it: the lease issued for one connection
// attempt (the tunnel's Welcome echoes it and takes its addresses, DNS and MTU from it) and the
// fixed tunnel address of a device on a node without connection leases.

#include <optional>
#include <string>
#include <string_view>

#include "host/connectionlease/lease.h"

namespace kv::testbed {

struct GrantedLease {
  enum class State { Active, Superseded, Ended };

  // As granted; `ExpiresAt` moves with every renewal the control server accepted.
  connectionlease::Configuration lease;
  std::string deviceId;  // 64 lower-case hex digits: SHA-256 of the device's public key (PKIX DER)
  std::string nodeId;
  State state = State::Active;
};

class LeaseLookup {
 public:
  virtual ~LeaseLookup() = default;
  // The lease issued under that attempt id, in whatever state it is now; nullopt when none was.
  virtual std::optional<GrantedLease> findLease(std::string_view attemptId) const = 0;
  // The "expectedIP" of the device's registration for a node without connection leases; nullopt
  // when the device holds no address there.
  virtual std::optional<std::string> legacyAddress(std::string_view nodeId, std::string_view deviceId) const = 0;
};

}  // namespace kv::testbed
