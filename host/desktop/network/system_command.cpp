#include "host/desktop/network/system_command.h"

#include "host/base/exit_status.h"
#include "host/platform/command.h"

namespace kv::desktop {

const ErrTag errUnexpectedSystemOutputSize{"unexpected system output size"};

namespace {

constexpr std::uint32_t kMaxNativeCode = 65535;

std::uint32_t nativeCodeOf(const Err& err) {
  for (Err e = err; e; e = e.cause()) {
    const auto code = e.code();
    if (!code) continue;
    if (code.value() < 0 || static_cast<std::uint64_t>(code.value()) > kMaxNativeCode) return 0;
    return static_cast<std::uint32_t>(code.value());
  }
  return 0;
}

}  // namespace

Err commandFailure(const Err& ended, const std::string& program, const Err& runError, bool started,
                   std::string_view output) {
  std::string category = "command_failed";
  if (ended) category = is(ended, errDeadlineExceeded) ? "deadline" : "cancelled";
  std::int64_t exitCode = 0;
  if (started) {
    const auto* status = as<ExitStatus>(runError);
    exitCode = status && status->code ? *status->code : -1;
  }
  Err cause = runError.wrap(program + " failed");
  std::string text = cause.message() + ": " + std::string(output.substr(0, kCommandOutputQuote));
  return Err::withDetail(std::make_shared<windowsCommandFailure>(nativeCodeOf(runError), std::move(category), exitCode),
                         std::move(text), cause);
}

Result<std::string> runWindows(const Context& ctx, Clock& clock, const std::string& program,
                               const std::vector<std::string>& args, const platform::CommandOptions& options) {
  auto dir = platform::systemDirectory();
  if (!dir) return dir.error();
  platform::ToolRun tool = platform::runSystemTool(ctx, clock, program, args, options);
  if (tool.run.outputTooLarge) return Err::make(errUnexpectedSystemOutputSize);
  if (tool.run.error) return commandFailure(tool.ended, program, tool.run.error, tool.run.started, tool.run.output);
  return std::move(tool.run.output);
}

}  // namespace kv::desktop
