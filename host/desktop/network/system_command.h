#pragma once
// The one way the host runs a system tool (netsh for the adapter, PowerShell for interface
// metrics): from the system directory, hidden, within 15 s and at most 1,000,000 bytes of output.
// A failure carries its own start-up diagnostic, so the start-up trace shows its category, system
// error number and exit code.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/result.h"
#include "host/platform/command.h"
#include "host/startup/startup_trace.h"

namespace kv::desktop {

inline constexpr auto kCommandLimit = platform::kToolLimit;
inline constexpr std::size_t kCommandOutputQuote = 1024;  // bytes of output in a failure's text

extern const ErrTag errUnexpectedSystemOutputSize;  // "unexpected system output size"

// The error of a failed system command, found on the error with as<windowsCommandFailure>().
class windowsCommandFailure final : public startup::startupDiagnosticError {
 public:
  windowsCommandFailure(std::uint32_t nativeCode, std::string category, std::int64_t exitCode)
      : nativeCode(nativeCode), category(std::move(category)), exitCode(exitCode) {}
  startup::StartupDiagnostic startupDiagnostic() const override { return {category, nativeCode, exitCode}; }

  std::uint32_t nativeCode;  // the system error number when below 65,536, else 0
  std::string category;      // "deadline", "cancelled" or "command_failed"
  std::int64_t exitCode;     // the tool's exit code; -1 without an exit state; 0 when it never ran
};

// Runs `program` (relative to the system directory) with `args`; the combined output, or the
// failure. `clock` times the 15 s limit and must outlive the call.
Result<std::string> runWindows(const Context& ctx, Clock& clock, const std::string& program,
                               const std::vector<std::string>& args, const platform::CommandOptions& options = {});

// The failure record of one run, for a tool that did not start or did not end successfully;
// `ended` is how the run's limited context had ended (none when it had not).
Err commandFailure(const Err& ended, const std::string& program, const Err& runError, bool started,
                   std::string_view output);

}  // namespace kv::desktop
