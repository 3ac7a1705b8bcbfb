/*
 * Checks how a startup error is reduced to a category word and a native code, and how that answer
 * travels into a trace row and its JSON. A row is built from a context, a phase name, a state, two
 * start times and an error; the clock supplies the present moment and is moved by hand, so the
 * microsecond figures are exact. The row is then written as JSON text and, in the last test,
 * decoded back and compared with the original.
 */
#include "host/startup/startup_trace.h"

#include "host/net/errors.h"

#include <gtest/gtest.h>

#include "host/base/exit_status.h"
#include "host/transport/stream.h"
#include "host/wire/record.h"

namespace kv::startup {
namespace {

using namespace std::chrono_literals;

// Puts a bare number into the system category, as a failed system call would. The Windows socket
// numbers are passed as literals because the errno macros carry the building platform's own
// values.
Err sys(int code) { return Err::fromCode(std::error_code(code, std::system_category()), "dial tcp"); }

TEST(StartupTrace, Classify) {
  struct Case {
    Err err;
    const char* category;
    std::uint32_t native;
    const char* why;
  };
  // Wrapping must not hide the cause, so many rows wrap their error first. A number that is not
  // listed gives "other" with native code 0, not the number itself. A diagnostic attached to the
  // error answers first, but only if its word is listed and its code fits: 70'000 is too large, so
  // the wrapped EOF decides and the answer is "eof" with 0. An empty category is accepted as it
  // stands and does not fall through to "other".
  const Case kCases[] = {
      {Err(), "ok", 0, "no error"},
      {Err::make("read: EOF", Err::make(errDeadlineExceeded)), "deadline", 0, "deadline before end of stream"},
      {Err::make(errCanceled).wrap("dial"), "cancelled", 0, "cancelled"},
      {sys(10061), "connection_refused", 10061, "Windows refused"},
      {sys(10060), "deadline", 10060, "Windows time-out"},
      {sys(10050), "network_unreachable", 10050, "Windows network down"},
      {sys(10051), "network_unreachable", 10051, "Windows network unreachable"},
      {sys(10065), "network_unreachable", 10065, "Windows host unreachable"},
      {sys(10053), "connection_aborted", 10053, "Windows aborted"},
      {sys(10054), "connection_reset", 10054, "Windows reset"},
      {sys(ECONNREFUSED), "connection_refused", ECONNREFUSED, "Linux refused"},
      {sys(ENETUNREACH).wrap("connect"), "network_unreachable", ENETUNREACH, "Linux unreachable, wrapped"},
      {sys(ETIMEDOUT), "deadline", ETIMEDOUT, "Linux time-out"},
      {sys(ECONNRESET), "connection_reset", ECONNRESET, "Linux reset"},
      {sys(EACCES), "other", 0, "an unlisted number"},
      {Err::withDetail(std::make_shared<ExitStatus>(2), "exit status 2"), "command_failed", 0, "command"},
      {Err::make(transport::errTimeout).wrap("read"), "deadline", 0, "frame read time-out"},
      {Err::make(errUnexpectedEOF), "unexpected_eof", 0, "unexpected EOF"},
      {Err::make(errEOF).wrap("lane"), "eof", 0, "EOF"},
      {Err::make(errClosedPipe), "closed_pipe", 0, "closed pipe"},
      {Err::make(wire::errDuplicateRecord).wrap("open"), "record_replay", 0, "replay"},
      {Err::make(wire::errInvalidRecord), "record_invalid", 0, "invalid record"},
      {Err::make(wire::errKeyBudgetExhausted), "record_key_exhausted", 0, "budget"},
      {Err::make("something else"), "other", 0, "other"},
      {net::makeTimeoutError("read", "192.0.2.1:443", "i/o timeout"), "deadline", 0, "network time-out"},
      {net::makeCertificateError(net::CertificateError::Reason::UnknownAuthority, "unknown authority").wrap("tls"),
       "certificate_rejected", 0, "untrusted authority"},
      {net::makeCertificateError(net::CertificateError::Reason::HostnameMismatch, "name"), "certificate_rejected", 0,
       "host name"},
      {Err::make(net::errTlsRecordHeader), "tls_record", 0, "not TLS"},
      {Err::make(net::errClosed).wrap("write"), "closed_pipe", 0, "closed network connection"},
      {withStartupDiagnostic({"route_conflict", 5, 0}, "route"), "route_conflict", 5, "own diagnostic"},
      {withStartupDiagnostic({"route_conflict", 70'000, 0}, "route", Err::make(errEOF)), "eof", 0,
       "native code too large falls through"},
      {withStartupDiagnostic({"unlisted_word", 5, 0}, "route", sys(10061)), "connection_refused", 10061,
       "unlisted word falls through"},
      {withStartupDiagnostic({"", 0, 0}, "plain"), "", 0, "an empty category is its own answer"},
  };
  for (const auto& c : kCases) {
    // The two answers are checked separately, so a right category with a wrong native code still
    // shows up, under the row's `why`.
    auto [category, native] = ClassifyStartupError(c.err);
    EXPECT_EQ(category, c.category) << c.why;
    EXPECT_EQ(native, c.native) << c.why;
  }
}

TEST(StartupTrace, Rows) {
  ManualClock clock;
  // The attempt starts at 0 and the phase at 1500us, and the rows are made at 1750us. `AtUS` is
  // measured from the attempt, 1750, and `DurationUS` from the phase, 1750 - 1500 = 250.
  const MonoTime attempt = clock.now();
  clock.advance(1500us);
  const MonoTime phase = clock.now();
  clock.advance(250us);
  Context active;

  auto begin = StartupEvent(active, "primary_handshake", "begin", attempt, phase, Err(), clock);
  // Without an error the state decides the category: a "begin" row leaves it empty, since nothing
  // has been settled yet, while the "end" row below says "ok".
  EXPECT_EQ(begin.Category, "");
  EXPECT_EQ(begin.AtUS, 1750);
  EXPECT_EQ(begin.DurationUS, 250);
  EXPECT_EQ(begin.ContextState, "active");
  // The empty operation and category and the zero exit and native codes leave no key in the text.
  EXPECT_EQ(dumpJson(toJson(begin)),
            R"({"phase":"primary_handshake","state":"begin","atUs":1750,"durationUs":250,"contextState":"active"})");

  auto end = StartupEvent(active, "forwarding", "end", attempt, phase, Err(), clock);
  EXPECT_EQ(end.Category, "ok");

  auto failed = StartupEvent(active, "selector_write", "failed", attempt, phase,
                             Err::make(wire::errDuplicateRecord).wrap("lane"), clock);
  EXPECT_EQ(failed.Category, "record_replay");

  auto [cancelled, cancel] = withCancel(Context());
  cancel();
  // `ContextState` is read from the context and not from the error, which is empty here and in the
  // next row.
  EXPECT_EQ(StartupEvent(cancelled, "p", "failed", attempt, phase, Err(), clock).ContextState, "cancelled");
  // The timeout hangs on the same manual clock, so advancing it by exactly 1s ends the context.
  // The state is then "deadline", distinct from an explicit cancel.
  auto timed = withTimeout(Context(), clock, 1s);
  clock.advance(1s);
  EXPECT_EQ(StartupEvent(timed.ctx, "p", "failed", attempt, phase, Err(), clock).ContextState, "deadline");
}

TEST(StartupTrace, CommandExitCodes) {
  ManualClock clock;
  const MonoTime t = clock.now();
  Context ctx;
  struct Case {
    Err err;
    std::int64_t want;
    const char* why;
  };
  // The exit code has two sources, and the command's own status wins over the diagnostic's: with 3
  // in the diagnostic and 4 in the status the row says 4. A status without an exit code, as after
  // a signal, becomes -1. Values out of range, 70'000 from a status or -2 from a diagnostic,
  // become 0.
  const Case kCases[] = {
      {Err::withDetail(std::make_shared<ExitStatus>(2), "exit status 2"), 2, "failed command"},
      {Err::withDetail(std::make_shared<ExitStatus>(std::nullopt), "signal: killed"), -1, "no exit state"},
      {Err::withDetail(std::make_shared<ExitStatus>(70'000), "exit status"), 0, "out of range"},
      {withStartupDiagnostic({"network_configuration_failed", 0, 3}, "netsh"), 3, "diagnostic's own code"},
      {withStartupDiagnostic({"network_configuration_failed", 0, 3}, "netsh",
                             Err::withDetail(std::make_shared<ExitStatus>(4), "exit status 4")),
       4, "the command's code replaces the diagnostic's"},
      {withStartupDiagnostic({"other", 0, -2}, "netsh"), 0, "diagnostic code out of range"},
  };
  for (const auto& c : kCases) {
    // Both start times are `t`, as only the exit code matters here.
    auto row = StartupEvent(ctx, "network_command", "failed", t, t, c.err, clock);
    EXPECT_EQ(row.CommandExitCode, c.want) << c.why;
  }
  auto zero = StartupEvent(ctx, "network_command", "failed", t, t,
                           Err::withDetail(std::make_shared<ExitStatus>(0), "exit status 0"), clock);
  // An exit code of 0 is left out of the JSON, so a reader cannot tell it from a row that had no
  // code or one out of range.
  EXPECT_EQ(dumpJson(toJson(zero)).find("commandExitCode"), std::string::npos);
}

TEST(StartupTrace, JsonRoundTrip) {
  // The fields set here all get a value that is neither empty nor zero, because an empty or zero
  // one may be dropped from the text and the round trip would then not test it.
  ClientStartupEvent e;
  e.Operation = "route_add";
  e.CommandExitCode = 1;
  e.Phase = "network_command";
  e.State = "failed";
  e.AtUS = 12;
  e.DurationUS = 3;
  e.Category = "command_failed";
  e.NativeCode = 5;
  e.ContextState = "active";
  const std::string text = dumpJson(toJson(e));
  // Comparing the whole text pins the names and the order of the keys, not just the values.
  EXPECT_EQ(text,
            R"({"operation":"route_add","commandExitCode":1,"phase":"network_command","state":"failed","atUs":12,)"
            R"("durationUs":3,"category":"command_failed","nativeCode":5,"contextState":"active"})");
  auto back = decodeStartupEvent(*parseJson(text, 4096));
  ASSERT_TRUE(back.ok());
  // Compares the whole row, so a field that is written but not read back fails here.
  EXPECT_EQ(*back, e);
  // Decoding is strict about values: a negative native code is refused, and so is a time given as
  // a string, even though its text is a number.
  EXPECT_FALSE(decodeStartupEvent(*parseJson(R"({"nativeCode":-1})", 100)).ok());
  EXPECT_FALSE(decodeStartupEvent(*parseJson(R"({"atUs":"1"})", 100)).ok());
}

}  // namespace
}  // namespace kv::startup
