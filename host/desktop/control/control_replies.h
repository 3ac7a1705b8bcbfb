#pragma once
// The control server's answers as the client reads them: the node catalog, the node status, the
// connection-lease status and migration replies, the lease itself, the release query's answer and
// a gateway's readiness answer. Every one is outside input: a reply that breaks a rule is refused
// whole, so nothing of it is kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/json.h"
#include "host/base/result.h"
#include "host/connectionlease/lease.h"

namespace kv::desktop {

inline constexpr std::size_t kMaxCatalogRows = 100;
inline constexpr std::size_t kMaxReadinessAnswer = 4'096;  // bytes

// "^[a-z0-9-]{1,50}$".
bool validNodeId(std::string_view id);

// {"nodes": [row, ...]}: at most 100 rows, each an object whose "id" is a text of
// "^[a-z0-9-]{1,50}$" not used by an earlier row. The rows as sent, every key kept.
Result<std::vector<OrderedJson>> readNodeCatalog(const OrderedJson& reply);

// A catalog row as the UI's node list shows it: exactly "id", "name", "region", "nameI18n",
// "regionI18n" and "enabled", null where the row lacks one.
Json nodeListEntry(const OrderedJson& row);

// A row's "enabled" is the boolean true: the node may be probed and chosen.
bool nodeEnabled(const OrderedJson& row);

// The "migration" object of a status or migrate reply.
struct MigrationState {
  std::string state;
  std::optional<OrderedJson> connectionReady;  // present, null included, or absent

  // Present "connectionReady": ready only when it is the literal true. Absent: when "state" is
  // "completed".
  bool ready() const;
};

// GET "/v1/connection/status": {"enabled": true, false, null or absent, "migration"?}.
struct ConnectionStatusReply {
  OrderedJson enabled;  // as received; null when absent
  std::optional<MigrationState> migration;

  bool enabledTrue() const { return enabled.is_boolean() && enabled.get<bool>(); }
};
Result<ConnectionStatusReply> readConnectionStatus(const OrderedJson& reply);

// POST "/v1/connection/migrate": {"migration": {"state", "connectionReady"}}; no "migration" reads
// as an empty state, which is not ready.
Result<MigrationState> readMigrationReply(const OrderedJson& reply);

// A reserve or renew answer: a lease record, strictly typed (its Validate is the caller's).
Result<connectionlease::Configuration> readLease(const OrderedJson& reply);

// GET "/v1/client-update": the "release" object, or null when there is none.
Result<OrderedJson> readReleaseReply(const OrderedJson& reply);

// A gateway's "/ready" answer: at most 4,096 bytes of {"ready": true, "probe": token}.
bool readinessAnswerValid(std::string_view body, std::string_view token);

}  // namespace kv::desktop
