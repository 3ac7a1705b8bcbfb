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

Err commandFailure(const Context& runCtx, const std::string& program, const Err& runError, bool started,
                   std::string_view output) {
  std::string category = "command_failed";
  if (Err ended = runCtx.err()) category = is(ended, errDeadlineExceeded) ? "deadline" : "cancelled";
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
                               const std::vector<std::string>& args) {
  auto dir = platform::systemDirectory();
  if (!dir) return dir.error();
#ifdef _WIN32
  const std::string path = *dir + "\\" + program;
#else
  const std::string path = *dir + "/" + program;
#endif
  auto limited = withTimeout(ctx, clock, kCommandLimit);
  platform::CommandRun run = platform::runCommand(limited.ctx, path, args);
  // The category reads how the limited context ended, so it is judged before the limit is released.
  Err failure;
  if (run.outputTooLarge) {
    failure = Err::make(errUnexpectedSystemOutputSize);
  } else if (run.error) {
    failure = commandFailure(limited.ctx, program, run.error, run.started, run.output);
  }
  limited.cancel();
  if (failure) return failure;
  return std::move(run.output);
}

}  // namespace kv::desktop
