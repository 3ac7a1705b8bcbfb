/*
 * Turns connection errors into ConnectionFailure rows and checks how FailureHistory holds, amends,
 * writes and restores them. makeConnectionFailure takes an error and a FailureContext and fills in
 * reason, stage, classification and timings; append and adopt put rows in the history,
 * completeWithLateRow amends a held one, and Restore reads a saved JSON document. Small builders
 * supply valid values, and tables of cases then change a copy of them. Time limits are checked
 * against the fixed kNow, which the tests pass to Restore. Start-up rows count in microseconds,
 * whereas timings, elapsed times and timestamps are in milliseconds.
 */
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "host/base/failure.h"
#include "host/desktop/manager/failure_history.h"
#include "host/net/errors.h"
#include "host/trustedtime/time_routes.h"
#include "host/tunnel/entry/run_client.h"
#include "host/wire/record.h"

namespace kv::desktop {
namespace {

using namespace std::chrono_literals;
using startup::ClientStartupEvent;

constexpr std::int64_t kNow = 1'800'000'000'000;  // Unix milliseconds of the tests' "now"

// Builds a start-up row with its times in microseconds. The context state has to be filled in,
// because validStartupEvent refuses an empty one, while an empty category is accepted. Operation
// and CommandExitCode keep their defaults, so a test that needs them sets them afterwards.
ClientStartupEvent row(std::string phase, std::string state, std::int64_t atUs, std::int64_t durationUs = 0,
                       std::string category = {}, std::uint32_t native = 0) {
  ClientStartupEvent e;
  e.Phase = std::move(phase);
  e.State = std::move(state);
  e.AtUS = atUs;
  e.DurationUS = durationUs;
  e.Category = std::move(category);
  e.NativeCode = native;
  e.ContextState = "active";
  return e;
}

// A session that RecordState::Valid accepts, used as the base for the validity cases and for
// fullRow. The session-wide TxEpoch, RxEpoch and TxRemaining repeat lane 0 (3, 2 and 1'000), and
// the two lanes past Channels stay zero. Lane 1 is still in its first epoch with the full
// 1'048'576 records left; one more is refused as a session-wide figure.
RecordState rekeyedSession() {
  RecordState r;
  r.Channels = 2;
  r.Lanes[0] = {3, 2, 1'000};
  r.Lanes[1] = {1, 1, 1'048'576};
  r.AdmissionUsed = 12;
  r.AdmissionPeak = 40;
  r.Protocol = "veltrand/3";
  r.Enabled = true;
  r.TxEpoch = 3;
  r.RxEpoch = 2;
  r.TxRemaining = 1'000;
  return r;
}

// Gives a failure both a code of its own and an underlying cause, so that a test can see which of
// the two failureReason prefers.
Err failureOver(std::string code, Err cause) {
  Failure f;
  f.Code = std::move(code);
  return makeFailure(std::move(f), std::move(cause));
}

// failureReason has to look through wrapping: the clean-up case sits under two layers of Err::make
// and still gets its own word. Order matters where an error matches twice, and errors that match
// nothing specific end as transport_failed.
TEST(FailureHistory, ReasonWordsFollowTheFirstMatchingError) {
  struct Case {
    const char* why;
    Err err;
    const char* reason;
  };
  const Case kCases[] = {
      {"a clean-up that did not return",
       Err::make("close", Err::make("lane", Err::make(tunnel::errCleanupPending))), "recovery_cleanup_timeout"},
      {"invalid record", Err::make(wire::errInvalidRecord).wrap("lane 1"), "record_invalid"},
      {"replayed record", Err::make(wire::errDuplicateRecord), "record_replay"},
      {"key budget", Err::make(wire::errKeyBudgetExhausted).wrap("seal"), "record_key_exhausted"},
      {"deadline", Err::make(errDeadlineExceeded).wrap("startup"), "timeout"},
      {"network timeout", net::makeTimeoutError("tls handshake", "192.0.2.1:443", "timeout"), "timeout"},
      {"a trusted-time failure that wraps a deadline is a timeout first",
       failureOver("trusted_time_unavailable", Err::make(errDeadlineExceeded)), "timeout"},
      {"trusted-time failure", makeFailure("trusted_time_unavailable", "trusted_time"), "trusted_time_unavailable"},
      {"invalid-proof failure", makeFailure("trusted_time_invalid_proof", "trusted_time").wrap("prepare"),
       "trusted_time_invalid_proof"},
      {"the clock's invalid proof", Err::make(trustedtime::errInvalidProof).wrap("prepare"),
       "trusted_time_invalid_proof"},
      {"the clock unavailable", Err::make(trustedtime::errUnavailable), "trusted_time_unavailable"},
      {"primary resume", Err::make(tunnel::errPrimaryResumeUnavailable).wrap("multipath"), "primary_resume_unavailable"},
      {"any other failure", makeFailure("node_required"), "transport_failed"},
      {"a reset", Err::fromCode(std::make_error_code(std::errc::connection_reset)), "transport_failed"},
  };
  for (const auto& c : kCases) EXPECT_EQ(failureReason(c.err), c.reason) << c.why;
}

// With no start-up rows in the context, the stage comes from lastStage and the category from the
// error itself. The running stage gets the time the finished ones leave over: 15'000 - 200 - 800 =
// 14'000 ms for bootstrap_dns.
TEST(FailureHistory, AStartUpTimeoutKeepsTheStageAndTheWaitsReason) {
  FailureContext c;
  c.lastStage = "bootstrap_dns";
  c.sinceStart = 15s;
  c.startupTimeoutReason = "no_progress";
  c.progressTimings = {{"access", 200}, {"trusted_time", 800}};
  c.trustedTime = {{"trustedTimeFresh", "true"}};
  c.records = rekeyedSession();
  c.nowUnixMs = kNow;
  ConnectionFailure f = makeConnectionFailure(Err::make(errDeadlineExceeded), c);
  EXPECT_EQ(f.Reason, "timeout");
  EXPECT_EQ(f.Stage, "bootstrap_dns");
  EXPECT_EQ(f.StartupTimeoutReason, "no_progress");
  EXPECT_EQ(f.ErrorCategory, "deadline");
  EXPECT_EQ(f.ElapsedMS, 15'000);
  EXPECT_EQ(f.Timings, (StageTimings{{"access", 200}, {"trusted_time", 800}, {"bootstrap_dns", 14'000}}));
  EXPECT_EQ(f.TrustedTime, c.trustedTime);
  EXPECT_EQ(f.Records, c.records);
  EXPECT_EQ(f.Timestamp, kNow);
}

// The stage is chosen in steps: the newest failed start-up row wins, then the newest row of a
// phase other than primary_handshake, then lastStage, with preparing standing in for an unknown
// lastStage. The classification comes from the failed row if there is one and otherwise from the
// error.
TEST(FailureHistory, StageAndClassificationComeFromTheManagerOrItsStartUpRows) {
  struct Case {
    const char* why;
    std::string lastStage;
    std::vector<ClientStartupEvent> events;
    Err err;
    const char* stage;
    const char* category;
    std::uint32_t native;
  };
  // The category and native code expected with this error are derived from its error code, since
  // the cases that use it hold begin rows but no failed row.
  const Err reset = Err::fromCode(std::make_error_code(std::errc::connection_reset));
  const Case kCases[] = {
      {"a failure at device configuration", "device_configuration", {}, makeFailure("node_required"),
       "device_configuration", "other", 0},
      {"an unknown stage reads as preparing", "somewhere", {}, reset, "preparing", "connection_reset", ECONNRESET},
      {"a newest primary handshake row leaves the stage", "outer_wss",
       {row("primary_handshake", "begin", 10)}, reset, "outer_wss", "connection_reset", ECONNRESET},
      {"a newest row of another phase names the stage", "outer_wss",
       {row("primary_handshake", "begin", 10), row("selector_write", "begin", 20)}, reset, "selector_write",
       "connection_reset", ECONNRESET},
      {"the newest failed row decides stage and classification", "bootstrap_dns",
       {row("primary_handshake", "begin", 10), row("network_command", "begin", 20),
        row("network_command", "failed", 900, 880, "command_failed", 5), row("forwarding", "begin", 950)},
       Err::make(errDeadlineExceeded), "network_command", "command_failed", 5},
  };
  for (const auto& c : kCases) {
    FailureContext ctx;
    ctx.lastStage = c.lastStage;
    ctx.sinceStart = 2s;
    ctx.startupEvents = c.events;
    ConnectionFailure f = makeConnectionFailure(c.err, ctx);
    EXPECT_EQ(f.Stage, c.stage) << c.why;
    EXPECT_EQ(f.ErrorCategory, c.category) << c.why;
    EXPECT_EQ(f.NativeCode, c.native) << c.why;
    // Choosing a stage must not trim or reorder the trace: the rows are stored as the context gave
    // them, including those newer than the failed one.
    EXPECT_EQ(f.StartupEvents, c.events) << c.why;
  }
}

// Two sources feed the timings: the progress report, in milliseconds, and the start-up rows, in
// microseconds. The running stage's own figure in the report is replaced by what remains of the
// elapsed time, so the 9 given for device_configuration does not survive.
TEST(FailureHistory, TimingsFillInTheRunningStageAndTakeTheStartUpRows) {
  FailureContext c;
  c.lastStage = "device_configuration";
  c.sinceStart = 5'000ms;
  c.progressTimings = {{"trusted_time", 1'200}, {"access", 300}, {"device_configuration", 9}};
  // The end row's 1'999 us becomes 1 ms, because the conversion drops the fraction. The forwarding
  // row carries a duration too, but a begin row adds no entry, although it still names the stage.
  c.startupEvents = {row("primary_handshake", "begin", 10), row("network_commit", "end", 20, 1'999),
                     row("forwarding", "begin", 30, 5'000)};
  ConnectionFailure f = makeConnectionFailure(makeFailure("node_required"), c);
  EXPECT_EQ(f.Reason, "transport_failed");
  EXPECT_EQ(f.Stage, "forwarding") << "the newest start-up row's phase";
  // The remainder is 5'000 - 1'200 - 300 = 3'500 ms. Neither the stale 9 nor the 1 ms of
  // network_commit is subtracted, so the entries may add up to slightly more than the elapsed
  // time.
  EXPECT_EQ(f.Timings, (StageTimings{{"trusted_time", 1'200},
                                     {"access", 300},
                                     {"device_configuration", 3'500},
                                     {"network_commit", 1}}))
      << "the stage's own time is what the others leave; begin rows carry no time";

  // The other stages now claim 7'000 ms of the 5'000 that passed, as can happen when two sources
  // measure separately. The remainder is held at zero instead of being stored as -2'000, a
  // negative figure that Restore would drop.
  c.progressTimings = {{"trusted_time", 4'000}, {"access", 3'000}};
  c.startupEvents.clear();
  f = makeConnectionFailure(makeFailure("node_required"), c);
  EXPECT_EQ(f.Timings.at("device_configuration"), 0) << "never below zero";

  // For a stage the tunnel times itself no remainder is computed, so a missing figure stays
  // missing and is not made up from the elapsed time.
  c.lastStage = "inner_tls";
  f = makeConnectionFailure(makeFailure("node_required"), c);
  EXPECT_FALSE(f.Timings.contains("inner_tls")) << "the tunnel's own stages keep the tunnel's figures";

  // An empty sinceStart means that no start was recorded, and the elapsed time then falls back to
  // progressElapsedMs.
  c.sinceStart.reset();
  c.progressElapsedMs = 777;
  f = makeConnectionFailure(makeFailure("node_required"), c);
  EXPECT_EQ(f.ElapsedMS, 777) << "before any start the progress report's elapsed time";
}

// The smallest row that survives a write and a Restore: a known stage, a known reason and a
// plausible timestamp. The other fields keep their defaults, so tests can tell rows apart by
// timestamp alone.
ConnectionFailure failureAt(std::int64_t ts) {
  ConnectionFailure f;
  f.Timestamp = ts;
  f.Stage = "inner_tls";
  f.Reason = "transport_failed";
  return f;
}

// The limit applies to arrival order, not to timestamps. Rows run from kNow - 99 to kNow - 79, and
// the 21st removes kNow - 99.
TEST(FailureHistory, HoldsTheNewestTwentyOldestFirst) {
  FailureHistory h;
  for (int i = 1; i <= 21; ++i) h.append(failureAt(kNow - 100 + i));
  ASSERT_EQ(h.rows().size(), 20u);
  EXPECT_EQ(h.rows().front().Timestamp, kNow - 98) << "the 21st pushed out the first";
  EXPECT_EQ(h.rows().back().Timestamp, kNow - 79);

  std::vector<ConnectionFailure> restored;
  for (int i = 0; i < 5; ++i) restored.push_back(failureAt(kNow - 500 + i));
  // The five adopted rows are older by timestamp but go to the end, pushing out kNow - 98 to kNow
  // - 94. That leaves kNow - 93 in front and kNow - 496 at the back.
  h.adopt(restored);
  ASSERT_EQ(h.rows().size(), 20u);
  EXPECT_EQ(h.rows().front().Timestamp, kNow - 93);
  EXPECT_EQ(h.rows().back().Timestamp, kNow - 496) << "restored rows follow those held";
}

// A failure can be recorded while a phase is still open, with that phase's failed row arriving
// later. The late row is merged only if the failure belongs to the current connection and its
// phase is the one that was open then. A merge replaces the trace and adds the phase's timing, but
// leaves the stage as recorded.
TEST(FailureHistory, ALateFailedRowCompletesTheFailureOfThePhaseThatWasOpen) {
  const std::int64_t started = kNow - 10'000;
  const std::vector<ClientStartupEvent> atFailure = {row("primary_handshake", "begin", 10),
                                                     row("network_commit", "begin", 500)};
  const ClientStartupEvent late = row("network_commit", "failed", 4'000, 3'500'000, "route_conflict", 87);
  std::vector<ClientStartupEvent> now = atFailure;
  now.push_back(late);

  struct Case {
    const char* why;
    std::string reason;
    std::string timeoutReason;
    std::int64_t timestamp;
    std::vector<ClientStartupEvent> trace;  // the connection's rows, the late one last
    bool applies;
    bool takesClassification;
  };
  // A second begin row after the failure means the late row closes the new attempt, not the one
  // the failure saw, so the stored row must stay unchanged.
  std::vector<ClientStartupEvent> reopened = {row("primary_handshake", "begin", 10), row("network_commit", "begin", 500),
                                              row("network_commit", "begin", 2'000), late};
  // The late row's phase has no begin row here, neither in this trace nor in the one stored with
  // the failure, so nothing ties the two together.
  std::vector<ClientStartupEvent> neverOpened = {row("primary_handshake", "begin", 10),
                                                 row("selector_write", "failed", 4'000, 10, "other")};
  const Case kCases[] = {
      {"a transport failure", "transport_failed", "none", kNow, now, true, true},
      {"a start-up timeout keeps its classification", "timeout", "no_progress", kNow, now, true, false},
      {"a timeout that was no start-up timeout", "timeout", "none", kNow, now, true, true},
      {"the phase was opened again after the failure", "transport_failed", "none", kNow, reopened, false, false},
      {"a failure of an earlier connection", "transport_failed", "none", started - 1, now, false, false},
  };
  for (const auto& c : kCases) {
    FailureHistory h;
    ConnectionFailure f = failureAt(c.timestamp);
    f.Stage = "wss_commit";
    f.Reason = c.reason;
    f.StartupTimeoutReason = c.timeoutReason;
    f.ErrorCategory = "deadline";
    f.StartupEvents = atFailure;
    f.Timings = {{"inner_tls", 40}};
    h.append(f);
    const ClientStartupEvent& lateRow = c.trace.back();
    EXPECT_EQ(h.completeWithLateRow(lateRow, c.trace, started), c.applies) << c.why;
    const ConnectionFailure& got = h.rows().back();
    EXPECT_EQ(got.Stage, "wss_commit") << c.why;
    // A refused row must leave no partial change behind, so the whole failure is compared with the
    // one appended.
    if (!c.applies) {
      EXPECT_EQ(got, f) << c.why;
      continue;
    }
    EXPECT_EQ(got.StartupEvents, c.trace) << c.why;
    EXPECT_EQ(got.ErrorCategory, c.takesClassification ? "route_conflict" : "deadline") << c.why;
    EXPECT_EQ(got.NativeCode, c.takesClassification ? 87u : 0u) << c.why;
    // The late duration of 3'500'000 us is stored as 3'500 ms under its own phase, beside the
    // inner_tls figure that was already there.
    EXPECT_EQ(got.Timings, (StageTimings{{"inner_tls", 40}, {"network_commit", 3'500}})) << c.why;
  }

  FailureHistory h;
  ConnectionFailure f = failureAt(kNow);
  f.StartupEvents = atFailure;
  h.append(f);
  EXPECT_FALSE(h.completeWithLateRow(neverOpened.back(), neverOpened, started))
      << "a phase open in neither trace is no match";
  EXPECT_FALSE(FailureHistory().completeWithLateRow(late, now, started)) << "nothing to complete";
}

TEST(FailureHistory, StartUpRowsAreAcceptedOnlyWithKnownWordsAndBoundedNumbers) {
  // The base row sits on several limits at once: AtUS is exactly seven days (7 x 86'400 s in
  // microseconds), the native code is the largest 16-bit value and the exit code is the lowest
  // accepted.
  ClientStartupEvent good = row("network_command", "failed", 604'800'000'000, 0, "command_failed", 65'535);
  good.Operation = "ipv4_dns";
  good.CommandExitCode = -1;
  // The cases below change one field each, so a refusal says something about that field only if
  // the unchanged row is accepted.
  ASSERT_TRUE(validStartupEvent(good));
  struct Case {
    const char* why;
    void (*change)(ClientStartupEvent&);
    bool valid;
  };
  const Case kCases[] = {
      {"every accepted phase", [](ClientStartupEvent& e) { e.Phase = "selector_ack"; }, true},
      {"a stage that is no start-up phase", [](ClientStartupEvent& e) { e.Phase = "inner_tls"; }, false},
      {"an unknown state", [](ClientStartupEvent& e) { e.State = "running"; }, false},
      {"no category", [](ClientStartupEvent& e) { e.Category.clear(); }, true},
      {"an unknown category", [](ClientStartupEvent& e) { e.Category = "gremlins"; }, false},
      {"a cancelled context", [](ClientStartupEvent& e) { e.ContextState = "cancelled"; }, true},
      {"an unknown context state", [](ClientStartupEvent& e) { e.ContextState = ""; }, false},
      {"a negative time", [](ClientStartupEvent& e) { e.AtUS = -1; }, false},
      {"a time past seven days", [](ClientStartupEvent& e) { e.AtUS = 604'800'000'001; }, false},
      {"a duration past seven days", [](ClientStartupEvent& e) { e.DurationUS = 604'800'000'001; }, false},
      {"a native code past 16 bits", [](ClientStartupEvent& e) { e.NativeCode = 65'536; }, false},
      {"no operation", [](ClientStartupEvent& e) { e.Operation.clear(); }, true},
      {"an unknown operation", [](ClientStartupEvent& e) { e.Operation = "format_disk"; }, false},
      {"the largest exit code", [](ClientStartupEvent& e) { e.CommandExitCode = 65'535; }, true},
      {"an exit code below -1", [](ClientStartupEvent& e) { e.CommandExitCode = -2; }, false},
      {"an exit code past 16 bits", [](ClientStartupEvent& e) { e.CommandExitCode = 65'536; }, false},
  };
  for (const auto& c : kCases) {
    ClientStartupEvent e = good;
    c.change(e);
    EXPECT_EQ(validStartupEvent(e), c.valid) << c.why;
  }
}

// Valid checks the fields against each other as well as one by one. Lanes inside the channel count
// need keys in both directions, lanes past it must be zero, and the rekeying flag has to agree
// with the protocol. A default-constructed state is not valid either.
TEST(FailureHistory, RecordStateIsValidOnlyWhenConsistent) {
  struct Case {
    const char* why;
    void (*change)(RecordState&);
    bool valid;
  };
  const Case kCases[] = {
      {"a rekeyed two-lane session", [](RecordState&) {}, true},
      {"all zero", [](RecordState& r) { r = RecordState{}; }, false},
      {"a lane past the lane count", [](RecordState& r) { r.Lanes[2].TxEpoch = 1; }, false},
      {"a counted lane without keys", [](RecordState& r) { r.Lanes[1].RxEpoch = 0; }, false},
      {"more records left than an epoch holds", [](RecordState& r) { r.TxRemaining = 1'048'577; }, false},
      {"rekeying off with the rekeying protocol", [](RecordState& r) { r.Enabled = false; }, false},
      {"admission past its credits", [](RecordState& r) { r.AdmissionPeak = 993; }, false},
      {"negative admission waits", [](RecordState& r) { r.AdmissionWaits = -1; }, false},
      {"an unknown protocol", [](RecordState& r) { r.Protocol = "veltrand/4"; }, false},
      {"five lanes", [](RecordState& r) { r.Channels = 5; }, false},
      {"the single-key protocol, one lane",
       [](RecordState& r) {
         // This protocol keeps one key, so the case uses a single lane, epoch 1 in both directions
         // and a far larger record budget. Lane 1 has to be cleared, because it now lies past the
         // channel count, and the session-wide figures are set to match lane 0.
         r.Protocol = "veltrand/2";
         r.Enabled = false;
         r.Channels = 1;
         r.Lanes[1] = {};
         r.Lanes[0] = {1, 1, 16'777'216};
         r.TxEpoch = r.RxEpoch = 1;
         r.TxRemaining = 16'777'216;
       },
       true},
      {"the single-key protocol with two lanes",
       [](RecordState& r) {
         r.Protocol = "veltrand/2";
         r.Enabled = false;
         r.TxEpoch = r.RxEpoch = 1;
       },
       false},
      {"the single-key protocol rekeying",
       [](RecordState& r) {
         r.Protocol = "veltrand/2";
         r.Channels = 1;
         r.Lanes[1] = {};
         r.TxEpoch = r.RxEpoch = 1;
       },
       false},
  };
  for (const auto& c : kCases) {
    RecordState r = rekeyedSession();
    c.change(r);
    EXPECT_EQ(r.Valid(), c.valid) << c.why;
  }
}

// A row with its fields filled by values that Restore accepts, so the restore cases can spoil one
// part and compare the rest with it. The category and native code repeat those of the failed
// start-up row, and the 0 ms timing shows that a zero figure is still written.
ConnectionFailure fullRow() {
  ConnectionFailure f;
  ClientStartupEvent e = row("network_command", "failed", 1'500, 700, "command_failed", 5);
  e.Operation = "ipv4_address";
  e.CommandExitCode = 1;
  f.StartupEvents = {row("primary_handshake", "begin", 10), e};
  f.ErrorCategory = "command_failed";
  f.NativeCode = 5;
  f.TrustedTime = {{"trustedTimeFresh", "true"}, {"trustedTimeValidationSource", "signed"}};
  f.StartupTimeoutReason = "none";
  f.Records = rekeyedSession();
  f.Timestamp = kNow - 1'000;
  f.Stage = "network_command";
  f.Reason = "transport_failed";
  f.ElapsedMS = 2'345;
  f.Timings = {{"trusted_time", 120}, {"network_command", 0}};
  return f;
}

// The text is compared byte for byte, so reordering the members breaks this test. Timings come out
// sorted by key, network_command before trusted_time, although fullRow lists them the other way
// round. The handshake row leaves out its empty category and zero native code but keeps durationUs
// at 0.
TEST(FailureHistory, JsonFormKeepsTheFieldOrderAndLeavesOutEmptyFields) {
  EXPECT_EQ(dumpJson(toJson(fullRow())),
            R"({"startupEvents":[)"
            R"({"phase":"primary_handshake","state":"begin","atUs":10,"durationUs":0,"contextState":"active"},)"
            R"({"operation":"ipv4_address","commandExitCode":1,"phase":"network_command","state":"failed",)"
            R"("atUs":1500,"durationUs":700,"category":"command_failed","nativeCode":5,"contextState":"active"}],)"
            R"("errorCategory":"command_failed","nativeCode":5,)"
            R"("trustedTime":{"trustedTimeFresh":"true","trustedTimeValidationSource":"signed"},)"
            R"("startupTimeoutReason":"none",)"
            R"("recordState":{"wssChannelCount":2,"lanes":[)"
            R"({"txKeyEpoch":3,"rxKeyEpoch":2,"txRecordsRemaining":1000},)"
            R"({"txKeyEpoch":1,"rxKeyEpoch":1,"txRecordsRemaining":1048576},)"
            R"({"txKeyEpoch":0,"rxKeyEpoch":0,"txRecordsRemaining":0},)"
            R"({"txKeyEpoch":0,"rxKeyEpoch":0,"txRecordsRemaining":0}],)"
            R"("laneAdmissionUsed":12,"laneAdmissionPeak":40,"negotiatedProtocol":"veltrand/3","rekeyEnabled":true,)"
            R"("txKeyEpoch":3,"rxKeyEpoch":2,"txRecordsRemaining":1000},)"
            R"("timestamp":1799999999000,"stage":"network_command","reason":"transport_failed","elapsedMs":2345,)"
            R"("timingsMs":{"network_command":0,"trusted_time":120}})");

  // Not every zero is left out: a row without record data still writes four zero lanes,
  // rekeyEnabled, the epochs, elapsedMs and an empty timingsMs. The channel count, the admission
  // figures and the protocol disappear when unset.
  EXPECT_EQ(dumpJson(toJson(failureAt(kNow))),
            R"({"recordState":{"lanes":[)"
            R"({"txKeyEpoch":0,"rxKeyEpoch":0,"txRecordsRemaining":0},)"
            R"({"txKeyEpoch":0,"rxKeyEpoch":0,"txRecordsRemaining":0},)"
            R"({"txKeyEpoch":0,"rxKeyEpoch":0,"txRecordsRemaining":0},)"
            R"({"txKeyEpoch":0,"rxKeyEpoch":0,"txRecordsRemaining":0}],)"
            R"("rekeyEnabled":false,"txKeyEpoch":0,"rxKeyEpoch":0,"txRecordsRemaining":0},)"
            R"("timestamp":1800000000000,"stage":"inner_tls","reason":"transport_failed","elapsedMs":0,"timingsMs":{}})");
}

// Wraps rows in a document that also has a status member, which Restore has to pass over to reach
// the list.
std::string fileWith(const std::vector<OrderedJson>& rows) {
  OrderedJson doc = OrderedJson::object();
  doc["status"] = "disconnected";
  doc["recentFailures"] = OrderedJson::array();
  for (const auto& r : rows) doc["recentFailures"].push_back(r);
  return dumpJson(doc);
}

// Writing and restoring must give equal rows in the same order, both for a full row and for one
// whose fields were mostly left out as empty.
TEST(FailureHistory, RestoreTakesBackWhatTheHostWrote) {
  FailureHistory written;
  written.append(fullRow());
  written.append(failureAt(kNow - 10));
  OrderedJson doc = OrderedJson::object();
  doc["recentFailures"] = written.toJson();
  FailureHistory restored;
  restored.Restore(dumpJson(doc), kNow);
  EXPECT_EQ(restored.rows(), written.rows());
}

// Restore treats implausible values at two levels. A bad reason, stage or timestamp costs the
// whole row, because the row means little without them; a bad value elsewhere clears that field or
// entry and keeps the row. Trailing numbers give each kept row's index in the result, after the
// dropped ones are gone.
TEST(FailureHistory, RestoreDropsImplausibleRowsAndClearsImplausibleFields) {
  // Each change starts from fresh JSON, so cases cannot affect one another. The lambdas convert to
  // a plain function pointer because they capture nothing; kNow is a namespace constant and needs
  // no capture.
  auto with = [](void (*change)(OrderedJson&)) {
    OrderedJson j = toJson(fullRow());
    change(j);
    return j;
  };
  const std::string file = fileWith({
      with([](OrderedJson& j) { j["reason"] = "bad_luck"; }),
      with([](OrderedJson& j) { j["stage"] = "connected"; }),
      with([](OrderedJson& j) { j["timestamp"] = kNow - 8 * 86'400'000LL; }),
      with([](OrderedJson& j) { j["timestamp"] = kNow + 60'001; }),
      with([](OrderedJson& j) { j["timestamp"] = kNow + 60'000; }),                  // kept: 0
      with([](OrderedJson& j) { j["errorCategory"] = "gremlins"; }),                 // 1
      with([](OrderedJson& j) { j["nativeCode"] = 70'000; }),                        // 2
      with([](OrderedJson& j) { j["timingsMs"] = {{"inner_tls", -1}, {"lunch", 5}, {"access", 604'800'001},
                                                  {"bootstrap_dns", 604'800'000}, {"switch_ack", 3}}; }),  // 3
      with([](OrderedJson& j) { j["trustedTime"] = {{"trustedTimeFresh", "maybe"}, {"trustedTimeStartupAttempt", "2"},
                                                    {"password", "x"}}; }),          // 4
      with([](OrderedJson& j) { j["startupTimeoutReason"] = "bored"; }),             // 5
      with([](OrderedJson& j) { j["recordState"]["wssChannelCount"] = 3; }),         // 6
      with([](OrderedJson& j) {
        // Both start-up rows are spoiled, one by a phase that is only a tunnel stage and one by a
        // negative time, so the restored list is empty while the failure itself stays.
        j["startupEvents"][0]["phase"] = "inner_tls";
        j["startupEvents"][1]["atUs"] = -5;
      }),                                                                            // 7
      with([](OrderedJson& j) { j["stage"] = "switch_write"; }),                     // 8: a start-up phase
      OrderedJson(),                                                                 // a null row: dropped alone
      with([](OrderedJson& j) {
        // The null goes between the two good rows, so the result equals the original trace only if
        // both neighbours survive in order.
        j["startupEvents"].insert(j["startupEvents"].begin() + 1, OrderedJson());
      }),                                                                            // 9: a null start-up row
      with([](OrderedJson& j) { j["recordState"]["lanes"][3] = nullptr; }),          // 10: a null lane
  });
  FailureHistory h;
  h.Restore(file, kNow);
  const auto& rows = h.rows();
  ASSERT_EQ(rows.size(), 11u);
  const ConnectionFailure base = fullRow();
  EXPECT_EQ(rows[0].Timestamp, kNow + 60'000);
  // Category and native code are cleared as a pair: an unknown category also removes a good code,
  // and the out-of-range 70'000 in the next row also removes a good category.
  EXPECT_EQ(rows[1].ErrorCategory, "");
  EXPECT_EQ(rows[1].NativeCode, 0u);
  EXPECT_EQ(rows[1].Stage, base.Stage) << "the rest of the row stays";
  EXPECT_EQ(rows[1].StartupEvents, base.StartupEvents);
  EXPECT_EQ(rows[2].ErrorCategory, "");
  EXPECT_EQ(rows[2].NativeCode, 0u);
  // Timings are judged entry by entry. The negative one, the unknown name and the one a
  // millisecond past seven days go, while exactly 604'800'000 ms stays.
  EXPECT_EQ(rows[3].Timings, (StageTimings{{"bootstrap_dns", 604'800'000}, {"switch_ack", 3}}));
  EXPECT_EQ(rows[4].TrustedTime, (TextMap{{"trustedTimeStartupAttempt", "2"}}));
  EXPECT_EQ(rows[5].StartupTimeoutReason, "");
  // A channel count of 3 contradicts the two lanes that have keys. The state is reset as a whole,
  // since its parts are only meaningful together.
  EXPECT_EQ(rows[6].Records, RecordState{});
  EXPECT_TRUE(rows[7].StartupEvents.empty());
  EXPECT_EQ(rows[8].Stage, "switch_write");
  EXPECT_EQ(rows[9].StartupEvents, base.StartupEvents) << "only the null start-up row is gone";
  // Lane 3 is unused in a two-lane session, so reading null as zeros gives back the original state
  // and it remains valid.
  EXPECT_EQ(rows[10].Records, base.Records) << "a null lane reads as an unused one";
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].Reason, base.Reason) << i;
}

// Both limits keep the end of the list. The 50 start-up rows shrink to the last 48, so the first
// one left has AtUS 2, and the 25 failures shrink to the last 20, numbered 5 to 24. The failures
// share one timestamp, so position in the file decides which are newest.
TEST(FailureHistory, RestoreKeepsTheNewestStartUpRowsAndFailureRows) {
  OrderedJson j = toJson(fullRow());
  j["startupEvents"] = OrderedJson::array();
  for (int i = 0; i < 50; ++i) j["startupEvents"].push_back(startup::toJson(row("forwarding", "end", i)));
  std::vector<OrderedJson> rows(25, j);
  for (int i = 0; i < 25; ++i) rows[static_cast<std::size_t>(i)]["elapsedMs"] = i;
  FailureHistory h;
  h.append(failureAt(kNow));
  h.Restore(fileWith(rows), kNow);
  ASSERT_EQ(h.rows().size(), 20u);
  EXPECT_EQ(h.rows().front().ElapsedMS, 5);
  EXPECT_EQ(h.rows().back().ElapsedMS, 24);
  ASSERT_EQ(h.rows().back().StartupEvents.size(), 48u);
  EXPECT_EQ(h.rows().back().StartupEvents.front().AtUS, 2);
}

// A value of the wrong type is handled more strictly than an implausible one: it rejects the whole
// file, even if a good row comes before it. Restore must therefore finish parsing before it
// changes the rows it holds.
TEST(FailureHistory, ABadFileLeavesTheHistoryAsItWas) {
  const std::string good = fileWith({toJson(failureAt(kNow - 5))});
  OrderedJson wrongType = toJson(failureAt(kNow));
  wrongType["timestamp"] = "yesterday";
  OrderedJson badEvent = toJson(fullRow());
  badEvent["startupEvents"][0]["atUs"] = 1.5;
  OrderedJson badTiming = toJson(failureAt(kNow));
  badTiming["timingsMs"] = {{"inner_tls", "slow"}};
  OrderedJson hugeNative = toJson(failureAt(kNow));
  // This is 2^32, which does not fit the 32-bit field, so it counts as a wrong shape. The 70'000
  // of the earlier test fits the field and merely clears the classification.
  hugeNative["nativeCode"] = 4'294'967'296LL;
  std::string padded = good;
  // Spaces go in just before the closing brace, so the document is still valid JSON and only its
  // size can cause the refusal. The result is one byte over kMaxFailureHistoryFile.
  padded.insert(padded.size() - 1, kMaxFailureHistoryFile - good.size() + 1, ' ');
  struct Case {
    const char* why;
    std::string data;
  };
  const Case kCases[] = {
      {"oversized", padded},
      {"not JSON", "{\"recentFailures\":["},
      {"not an object", "[]"},
      {"no list", R"({"status":"connected"})"},
      {"a list that is no list", R"({"recentFailures":{"0":{}}})"},
      {"a row that is no object", R"({"recentFailures":[1]})"},
      {"a member of the wrong type", fileWith({toJson(failureAt(kNow)), wrongType})},
      {"a start-up row of the wrong shape", fileWith({badEvent})},
      {"a timing that is no number", fileWith({badTiming})},
      {"a native code past 32 bits", fileWith({hugeNative})},
  };
  for (const auto& c : kCases) {
    FailureHistory h;
    // Two held rows in descending time order let the comparison catch a reordering as well as a
    // loss.
    h.append(failureAt(kNow - 1));
    h.append(failureAt(kNow - 2));
    const auto before = h.rows();
    h.Restore(c.data, kNow);
    EXPECT_EQ(h.rows(), before) << c.why;
  }

  std::string exact = good;
  exact.insert(exact.size() - 1, kMaxFailureHistoryFile - good.size(), ' ');
  ASSERT_EQ(exact.size(), kMaxFailureHistoryFile);
  FailureHistory h;
  h.Restore(exact, kNow);
  EXPECT_EQ(h.rows().size(), 1u) << "a file of exactly the limit is read";
  // A null list is handled like a missing one: the row restored just before stays, and the history
  // is not emptied.
  h.Restore(R"({"recentFailures":null})", kNow);
  EXPECT_EQ(h.rows().size(), 1u);
}

}  // namespace
}  // namespace kv::desktop
