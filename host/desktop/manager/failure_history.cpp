/*
 * Turns a failed connection attempt into a history row, keeps the newest rows, and converts rows
 * to and from JSON. makeConnectionFailure combines the error with the attempt's context, append
 * stores the row, and completeWithLateRow may still amend the newest one when a phase fails after
 * the row was made. Reading back has two steps: the decode functions check JSON shapes, then
 * sanitized checks words and ranges against the fixed lists below. A wrong shape rejects the whole
 * saved history, while an unacceptable value costs only its row or field. Rows are held oldest
 * first, and both trimming and late amendment rely on that order.
 */
#include "host/desktop/manager/failure_history.h"

#include <algorithm>
#include <limits>

#include "host/base/failure.h"
#include "host/base/stage.h"
#include "host/net/errors.h"
#include "host/transport/stream.h"
#include "host/trustedtime/clock.h"
#include "host/tunnel/client/client.h"
#include "host/wire/record.h"

namespace kv::desktop {

namespace {

using startup::ClientStartupEvent;

// The start-up trace's phases: the handshake's and the multipath upgrade's, the network layer's
// commands and two stages that are phases of the trace as well.
constexpr std::string_view kStartupPhases[] = {
    stageName(Stage::Forwarding), "switch_ack",     "selector_ack",    "switch_write",
    stageName(Stage::NetworkCommit), "selector_write", "network_command", "primary_handshake",
};

// A word missing from this list has two effects on restore: a trace row that carries it is
// dropped, while a failure row only loses its category and native code.
constexpr std::string_view kStartupCategories[] = {
    "ok",                   "eof",                   "other",                   "deadline",
    "cancelled",            "tls_record",            "closed_pipe",             "record_replay",
    "record_invalid",       "unexpected_eof",        "command_failed",          "route_conflict",
    "connection_reset",     "connection_aborted",    "connection_refused",      "network_unreachable",
    "certificate_rejected", "record_key_exhausted",  "bypass_route_conflict",   "physical_route_conflict",
    "bypass_route_unavailable", "network_configuration_failed",
};

constexpr std::string_view kStartupOperations[] = {
    "ipv4_address",   "ipv6_address", "ipv4_mtu",        "ipv6_mtu",      "ipv4_metric",
    "ipv6_metric",    "ipv4_dns",     "ipv6_dns",        "route_snapshot", "route_conflicts",
    "bypass_routes",  "route_batch",  "bypass_observer",
};

// "begin" opens a phase; the other two close it, and addStartupTimings takes a duration only from
// those.
constexpr std::string_view kStartupStates[] = {"begin", "end", "failed"};
constexpr std::string_view kContextStates[] = {"active", "cancelled", "deadline"};
// "none" is an accepted value of its own, apart from an empty string; completeWithLateRow treats
// both as no start-up timeout.
constexpr std::string_view kTimeoutReasons[] = {"none", "no_progress", "total_deadline", "network_unavailable"};

// These are named because failureReason and the list below must agree on them. The two trusted
// time words also serve as the failure codes that holdsFailureCode looks for.
constexpr std::string_view kReasonRecoveryCleanup = "recovery_cleanup_timeout";
constexpr std::string_view kReasonTimeout = "timeout";
constexpr std::string_view kReasonTransport = "transport_failed";
constexpr std::string_view kTrustedTimeUnavailable = "trusted_time_unavailable";
constexpr std::string_view kTrustedTimeInvalidProof = "trusted_time_invalid_proof";
// Every word failureReason can return must stand here, or a row saved with it would be dropped at
// the next restore.
constexpr std::string_view kReasons[] = {
    kReasonRecoveryCleanup, "record_invalid",          "record_replay",
    "record_key_exhausted", kReasonTimeout,            kTrustedTimeUnavailable,
    kTrustedTimeInvalidProof, "primary_resume_unavailable", kReasonTransport,
};

// The stages whose time the tunnel's progress report cannot know: they run before the tunnel.
constexpr Stage kPreTunnelStages[] = {Stage::TrustedTime, Stage::Access, Stage::DeviceConfiguration,
                                      Stage::BootstrapDns};

// The array's length is deduced from the argument, so a list can grow without a separate count.
// The match is exact, including case.
template <std::size_t N>
bool among(const std::string_view (&list)[N], std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// Walks the cause chain from the outermost error inwards. An error whose detail is of another
// type, or null, gives a null cast and is passed over.
bool holdsFailureCode(const Err& err, std::string_view code) {
  for (Err e = err; e; e = e.cause()) {
    if (const auto* f = dynamic_cast<const Failure*>(e.detail()); f && f->Code == code) return true;
  }
  return false;
}

// Keeps three outcomes apart: absent or null is an empty optional, a number up to max is a value,
// and anything else is an error. With max 4294967295, for example, 4294967296 is refused instead
// of being cut down by the caller's cast.
Result<std::optional<std::uint64_t>> getUint(const Json& obj, std::string_view key, std::uint64_t max) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::uint64_t>();
  std::uint64_t v = 0;
  if (!readUint64(*it, v) || v > max) return Err::make("\"" + std::string(key) + "\": not a number in range");
  return std::optional<std::uint64_t>(v);
}

Err wrongShape(std::string_view key) { return Err::make("\"" + std::string(key) + "\": wrong type"); }

// A JSON object of one value type; absent or null is an empty map, any other shape an error.
template <class V, class ReadValue>
Result<std::map<std::string, V>> decodeMap(const Json& obj, std::string_view key, ReadValue read) {
  std::map<std::string, V> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_object()) return wrongShape(key);
  for (const auto& [k, v] : it->items()) {
    V value{};
    // One bad value fails the whole map, so a caller never gets part of it.
    if (!read(v, value)) return wrongShape(key);
    out[k] = std::move(value);
  }
  return out;
}

bool readText(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
// No range is checked here; sanitized later erases negative and overlong timings one by one.
bool readMillis(const Json& v, std::int64_t& out) { return readInt64(v, out); }

// The cast truncates toward zero, so 1999 microseconds become 1 millisecond.
std::int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A saved row as the manager would have written it, or nothing worth keeping.
std::optional<ConnectionFailure> sanitized(ConnectionFailure row, std::int64_t nowUnixMs) {
  // Rows are filtered before the length limit is applied, so invalid ones do not take the place of
  // valid ones.
  std::vector<ClientStartupEvent> events;
  for (auto& e : row.StartupEvents) {
    if (validStartupEvent(e)) events.push_back(std::move(e));
  }
  // The manager keeps the newest rows of a trace when it grows too long; so does the file.
  if (events.size() > kMaxStartupRows) events.erase(events.begin(), events.end() - kMaxStartupRows);
  row.StartupEvents = std::move(events);
  // The category and the native code are cleared together, since the code belongs to that
  // category. An empty category alone is accepted and leaves a code within the limit in place.
  if ((!row.ErrorCategory.empty() && !knownStartupCategory(row.ErrorCategory)) || row.NativeCode > kMaxNativeCode) {
    row.ErrorCategory.clear();
    row.NativeCode = 0;
  }
  row.TrustedTime = trustedtime::SanitizeDiagnostics(row.TrustedTime).value_or(TextMap{});
  if (!knownStartupTimeoutReason(row.StartupTimeoutReason)) row.StartupTimeoutReason.clear();
  // Without a known stage and reason, or with a time outside the window, the row is dropped. The
  // window reaches back by the retention time and forward by a small slack for clock differences;
  // both ends are included.
  if (!acceptedFailureStage(row.Stage) || !knownFailureReason(row.Reason) ||
      row.Timestamp < nowUnixMs - kFailureRetentionMs || row.Timestamp > nowUnixMs + kFailureFutureSlackMs) {
    return std::nullopt;
  }
  // The retention time also bounds a single timing. A bad entry is erased alone and the row stays.
  std::erase_if(row.Timings, [](const auto& t) {
    return !acceptedFailureStage(t.first) || t.second < 0 || t.second > kFailureRetentionMs;
  });
  if (!row.Records.Valid()) row.Records = RecordState{};
  return row;
}

// Erases from the front, where the oldest rows are: with two rows over the limit, the first two
// go.
void keepNewest(std::vector<ConnectionFailure>& rows) {
  if (rows.size() > kMaxFailureRows) rows.erase(rows.begin(), rows.end() - kMaxFailureRows);
}

// The AtUS of the newest "begin" row of a phase, or `none`.
std::int64_t openedAt(std::span<const ClientStartupEvent> events, std::string_view phase, std::int64_t none) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->Phase == phase && it->State == "begin") return it->AtUS;
  }
  return none;
}

}  // namespace

