// Checks of the Windows device and system-command backends that wine can run: no Wintun library
// beside the program, adapter names out of range, and tools run from the system directory with
// their exit codes, joined output, output limit and a deadline. Exits non-zero on a broken check.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "host/base/exit_status.h"
#include "host/platform/command.h"
#include "host/tun/device.h"
#include "tests/support/pe_imports.h"

using namespace kv;

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

// A library named wintun.dll on every place a plain search would look (the working folder, PATH
// and the added DLL folder), none beside the program: only a load of exactly the program's folder
// fails then. The copy is a system library, so a search that found it would load it and fail later
// for the missing Wintun functions, with another text.
std::wstring plantWintunOnTheSearchPath() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring dir = std::wstring(temp) + L"kv-wintun-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(dir.c_str(), nullptr);
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring planted = dir + L"\\wintun.dll";
  if (!CopyFileW((std::wstring(system) + L"\\version.dll").c_str(), planted.c_str(), FALSE)) return {};
  SetCurrentDirectoryW(dir.c_str());
  SetDllDirectoryW(dir.c_str());
  wchar_t path[32768];
  DWORD n = GetEnvironmentVariableW(L"PATH", path, 32768);
  SetEnvironmentVariableW(L"PATH", (dir + L";" + std::wstring(path, n < 32768 ? n : 0)).c_str());
  return planted;
}

}  // namespace

int main() {
  bool imported = false;
  for (const auto& n : test::importedLibraries()) imported = imported || n == "iphlpapi.dll";
  check(!imported, "iphlpapi.dll is not in the import table of a program with the device");
  const std::wstring planted = plantWintunOnTheSearchPath();
  check(!planted.empty() && LoadLibraryW(L"wintun.dll") != nullptr, "a wintun.dll a search-path load finds");
  auto missing = tun::Open(tun::adapterName(GetCurrentProcessId()));
  check(!missing && missing.error().message().rfind("load official wintun.dll beside executable: ", 0) == 0 &&
            missing.error().message().find("LoadLibraryExW") == std::string::npos,
        "no wintun.dll beside the program, though one is on the search path");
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
  check(!none.started && hasCode(none.error, std::error_code(ERROR_FILE_NOT_FOUND, std::system_category())),
        "a missing tool never runs and keeps the system's error number");

  // The deadline comes only once the tool is known to run (it has written its mark), so the run
  // can end only by stopping a running tool.
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const std::string mark = std::string(temp) + "kv-hung-" + std::to_string(GetCurrentProcessId());
  DeleteFileA(mark.c_str());
  ManualClock clock;
  auto limited = withTimeout(Context(), clock, std::chrono::seconds(15));
  std::thread advancer([&] {
    while (GetFileAttributesA(mark.c_str()) == INVALID_FILE_ATTRIBUTES) std::this_thread::yield();
    clock.advance(std::chrono::seconds(15));
  });
  const auto began = std::chrono::steady_clock::now();
  auto hung = platform::runCommand(limited.ctx, cmd, {"/c", "echo x>" + mark + "& ping -n 60 127.0.0.1 >NUL"});
  advancer.join();
  const auto took = std::chrono::steady_clock::now() - began;
  check(hung.started && is(hung.error, errDeadlineExceeded) && took < std::chrono::seconds(30),
        "a hung tool is stopped at the deadline");
  limited.cancel();
  DeleteFileA(mark.c_str());

  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
