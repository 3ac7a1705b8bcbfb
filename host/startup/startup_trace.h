#pragma once
// The start-up trace: one row of a connection's start-up timeline and the failure category of an
// error. The connection manager keeps these rows in its diagnostics file, so the record and its
// JSON keys are a file format.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/json.h"
#include "host/base/result.h"

namespace kv::startup {

struct StartupDiagnostic {
  std::string Category;         // a failure category word, or empty
  std::uint32_t NativeCode = 0;  // the system error number behind it
  std::int64_t CommandExitCode = 0;
};

// The capability of an error that knows its own start-up classification (the network layer's
// errors carry it). Found through wrapping.
class startupDiagnosticError : public ErrDetail {
 public:
  virtual StartupDiagnostic startupDiagnostic() const = 0;
};

// An error with its own start-up diagnostic.
Err withStartupDiagnostic(StartupDiagnostic d, std::string message, Err cause = {});

struct ClientStartupEvent {
  std::string Operation;             // "operation", left out when empty
  std::int64_t CommandExitCode = 0;  // "commandExitCode", left out when 0
  std::string Phase;                 // "phase"
  std::string State;                 // "state": "begin", "end" or "failed"
  std::int64_t AtUS = 0;             // "atUs"
  std::int64_t DurationUS = 0;       // "durationUs"
  std::string Category;              // "category", left out when empty
  std::uint32_t NativeCode = 0;      // "nativeCode", left out when 0
  std::string ContextState;          // "contextState": "active", "deadline" or "cancelled"

  friend bool operator==(const ClientStartupEvent&, const ClientStartupEvent&) = default;
};

OrderedJson toJson(const ClientStartupEvent& e);
Result<ClientStartupEvent> decodeStartupEvent(const Json& v);

// (category, native code) of an error; ("ok", 0) for no error.
std::pair<std::string, std::uint32_t> ClassifyStartupError(const Err& err);

// One trace row for `phase` in `state`, timed from the attempt's and the phase's start.
ClientStartupEvent StartupEvent(const Context& ctx, std::string_view phase, std::string_view state,
                                MonoTime attemptStart, MonoTime phaseStart, const Err& err, Clock& clock);

}  // namespace kv::startup
