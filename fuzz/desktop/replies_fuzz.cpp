// The control server's answers as the client reads them, from outside bytes: the node catalog's
// rows, the lease status and migration replies, the lease, the release query's answer, a
// gateway's readiness answer, and lease failure rows read back from a diagnostics file. What a
// reader accepts must keep every rule it promises.
#include <set>

#include "host/desktop/control/control_replies.h"
#include "host/desktop/control/lease_diagnostics.h"

using namespace kv;
using namespace kv::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto reply = parseOrderedJson(text, 1 << 20)) {
    if (auto rows = readNodeCatalog(*reply)) {
      std::set<std::string> ids;
      if (rows->size() > kMaxCatalogRows) __builtin_trap();
      for (const auto& row : *rows) {
        const std::string id = row.at("id").get<std::string>();
        if (!validNodeId(id) || !ids.insert(id).second) __builtin_trap();
        const Json entry = nodeListEntry(row);
        if (entry.size() != 6) __builtin_trap();
        (void)nodeEnabled(row);
      }
    }
    if (auto status = readConnectionStatus(*reply)) {
      (void)status->enabledTrue();
      if (status->migration) (void)status->migration->ready();
    }
    if (auto migration = readMigrationReply(*reply)) (void)migration->ready();
    if (auto lease = readLease(*reply)) (void)lease->Validate(1'800'000'000'000);
    if (auto release = readReleaseReply(*reply)) {
      if (!release->is_null() && !release->is_object()) __builtin_trap();
    }
  }
  (void)readinessAnswerValid(text, "0123456789abcdef0123456789abcdef");
  if (auto rows = restoreLeaseFailureRows(text, 1'800'000'000'000)) {
    for (const auto& r : *rows) {
      if (leaseOperation("/v1/connection/" + r.Operation).empty() || r.Status < 100 || r.Status > 599) __builtin_trap();
    }
  }
  (void)readLeaseReplyReason(text);
  return 0;
}
