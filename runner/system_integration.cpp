#include "system_integration.h"

#include <QWindow>

#if defined(_WIN32)
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>

#include "win32.h"

#include <dwmapi.h>
#include <objbase.h>

#include <io.h>

#include <cstdio>
#include <iostream>
#endif

namespace kv::runner {

#if defined(_WIN32)

void OpenDebugConsole() {
  if (!AllocConsole()) return;
  FILE* unused = nullptr;
  if (freopen_s(&unused, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
  if (freopen_s(&unused, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
  std::ios::sync_with_stdio();
}

void PrepareConsole() {
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) OpenDebugConsole();
}

ComApartment::ComApartment() { initialised_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)); }
ComApartment::~ComApartment() {
  if (initialised_) CoUninitialize();
}

namespace {
constexpr DWORD kUseImmersiveDarkMode = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE, newer than mingw's headers
}

void ApplySystemTheme(QWindow& window) {
  DWORD light = 1;
  DWORD size = sizeof(light);
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS) {
    return;
  }
  const BOOL dark = light == 0 ? TRUE : FALSE;
  DwmSetWindowAttribute(reinterpret_cast<HWND>(window.winId()), kUseImmersiveDarkMode, &dark, sizeof(dark));
}

class SystemThemeWatcher::Filter final : public QAbstractNativeEventFilter {
 public:
  explicit Filter(QWindow& window) : window_(window) {}
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (eventType != "windows_generic_MSG") return false;
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg->message == WM_DWMCOLORIZATIONCOLORCHANGED && msg->hwnd == reinterpret_cast<HWND>(window_.winId())) {
      ApplySystemTheme(window_);
    }
    return false;
  }

 private:
  QWindow& window_;
};

SystemThemeWatcher::SystemThemeWatcher(QWindow& window) : filter_(std::make_unique<Filter>(window)) {
  QCoreApplication::instance()->installNativeEventFilter(filter_.get());
}
SystemThemeWatcher::~SystemThemeWatcher() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->removeNativeEventFilter(filter_.get());
}

#else

void OpenDebugConsole() {}
void PrepareConsole() {}
ComApartment::ComApartment() = default;
ComApartment::~ComApartment() = default;
void ApplySystemTheme(QWindow&) {}

class SystemThemeWatcher::Filter {};
SystemThemeWatcher::SystemThemeWatcher(QWindow&) {}
SystemThemeWatcher::~SystemThemeWatcher() = default;

#endif

}  // namespace kv::runner
