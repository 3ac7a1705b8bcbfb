#include <windows.h>

#include <memory>
#include <system_error>
#include <string>
#include <vector>

#include "host/base/exit_status.h"
#include "host/platform/command.h"
#include "host/platform/windows/win_error.h"
#include "host/platform/windows/win_text.h"

namespace kv::platform {
namespace {

using win::narrow;
using win::widen;

constexpr DWORD kDrainWaitMs = 1000;  // output a child of the tool still holds open is not waited for longer

struct reader {
  HANDLE pipe = nullptr;
  HANDLE full = nullptr;  // set when the output passed the limit
  CommandRun* run = nullptr;
};

DWORD WINAPI readOutput(void* p) {
  auto* r = static_cast<reader*>(p);
  char chunk[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(r->pipe, chunk, sizeof chunk, &n, nullptr) || n == 0) return 0;
    if (!r->run->keep({chunk, n})) {
      SetEvent(r->full);
      return 0;
    }
  }
}

// Starts the tool with `input` and `output` as its standard handles, the only handles it inherits.
Result<PROCESS_INFORMATION> startTool(const std::string& program, const std::vector<std::string>& args,
                                      const CommandOptions& options, HANDLE input, HANDLE output) {
  const std::wstring path = widen(program);
  std::wstring line = win::commandLine(path, args);
  // Never another run's pipe (which would hold that run's output open) nor any other handle of
  // the host.
  HANDLE inherited[2] = {input, output};
  win::inheritList list;
  if (!list.init(inherited, 2)) return win::lastError("prepare inherited handles");
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = input;
  si.StartupInfo.hStdOutput = output;
  si.StartupInfo.hStdError = output;
  si.lpAttributeList = list.get();
  std::wstring environment;
  if (options.environment) {
    // NAME=value entries, each ended by a NUL, and one NUL more after the last.
    for (const auto& e : *options.environment) {
      environment += widen(e);
      environment += L'\0';
    }
    if (environment.empty()) environment += L'\0';
    environment += L'\0';
  }
  const std::wstring folder = widen(options.workingDirectory);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                      options.environment ? environment.data() : nullptr, folder.empty() ? nullptr : folder.c_str(),
                      &si.StartupInfo, &pi)) {
    // The system's own error number, whatever it is: a tool that is missing is a failed start, not
    // a file the caller asked about, and the start-up trace reports the number.
    const DWORD code = GetLastError();
    return Err::fromCode(std::error_code(static_cast<int>(code), std::system_category()), "start " + program);
  }
  return pi;
}

}  // namespace

CommandRun runCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      const CommandOptions& options) {
  CommandRun run;
  if (Err e = ctx.err()) {
    run.error = e;
    return run;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readPipe = nullptr, writePipe = nullptr;
  if (!CreatePipe(&readPipe, &writePipe, &inherit, 0)) {
    run.error = win::lastError("create pipe");
    return run;
  }
  OsHandle readEnd(win::asNative(readPipe)), writeEnd(win::asNative(writePipe));
  SetHandleInformation(readPipe, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) {
    run.error = win::lastError("open NUL");
    return run;
  }
  OsHandle nulHandle(win::asNative(nul));
  auto started = startTool(program, args, options, nul, writePipe);
  if (!started) {
    run.error = started.error();
    return run;
  }
  const PROCESS_INFORMATION pi = *started;
  run.started = true;
  OsHandle process(win::asNative(pi.hProcess));
  CloseHandle(pi.hThread);
  writeEnd.close();
  nulHandle.close();

  HANDLE full = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto keepWake = std::make_shared<OsHandle>(win::asNative(wake));
  OsHandle fullHandle(win::asNative(full));
  reader r{readPipe, full, &run};
  HANDLE thread = (full && wake) ? CreateThread(nullptr, 0, readOutput, &r, 0, nullptr) : nullptr;
  if (thread == nullptr) {
    Err e = win::lastError("start output reader");
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    run.error = e;
    return run;
  }
  bool killed = false;
  Err waitErr;
  {
    ScopedHook hook(ctx, [keepWake] { SetEvent(win::asHandle(keepWake->native())); });
    HANDLE all[3] = {pi.hProcess, wake, full};
    DWORD w = WaitForMultipleObjects(3, all, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0) {
      if (w != WAIT_OBJECT_0 + 1 && w != WAIT_OBJECT_0 + 2) waitErr = win::lastError([&] { return "wait for " + program; });
      killed = w != WAIT_OBJECT_0 + 2;
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, INFINITE);
    }
  }
  if (WaitForSingleObject(thread, kDrainWaitMs) != WAIT_OBJECT_0) {
    // A cancel that lands between two reads does nothing, so it is repeated until the reader ends.
    do {
      CancelSynchronousIo(thread);
    } while (WaitForSingleObject(thread, 50) == WAIT_TIMEOUT);
  }
  CloseHandle(thread);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  if (waitErr) {
    run.error = waitErr;
  } else if (killed) {
    run.error = Err::withDetail(std::make_shared<ExitStatus>(std::nullopt), "killed", ctx.err());
  } else if (run.outputTooLarge) {
    run.error = Err::withDetail(std::make_shared<ExitStatus>(std::nullopt), "killed");
  } else if (code != 0) {
    run.error = Err::withDetail(std::make_shared<ExitStatus>(static_cast<int>(code)), "exit status " + std::to_string(code));
  }
  return run;
}

Result<std::string> systemDirectory() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return win::lastError("system directory");
  return narrow(std::wstring(buf, n));
}

bool elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

}  // namespace kv::platform
