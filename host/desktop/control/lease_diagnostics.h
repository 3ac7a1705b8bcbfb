#pragma once
// What support sees of failed connection-lease calls: one row per failure (which operation, the
// HTTP status, the backend's reason word, the control route and how long it took), the newest 20
// of the last 7 days. The rows travel in the diagnostics snapshot and come back from the
// diagnostics file at start, where every row is checked again: whatever an older or crashed host
// left there is outside input.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/json.h"

namespace kv::desktop {

inline constexpr std::size_t kMaxLeaseFailureRows = 20;
inline constexpr std::int64_t kLeaseFailureRetentionMs = 604'800'000;  // 7 days
inline constexpr std::int64_t kLeaseFailureFutureSlackMs = 60'000;
inline constexpr std::int64_t kMaxLeaseFailureElapsedMs = 3'600'000;
inline constexpr std::size_t kMaxLeaseFailureFile = 262'144;  // bytes of a diagnostics file read back
inline constexpr std::size_t kMaxBackendCode = 31;            // bytes of a reason word kept as it is

struct LeaseResponseFailure {
  std::int64_t Timestamp = 0;   // "timestamp": Unix milliseconds, host clock
  std::string Operation;        // "operation": "status", "migrate", "reserve", "renew" or "end"
  int Status = 0;               // "status"
  std::string Code;             // "backendCode"
  std::string Kind;             // "failure": "http_error", "invalid_response" or "not_enabled"
  std::optional<bool> Enabled;  // "enabled", left out when absent
  std::int64_t ElapsedMS = 0;   // "elapsedMs"
  std::string Route;            // "observedRoute"

  friend bool operator==(const LeaseResponseFailure&, const LeaseResponseFailure&) = default;
};

OrderedJson toJson(const LeaseResponseFailure& row);

// The operation a path names: the part before its first "?" must be "/v1/connection/" and one of
// the five names; "" otherwise.
std::string leaseOperation(std::string_view path);

// A backend's "error" word as the rows keep it: "absent" for none, a known word as it is,
// "unrecognized" for anything else.
std::string normalizeBackendCode(std::string_view word);

// The reply body's "error" word and "enabled" flag, each read on its own (a member of the wrong
// type, or a body that is not JSON, leaves it unread).
struct LeaseReplyReason {
  std::string error;
  std::optional<bool> enabled;
};
LeaseReplyReason readLeaseReplyReason(std::string_view body);

// The rows of a saved diagnostics file that pass every check, in file order; none when the file
// is too large, not JSON, or its "leaseResponseFailures" has a row of the wrong shape.
std::optional<std::vector<LeaseResponseFailure>> restoreLeaseFailureRows(std::string_view data, std::int64_t nowMs);

// The rows, oldest first. Thread-safe.
class LeaseResponseLog {
 public:
  // Drops the rows older than 7 days, appends `row` and keeps the newest 20.
  void record(LeaseResponseFailure row, std::int64_t nowMs);
  // The rows of the last 7 days.
  std::vector<LeaseResponseFailure> rows(std::int64_t nowMs) const;
  // Adds the file's valid rows after those held, keeping the newest 20.
  void restore(std::string_view data, std::int64_t nowMs);

 private:
  mutable std::mutex mu_;
  std::deque<LeaseResponseFailure> rows_;
};

}  // namespace kv::desktop
