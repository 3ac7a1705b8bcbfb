#pragma once
// The connection manager's failure history: the last 20 connection failures as structured rows
// (why, in which stage, how long each stage took, the start-up trace up to the failure, the
// tunnel's record keys and the trusted clock's state). The rows travel in the diagnostics snapshot
// and come back from connection-diagnostics.json at start, where every row is checked again,
// because a crashed or older host may have left anything in that file.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/clock.h"
#include "host/base/error.h"
#include "host/base/json.h"
#include "host/base/result.h"
#include "host/tunnel/client/client.h"
#include "host/startup/startup_trace.h"

namespace kv::desktop {

inline constexpr std::size_t kMaxFailureRows = 20;
inline constexpr std::size_t kMaxStartupRows = 48;              // start-up rows a connection keeps
inline constexpr std::size_t kMaxFailureHistoryFile = 262'144;  // bytes of a diagnostics file read back
inline constexpr std::int64_t kFailureRetentionMs = 604'800'000;  // 7 days
inline constexpr std::int64_t kFailureFutureSlackMs = 60'000;     // a clock a little behind the file's
inline constexpr std::int64_t kMaxStartupRowUs = 604'800'000'000;  // 7 days
inline constexpr std::uint32_t kMaxNativeCode = 65'535;

using TextMap = std::map<std::string, std::string>;
using StageTimings = std::map<std::string, std::int64_t>;  // milliseconds per stage or phase

// The tunnel's record-key report, as a failure row keeps it.
using RecordState = tunnel::RecordState;

// Strict: a member of the wrong type fails the whole report.
Result<RecordState> decodeRecordState(const Json& v);

struct ConnectionFailure {
  std::vector<startup::ClientStartupEvent> StartupEvents;  // "startupEvents", left out when empty
  std::string ErrorCategory;                              // "errorCategory", left out when empty
  std::uint32_t NativeCode = 0;                           // "nativeCode", left out when 0
  TextMap TrustedTime;                                    // "trustedTime", left out when empty
  std::string StartupTimeoutReason;                       // "startupTimeoutReason", left out when empty
  RecordState Records;                                    // "recordState"
  std::int64_t Timestamp = 0;                             // "timestamp": Unix milliseconds
  std::string Stage;                                      // "stage"
  std::string Reason;                                     // "reason"
  std::int64_t ElapsedMS = 0;                             // "elapsedMs"
  StageTimings Timings;                                   // "timingsMs"

  friend bool operator==(const ConnectionFailure&, const ConnectionFailure&) = default;
};

OrderedJson toJson(const ConnectionFailure& f);
// Typed and strict: a member of the wrong type fails the row.
Result<ConnectionFailure> decodeConnectionFailure(const Json& v);

// A stage of the connection stage table.
bool knownConnectionStage(std::string_view stage);
// The 8 phases a start-up row may have.
bool acceptedStartupPhase(std::string_view phase);
// A known stage or an accepted start-up phase.
bool acceptedFailureStage(std::string_view stage);
bool knownStartupCategory(std::string_view category);  // empty is no category, and not known
bool knownFailureReason(std::string_view reason);
bool knownStartupTimeoutReason(std::string_view reason);

// Whether the manager accepts a start-up row from the tunnel or the network layer, or from a file.
bool validStartupEvent(const startup::ClientStartupEvent& e);

// What the diagnostics and the failure rows share: the stage a connection shows (the newest
// start-up row's phase, unless that is the primary handshake, which every attempt opens with), and
// the timings with every finished start-up row's time in milliseconds (later rows win).
std::string shownStage(std::string_view stage, std::span<const startup::ClientStartupEvent> events);
void addStartupTimings(StageTimings& timings, std::span<const startup::ClientStartupEvent> events);

// The reason word of a connection error ("timeout", "record_invalid", ..., "transport_failed").
std::string_view failureReason(const Err& err);

// What the manager knows of the connection when a failure is recorded; it fills this under its
// lock from its own fields.
struct FailureContext {
  std::string lastStage;
  std::optional<Duration> sinceStart;  // time since the connection started; none before any start
  std::int64_t progressElapsedMs = 0;  // the tunnel's latest progress report
  StageTimings progressTimings;
  std::vector<startup::ClientStartupEvent> startupEvents;  // oldest first
  TextMap trustedTime;                                    // the trusted clock's diagnostics now
  std::string startupTimeoutReason;
  RecordState records;
  std::int64_t nowUnixMs = 0;
};

// The row for a failure: the error's reason, the stage it happened in (a failed start-up row
// names it more precisely than the manager's own stage), the error's classification and the
// stage timings with the time of a stage that was still running filled in.
ConnectionFailure makeConnectionFailure(const Err& err, const FailureContext& c);

// The rows of a saved diagnostics file that survive the strict checks, in file order; none when
// the file is oversized, not JSON, has no "recentFailures" list or a row of the wrong shape, so
// that a bad file never costs the rows already held.
std::optional<std::vector<ConnectionFailure>> restoreFailureRows(std::string_view data, std::int64_t nowUnixMs);

// The rows, oldest first, at most 20. Plain data: the manager guards it with its own lock.
class FailureHistory {
 public:
  void append(ConnectionFailure row);
  // Adds restored rows after those held, keeping the newest 20.
  void adopt(std::vector<ConnectionFailure> rows);
  // restoreFailureRows then adopt; unchanged when the data is refused.
  void Restore(std::string_view data, std::int64_t nowUnixMs);

  // A failed start-up row that arrives after the failure was recorded, for the phase that was
  // open at that moment, completes the latest row: the trace, the classification (unless the
  // row is a start-up timeout, whose classification stands) and the phase's time. `startupEvents`
  // already holds the late row; `startedUnixMs` is the connection's start. True when it applied.
  bool completeWithLateRow(const startup::ClientStartupEvent& late,
                           std::span<const startup::ClientStartupEvent> startupEvents, std::int64_t startedUnixMs);

  const std::vector<ConnectionFailure>& rows() const { return rows_; }
  bool empty() const { return rows_.empty(); }
  // The "recentFailures" list.
  OrderedJson toJson() const;

 private:
  std::vector<ConnectionFailure> rows_;
};

}  // namespace kv::desktop
