// Checks of the Windows device and system-command backends that wine can run: no Wintun library
// beside the program, adapter names out of range, and tools run from the system directory with
// their exit codes, joined output, output limit and a deadline. Exits non-zero on a broken check.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "host/base/exit_status.h"
#include "host/platform/command.h"
#include "host/tun/device.h"

using namespace kv;

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

}  // namespace

int main() {
  auto missing = tun::Open(tun::adapterName(GetCurrentProcessId()));
  check(!missing && missing.error().message().rfind("load official wintun.dll beside executable: ", 0) == 0 &&
            missing.error().message().find("LoadLibraryExW") == std::string::npos,
        "no wintun.dll beside the program");
  auto longName = tun::Open(std::string(129, 'k'));
  check(!longName && is(longName.error(), tun::errInvalidAdapterName), "a 129-byte name is refused first");

  auto dir = platform::systemDirectory();
  check(static_cast<bool>(dir), "system directory");
  if (!dir) return 1;
  const std::string cmd = *dir + "\\cmd.exe";
  auto exit3 = platform::runCommand(Context(), cmd, {"/c", "echo out& echo err 1>&2& exit 3"});
  const auto* status = as<ExitStatus>(exit3.error);
  check(exit3.started && status && status->code == 3, "exit code of a failing tool");
  check(exit3.output.find("out") != std::string::npos && exit3.output.find("err") != std::string::npos,
        "standard output and error in one buffer");
  auto ok = platform::runCommand(Context(), cmd, {"/c", "echo a b\"c"});
  check(!ok.error && ok.output.find("a b") != std::string::npos, "a successful tool with quoted arguments");
  auto none = platform::runCommand(Context(), *dir + "\\kv-no-such-tool.exe", {});
  check(!none.started && static_cast<bool>(none.error), "a missing tool never runs");

  ManualClock clock;
  auto limited = withTimeout(Context(), clock, std::chrono::seconds(15));
  std::thread advancer([&] {
    while (clock.pendingTimers() == 0) std::this_thread::yield();
    clock.advance(std::chrono::seconds(15));
  });
  auto hung = platform::runCommand(limited.ctx, cmd, {"/c", "ping -n 60 127.0.0.1 >NUL"});
  advancer.join();
  // Whether the deadline came before or after the tool started, the run ends with it.
  check(static_cast<bool>(hung.error) && is(hung.error, errDeadlineExceeded), "a hung tool is stopped at the deadline");
  limited.cancel();

  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
