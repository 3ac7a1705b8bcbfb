#include "host/desktop/network/recovery.h"

#include "host/desktop/store/diagnostic_file.h"
#include "host/desktop/store/lifecycle.h"
#include "host/desktop/store/user_store.h"
#include "host/platform/folder.h"
#include "host/platform/process.h"

namespace kv::desktop {

Err Watchdog(std::int64_t parentPid, Clock& clock, const Context& ctx) {
  if (parentPid < 1 || parentPid > 0xffff'ffffLL || parentPid == platform::currentProcessId()) {
    return Err::make("invalid parent");
  }
  const auto pid = static_cast<std::uint32_t>(parentPid);
  if (auto process = platform::openProcess(pid)) {
    auto exit = platform::waitProcessExit(*process, pid, ctx);
    if (!exit) return exit.error();
    if (*exit) {
      if (auto dir = platform::hostDataFolder()) {
        ProcessExitObservation o{
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count(),
            parentPid, **exit};
        (void)atomicDiagnosticWrite(*dir / std::string(kProcessExitFile), processExitJson(o));
      }
    }
  }
  auto opened = OpenUserStore();
  if (!opened) return opened.error();
  auto limited = withTimeout(ctx, clock, kRecoveryLimit);
  Err e = opened->store->RecoverNetwork(limited.ctx, pid);
  limited.cancel();
  opened->store->Close();
  return e;
}

}  // namespace kv::desktop
