#include "platform_facts.h"

#include <QWindow>

#include <charconv>

#include "win32.h"

#if defined(_WIN32)
#include <shellapi.h>
#else
#include <sys/utsname.h>
#endif

#ifndef KESTROVA_VERSION
#error "KESTROVA_VERSION must be set by the build"
#endif
#ifndef KESTROVA_BUILD_NUMBER
#error "KESTROVA_BUILD_NUMBER must be set by the build"
#endif

namespace kv::runner {

QString buildVersion() { return QStringLiteral(KESTROVA_VERSION); }
QString buildNumber() { return QStringLiteral(KESTROVA_BUILD_NUMBER); }

QString architectureForMachine(std::string_view machine) {
  return machine == "aarch64" || machine == "arm64" ? QStringLiteral("arm64") : QStringLiteral("x64");
}

std::optional<OsVersion> parseKernelRelease(std::string_view release) {
  auto number = [&](std::string_view& text) -> std::optional<unsigned> {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
  };
  std::string_view rest = release;
  const std::optional<unsigned> major = number(rest);
  if (!major || rest.empty() || rest.front() != '.') return std::nullopt;
  rest.remove_prefix(1);
  const std::optional<unsigned> minor = number(rest);
  if (!minor) return std::nullopt;
  return OsVersion{*major, *minor};
}

#if defined(_WIN32)

PlatformFacts currentPlatformFacts() {
  PlatformFacts facts;
  facts.platform = QStringLiteral("windows");
  // The native view: an x64 runner on an ARM machine still reports "arm64".
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  facts.architecture = info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? QStringLiteral("arm64")
                                                                                  : QStringLiteral("x64");
  // RtlGetVersion, unlike GetVersionEx, is not capped by the manifest's compatibility list.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto rtlGetVersion =
      ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
            : nullptr;
  if (rtlGetVersion != nullptr) {
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);  // 276 bytes
    if (rtlGetVersion(&version) == 0) facts.os = OsVersion{version.dwMajorVersion, version.dwMinorVersion};
  }
  return facts;
}

void openNotificationSettings(QWindow* owner) {
  HWND window = owner != nullptr ? reinterpret_cast<HWND>(owner->winId()) : nullptr;
  ShellExecuteW(window, L"open", L"ms-settings:notifications", nullptr, nullptr, SW_SHOWNORMAL);
}

#else

PlatformFacts currentPlatformFacts() {
  PlatformFacts facts;
  facts.platform = QStringLiteral("linux");
  utsname name{};
  if (uname(&name) != 0) {
    facts.architecture = QStringLiteral("x64");
    return facts;
  }
  facts.architecture = architectureForMachine(name.machine);
  // The kernel's version is what RtlGetVersion reports on Windows: the running system's core.
  facts.os = parseKernelRelease(name.release);
  return facts;
}

// Linux desktops share no notification settings page (each desktop has its own tool, or none),
// so there is nothing to open; the caller is answered as if the page had opened.
void openNotificationSettings(QWindow*) {}

#endif

}  // namespace kv::runner