// Missing or null members become zero, false or empty, so older or shorter objects still decode.
// The first member of a wrong type ends the decoding with its error.
Result<RecordState> decodeRecordState(const Json& v) {
  if (v.is_null()) return RecordState{};
  if (!v.is_object()) return wrongShape("recordState");
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  RecordState r;
  // Pointers to the target fields let one reader fill both the connection's own counters and those
  // of each lane.
  struct Epochs {
    std::uint32_t* tx;
    std::uint32_t* rx;
    std::uint64_t* remaining;
  };
  // All three numbers are read before any is stored, so an error leaves the target fields
  // unchanged. The 32-bit limit on the epochs makes the narrowing casts below lossless.
  auto readEpochs = [&](const Json& obj, Epochs out) -> Err {
    auto tx = getUint(obj, "txKeyEpoch", kU32);
    if (!tx) return tx.error();
    auto rx = getUint(obj, "rxKeyEpoch", kU32);
    if (!rx) return rx.error();
    auto left = getUint(obj, "txRecordsRemaining", kU64);
    if (!left) return left.error();
    *out.tx = static_cast<std::uint32_t>(tx->value_or(0));
    *out.rx = static_cast<std::uint32_t>(rx->value_or(0));
    *out.remaining = left->value_or(0);
    return Err();
  };
  if (Err e = readEpochs(v, {&r.TxEpoch, &r.RxEpoch, &r.TxRemaining})) return e;
  auto channels = getInt64(v, "wssChannelCount");
  if (!channels) return channels.error();
  const std::int64_t ch = channels->value_or(0);
  // Checked before the cast to int, which would otherwise change an oversized count into a
  // different number.
  if (ch < std::numeric_limits<int>::min() || ch > std::numeric_limits<int>::max()) return wrongShape("wssChannelCount");
  r.Channels = static_cast<int>(ch);
  struct Number {
    const char* key;
    std::int64_t RecordState::*field;
  };
  static constexpr Number kNumbers[] = {{"laneAdmissionUsed", &RecordState::AdmissionUsed},
                                        {"laneAdmissionPeak", &RecordState::AdmissionPeak},
                                        {"laneAdmissionWaits", &RecordState::AdmissionWaits}};
  for (const auto& n : kNumbers) {
    auto x = getInt64(v, n.key);
    if (!x) return x.error();
    r.*n.field = x->value_or(0);
  }
  auto protocol = getString(v, "negotiatedProtocol");
  if (!protocol) return protocol.error();
  r.Protocol = protocol->value_or("");
  auto enabled = getBool(v, "rekeyEnabled");
  if (!enabled) return enabled.error();
  r.Enabled = enabled->value_or(false);
  if (auto it = v.find("lanes"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return wrongShape("lanes");
    // Entries past the fourth have no lane to go to; they are ignored, as a fixed array takes them.
    for (std::size_t i = 0; i < it->size() && i < r.Lanes.size(); ++i) {
      const Json& lane = (*it)[i];
      // The index still advances past a null entry, so later lanes keep their own positions.
      if (lane.is_null()) continue;  // an unused lane
      if (!lane.is_object()) return wrongShape("lanes");
      auto& l = r.Lanes[i];
      if (Err e = readEpochs(lane, {&l.TxEpoch, &l.RxEpoch, &l.TxRemaining})) return e;
    }
  }
  return r;
}

// Empty optional parts are left out, and decodeConnectionFailure reads their absence as the same
// empty value. The record state, timestamp, stage, reason, elapsed time and timings are written
// even when zero or empty.
OrderedJson toJson(const ConnectionFailure& f) {
  OrderedJson j = OrderedJson::object();
  if (!f.StartupEvents.empty()) {
    OrderedJson events = OrderedJson::array();
    for (const auto& e : f.StartupEvents) events.push_back(startup::toJson(e));
    j["startupEvents"] = std::move(events);
  }
  if (!f.ErrorCategory.empty()) j["errorCategory"] = f.ErrorCategory;
  if (f.NativeCode != 0) j["nativeCode"] = f.NativeCode;
  if (!f.TrustedTime.empty()) {
    OrderedJson t = OrderedJson::object();
    for (const auto& [k, v] : f.TrustedTime) t[k] = v;
    j["trustedTime"] = std::move(t);
  }
  if (!f.StartupTimeoutReason.empty()) j["startupTimeoutReason"] = f.StartupTimeoutReason;
  j["recordState"] = tunnel::toJson(f.Records);
  j["timestamp"] = f.Timestamp;
  j["stage"] = f.Stage;
  j["reason"] = f.Reason;
  j["elapsedMs"] = f.ElapsedMS;
  OrderedJson timings = OrderedJson::object();
  for (const auto& [k, v] : f.Timings) timings[k] = v;
  j["timingsMs"] = std::move(timings);
  return j;
}

// Checks shapes only: an unknown stage or an old timestamp decodes without error and is left to
// sanitized. Keys it does not look up are ignored.
Result<ConnectionFailure> decodeConnectionFailure(const Json& v) {
  if (!v.is_object()) return Err::make("connection failure: not a JSON object");
  ConnectionFailure f;
  if (auto it = v.find("startupEvents"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return wrongShape("startupEvents");
    for (const Json& item : *it) {
      // A null row has no accepted phase: it is dropped alone, as invalid rows are on restore.
      if (item.is_null()) continue;
      // A malformed event fails the whole failure row, and through restoreFailureRows the whole
      // saved history.
      auto e = startup::decodeStartupEvent(item);
      if (!e) return e.error();
      f.StartupEvents.push_back(std::move(*e));
    }
  }
  struct Text {
    const char* key;
    std::string ConnectionFailure::*field;
  };
  static constexpr Text kTexts[] = {{"errorCategory", &ConnectionFailure::ErrorCategory},
                                    {"startupTimeoutReason", &ConnectionFailure::StartupTimeoutReason},
                                    {"stage", &ConnectionFailure::Stage},
                                    {"reason", &ConnectionFailure::Reason}};
  for (const auto& t : kTexts) {
    auto s = getString(v, t.key);
    if (!s) return s.error();
    f.*t.field = s->value_or("");
  }
  // This limit only makes the cast lossless; kMaxNativeCode is applied later by sanitized.
  auto native = getUint(v, "nativeCode", std::numeric_limits<std::uint32_t>::max());
  if (!native) return native.error();
  f.NativeCode = static_cast<std::uint32_t>(native->value_or(0));
  auto trusted = decodeMap<std::string>(v, "trustedTime", readText);
  if (!trusted) return trusted.error();
  f.TrustedTime = std::move(*trusted);
  // Null needs no test here because decodeRecordState turns it into a default state.
  if (auto it = v.find("recordState"); it != v.end()) {
    auto records = decodeRecordState(*it);
    if (!records) return records.error();
    f.Records = std::move(*records);
  }
  auto ts = getInt64(v, "timestamp");
  if (!ts) return ts.error();
  f.Timestamp = ts->value_or(0);
  auto elapsed = getInt64(v, "elapsedMs");
  if (!elapsed) return elapsed.error();
  f.ElapsedMS = elapsed->value_or(0);
  auto timings = decodeMap<std::int64_t>(v, "timingsMs", readMillis);
  if (!timings) return timings.error();
  f.Timings = std::move(*timings);
  return f;
}

bool knownConnectionStage(std::string_view stage) { return stageNamed(stage).has_value(); }
bool acceptedStartupPhase(std::string_view phase) { return among(kStartupPhases, phase); }
// Start-up phases count as stages because makeConnectionFailure may put a phase into Stage and
// adds phases to Timings.
bool acceptedFailureStage(std::string_view stage) { return knownConnectionStage(stage) || acceptedStartupPhase(stage); }
bool knownStartupCategory(std::string_view category) { return among(kStartupCategories, category); }
bool knownFailureReason(std::string_view reason) { return among(kReasons, reason); }
bool knownStartupTimeoutReason(std::string_view reason) { return among(kTimeoutReasons, reason); }

// Category and operation may be empty, but phase, state and context state must be listed words.
// Exit codes run from -1 to 65535, both included.
bool validStartupEvent(const ClientStartupEvent& e) {
  auto inRange = [](std::int64_t us) { return us >= 0 && us <= kMaxStartupRowUs; };
  return acceptedStartupPhase(e.Phase) && among(kStartupStates, e.State) &&
         (e.Category.empty() || knownStartupCategory(e.Category)) && among(kContextStates, e.ContextState) &&
         inRange(e.AtUS) && inRange(e.DurationUS) && e.NativeCode <= kMaxNativeCode &&
         (e.Operation.empty() || among(kStartupOperations, e.Operation)) && e.CommandExitCode >= -1 &&
         e.CommandExitCode <= 65'535;
}

// The first match wins, so the order is part of the result: an error that matches both a pending
// cleanup and a timeout is reported as "recovery_cleanup_timeout". Anything unmatched, including
// an unknown error, ends as "transport_failed".
std::string_view failureReason(const Err& err) {
  if (is(err, tunnel::errCleanupPending)) return kReasonRecoveryCleanup;
  if (is(err, wire::errInvalidRecord)) return "record_invalid";
  if (is(err, wire::errDuplicateRecord)) return "record_replay";
  if (is(err, wire::errKeyBudgetExhausted)) return "record_key_exhausted";
  if (net::isTimeout(err) || is(err, transport::errTimeout)) return kReasonTimeout;
  if (holdsFailureCode(err, kTrustedTimeUnavailable)) return kTrustedTimeUnavailable;
  if (holdsFailureCode(err, kTrustedTimeInvalidProof)) return kTrustedTimeInvalidProof;
  if (is(err, trustedtime::errInvalidProof)) return kTrustedTimeInvalidProof;
  if (is(err, trustedtime::errUnavailable)) return kTrustedTimeUnavailable;
  if (is(err, tunnel::errPrimaryResumeUnavailable)) return "primary_resume_unavailable";
  return kReasonTransport;
}

// The newest trace row names the stage more closely than the tunnel's report, except when it is
// "primary_handshake"; then, or with no trace, the given stage stands.
std::string shownStage(std::string_view stage, std::span<const ClientStartupEvent> events) {
  if (!events.empty() && events.back().Phase != "primary_handshake") return events.back().Phase;
  return std::string(stage);
}

// A phase that closed more than once keeps its last duration, and an existing timing of the same
// name is overwritten. 2750 microseconds are stored as 2 milliseconds.
void addStartupTimings(StageTimings& timings, std::span<const ClientStartupEvent> events) {
  for (const auto& e : events) {
    if (e.State != "begin") timings[e.Phase] = e.DurationUS / 1000;
  }
}

ConnectionFailure makeConnectionFailure(const Err& err, const FailureContext& c) {
  ConnectionFailure f;
  f.Reason = std::string(failureReason(err));
  // An unknown or empty last stage falls back to preparing, so the row has a stage that restore
  // accepts.
  f.Stage = knownConnectionStage(c.lastStage) ? c.lastStage : std::string(stageName(Stage::Preparing));
  f.ElapsedMS = c.sinceStart ? millis(*c.sinceStart) : c.progressElapsedMs;
  f.Timings = c.progressTimings;
  const auto stage = stageNamed(f.Stage);
  // Such a stage gets the elapsed time the other timings do not explain. With 5000 ms elapsed and
  // others of 1200 and 800 ms, it gets 3000 ms. Its own earlier entry is left out of the sum, and
  // the result never drops below zero.
  if (stage && std::find(std::begin(kPreTunnelStages), std::end(kPreTunnelStages), *stage) != std::end(kPreTunnelStages)) {
    std::int64_t others = 0;
    for (const auto& [name, ms] : f.Timings) {
      if (name != f.Stage) others += ms;
    }
    f.Timings[f.Stage] = std::max<std::int64_t>(0, f.ElapsedMS - others);
  }
  // Must follow the remainder above: phase timings added earlier would be counted among the others
  // and shrink it.
  addStartupTimings(f.Timings, c.startupEvents);
  auto [category, native] = startup::ClassifyStartupError(err);
  f.ErrorCategory = std::move(category);
  f.NativeCode = native;
  f.Stage = shownStage(f.Stage, c.startupEvents);
  // The newest failed row overrides the stage, category and native code set above. If
  // "selector_ack" failed and "network_command" ended after it, shownStage gives "network_command"
  // and this loop changes it to "selector_ack".
  for (auto it = c.startupEvents.rbegin(); it != c.startupEvents.rend(); ++it) {
    if (it->State != "failed") continue;
    f.Stage = it->Phase;
    f.ErrorCategory = it->Category;
    f.NativeCode = it->NativeCode;
    break;
  }
  f.StartupEvents = c.startupEvents;
  f.TrustedTime = c.trustedTime;
  f.StartupTimeoutReason = c.startupTimeoutReason;
  f.Records = c.records;
  f.Timestamp = c.nowUnixMs;
  return f;
}

// No value means the data is unusable as a whole; an empty vector means it was readable but held
// nothing to keep, as with a null list. The size is checked before parsing, so oversized data
// costs no parsing work.
std::optional<std::vector<ConnectionFailure>> restoreFailureRows(std::string_view data, std::int64_t nowUnixMs) {
  if (data.size() > kMaxFailureHistoryFile) return std::nullopt;
  auto doc = parseJson(data, kMaxFailureHistoryFile);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("recentFailures");
  if (it == doc->end() || !(it->is_array() || it->is_null())) return std::nullopt;
  std::vector<ConnectionFailure> decoded;
  if (it->is_array()) {
    for (const Json& item : *it) {
      // A null row holds no stage or reason, so the checks below would drop it alone.
      if (item.is_null()) continue;
      auto row = decodeConnectionFailure(item);
      if (!row) return std::nullopt;
      decoded.push_back(std::move(*row));
    }
  }
  std::vector<ConnectionFailure> rows;
  for (auto& row : decoded) {
    if (auto kept = sanitized(std::move(row), nowUnixMs)) rows.push_back(std::move(*kept));
  }
  return rows;
}

void FailureHistory::append(ConnectionFailure row) {
  rows_.push_back(std::move(row));
  keepNewest(rows_);
}

// The adopted rows go behind those already held and so count as newer. Restore therefore belongs
// before the first append, or completeWithLateRow would take an old saved row for the latest.
void FailureHistory::adopt(std::vector<ConnectionFailure> rows) {
  for (auto& r : rows) rows_.push_back(std::move(r));
  keepNewest(rows_);
}

// Unusable data leaves the rows already held as they are.
void FailureHistory::Restore(std::string_view data, std::int64_t nowUnixMs) {
  if (auto rows = restoreFailureRows(data, nowUnixMs)) adopt(std::move(*rows));
}

// Amends the newest row when a phase's failure arrives after that row was made, and returns
// whether it did. The given trace replaces the row's own and the late event is not added to it, so
// the trace must already contain it.
bool FailureHistory::completeWithLateRow(const ClientStartupEvent& late,
                                         std::span<const ClientStartupEvent> startupEvents,
                                         std::int64_t startedUnixMs) {
  if (rows_.empty() || late.State != "failed") return false;
  ConnectionFailure& latest = rows_.back();
  // Distinct "none" values: a phase opened in neither trace must not count as the same opening.
  const std::int64_t openNow = openedAt(startupEvents, late.Phase, -1);
  const std::int64_t openAtFailure = openedAt(latest.StartupEvents, late.Phase, -2);
  // The row must date from this start or later, and the phase must be the same opening in both
  // traces. If it opened at 1500 in both, the row is amended; if it was reopened at 9000 since,
  // 9000 differs from 1500 and the row stays.
  if (latest.Timestamp < startedUnixMs || openNow != openAtFailure) return false;
  latest.StartupEvents.assign(startupEvents.begin(), startupEvents.end());
  const bool startupTimeout =
      latest.Reason == kReasonTimeout && !latest.StartupTimeoutReason.empty() && latest.StartupTimeoutReason != "none";
  // A row that ended by a start-up timeout keeps its category and native code, since the late
  // failure did not end it. Stage and reason stay unchanged in either case.
  if (!startupTimeout) {
    latest.ErrorCategory = late.Category;
    latest.NativeCode = late.NativeCode;
  }
  latest.Timings[late.Phase] = late.DurationUS / 1000;
  return true;
}

OrderedJson FailureHistory::toJson() const {
  OrderedJson list = OrderedJson::array();
  // The namespace is spelled out because this member's own name hides the free toJson.
  for (const auto& r : rows_) list.push_back(desktop::toJson(r));
  return list;
}

}  // namespace kv::desktop
