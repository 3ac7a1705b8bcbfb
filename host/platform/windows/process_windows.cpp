#include <windows.h>

#include <string>

#include <memory>

#include "host/platform/process.h"
#include "host/platform/windows/win_error.h"

namespace kv::platform {

std::uint32_t currentProcessId() { return GetCurrentProcessId(); }

Result<OsHandle> openProcess(std::uint32_t pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return win::lastError([&] { return std::string("open process " + std::to_string(pid)); });
  return OsHandle(win::asNative(h));
}

Result<std::optional<std::uint32_t>> waitProcessExit(const OsHandle& process, std::uint32_t, const Context& ctx) {
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake == nullptr) return win::lastError("create event");
  // The hook may already be running on the cancelling thread when this returns; it keeps the
  // event open until it is done.
  auto keepWake = std::make_shared<OsHandle>(win::asNative(wake));
  ScopedHook hook(ctx, [keepWake] { SetEvent(win::asHandle(keepWake->native())); });
  HANDLE both[2] = {win::asHandle(process.native()), wake};
  DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
  if (r == WAIT_OBJECT_0 + 1) return ctx.err();
  if (r != WAIT_OBJECT_0) return win::lastError("wait for process");
  DWORD code = 0;
  if (!GetExitCodeProcess(both[0], &code)) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(code);
}

}  // namespace kv::platform
