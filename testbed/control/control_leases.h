#pragma once
// The control server's connection leases: "/v1/connection/status", "/v1/connection/migrate",
// "/v1/connection/reserve", "/v1/connection/renew" and "/v1/connection/end", for the device a
// bearer token names. A device first moves onto leases for a node (migrate), then reserves one
// lease per connection attempt: a fresh attempt id, an epoch that only grows per device (also
// across testbed restarts), a generation per device and node, and the device's own address on
// that node with its DNS servers and MTU. A new reservation supersedes the device's earlier
// leases. Gateways read the grants through LeaseLookup.

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/clock.h"
#include "testbed/gateway/leases.h"
#include "testbed/http.h"
#include "testbed/control/nodes.h"

namespace kv::testbed {

inline constexpr Duration kDefaultLeaseLifetime = std::chrono::minutes(5);

class LeaseService final : public LeaseLookup {
 public:
  static constexpr std::size_t kMaxLeases = 4096;  // kept; the oldest finished ones go first
  static constexpr int kFirstHost = 2;             // 10.77.0.1 is the tunnel's DNS server
  static constexpr int kLastHost = 254;

  LeaseService(Clock& clock, Duration lifetime);

  static bool handles(std::string_view path);
  // One request to a lease path from `deviceId`, judged against the catalog as it is now.
  HttpResponse reply(const HttpRequest& req, std::string_view deviceId, const NodeCatalog& nodes);

  // The device's tunnel address on a node, 10.77.0.2 to 10.77.0.254, made on first use and kept;
  // nullopt once every address of the node is taken.
  std::optional<std::string> assignAddress(std::string_view nodeId, std::string_view deviceId);

  std::optional<GrantedLease> findLease(std::string_view attemptId) const override;
  std::optional<std::string> legacyAddress(std::string_view nodeId, std::string_view deviceId) const override;
  std::vector<GrantedLease> leases() const;  // in the order they were granted

 private:
  struct Device {
    std::int64_t lastEpoch = 0;
    std::map<std::string, std::int64_t> generations;  // by node
    std::set<std::string> migrationAsked;             // nodes
    std::map<std::string, std::string> requests;      // reserve request id -> attempt id
  };
  struct Pool {
    std::map<std::string, int> byDevice;
    std::set<int> used;
  };

  HttpResponse status(const HttpRequest& req, const std::string& deviceId, const NodeCatalog& nodes);
  HttpResponse migrate(const Json& body, const std::string& deviceId, const NodeCatalog& nodes);
  HttpResponse reserve(const Json& body, const std::string& deviceId, const NodeCatalog& nodes);
  HttpResponse renewOrEnd(const Json& body, const std::string& deviceId, bool end);
  OrderedJson migrationJson(const Node& node, const std::string& deviceId) const;  // mu_ held
  std::optional<int> hostLocked(const std::string& nodeId, const std::string& deviceId);
  void pruneLocked();
  std::int64_t nowMs() const;

  Clock& clock_;
  Duration lifetime_;
  mutable std::mutex mu_;
  std::map<std::string, Device> devices_;
  std::map<std::string, Pool> pools_;  // by node
  std::map<std::string, GrantedLease> leases_;  // by attempt id
  std::deque<std::string> order_;
};

// {"lease", "deviceId", "nodeId", "state"}: "active", "superseded" or "ended".
OrderedJson grantedLeaseJson(const GrantedLease& g);

}  // namespace kv::testbed
