#include "win32_window.h"

#if defined(_WIN32)

#include "main_frame.h"

#include <QQuickView>
#include <QWindow>

#include <dwmapi.h>
#include <shellscalingapi.h>

#include <memory>

namespace kv::runner {
namespace {

constexpr DWORD kUseImmersiveDarkMode = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE, newer than mingw's headers

// Live window objects and the class they share: registered by the first window opened,
// unregistered once no object is left.
int liveWindows = 0;
bool classRegistered = false;
HBRUSH classBackground = nullptr;

HINSTANCE thisModule() { return GetModuleHandleW(nullptr); }

void registerWindowClass() {
  if (classRegistered) return;
  classBackground = CreateSolidBrush(kWindowBackground);
  WNDCLASSW windowClass{};
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = Win32Window::StaticWindowProc;
  windowClass.hInstance = thisModule();
  windowClass.hIcon = LoadIconW(thisModule(), MAKEINTRESOURCEW(kIconResource));
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = classBackground;
  windowClass.lpszClassName = kWindowClassName;
  RegisterClassW(&windowClass);
  classRegistered = true;
}

void unregisterWindowClass() {
  if (!classRegistered) return;
  UnregisterClassW(kWindowClassName, thisModule());
  DeleteObject(classBackground);
  classBackground = nullptr;
  classRegistered = false;
}

// Scales the frame and title bar with the monitor's DPI where the system offers it (Windows 10
// before 1703 needs the call; later ones do it for PerMonitorV2 by themselves).
void enableNonClientDpiScaling(HWND window) {
  HMODULE user32 = LoadLibraryA("User32.dll");
  if (user32 == nullptr) return;
  using EnableFn = BOOL(WINAPI*)(HWND);
  if (auto enable = reinterpret_cast<EnableFn>(reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")))) {
    enable(window);
  }
  FreeLibrary(user32);
}

double scaleAt(QPoint origin) {
  HMONITOR monitor = MonitorFromPoint(POINT{origin.x(), origin.y()}, MONITOR_DEFAULTTONEAREST);
  UINT dpiX = 96;
  UINT dpiY = 96;
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY))) return 1.0;
  return dpiX / 96.0;
}

}  // namespace

void ApplySystemTheme(HWND window) {
  DWORD light = 1;
  DWORD size = sizeof(light);
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS) {
    return;
  }
  const BOOL dark = light == 0 ? TRUE : FALSE;
  DwmSetWindowAttribute(window, kUseImmersiveDarkMode, &dark, sizeof(dark));
}

Win32Window::Win32Window() { ++liveWindows; }

Win32Window::~Win32Window() {
  --liveWindows;
  CloseWindow();
}

bool Win32Window::OpenWindow(const std::wstring& title, QPoint origin, QSize size) {
  CloseWindow();
  registerWindowClass();
  const double scale = scaleAt(origin);
  // Each product truncated towards zero.
  HWND window = CreateWindowExW(0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, static_cast<int>(origin.x() * scale),
                                static_cast<int>(origin.y() * scale), static_cast<int>(size.width() * scale),
                                static_cast<int>(size.height() * scale), nullptr, nullptr, thisModule(), this);
  if (window == nullptr) return false;
  ApplySystemTheme(window);
  return AfterCreate();
}

void Win32Window::CloseWindow() {
  BeforeDestroy();
  if (window_ != nullptr) {
    HWND window = window_;
    window_ = nullptr;
    DestroyWindow(window);
  }
  if (liveWindows == 0) unregisterWindowClass();
}

RECT Win32Window::ClientArea() const {
  RECT area{};
  GetClientRect(window_, &area);
  return area;
}

void Win32Window::EmbedContent(HWND content) {
  content_ = content;
  SetParent(content, window_);
  const RECT area = ClientArea();
  MoveWindow(content, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
  SetFocus(content);
}

void Win32Window::ShowNormal() { ShowWindow(window_, SW_SHOWNORMAL); }

LRESULT CALLBACK Win32Window::StaticWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    enableNonClientDpiScaling(window);
    self->window_ = window;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // The window's last message: the object may be gone before the handle is, so it is forgotten.
  if (message == WM_NCDESTROY) SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  if (self != nullptr) return self->HandleMessage(window, message, wparam, lparam);
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      // Already going: CloseWindow's steps without a second DestroyWindow; the class stays
      // registered while this object lives.
      window_ = nullptr;
      BeforeDestroy();
      if (quitWhenClosed_) PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      if (content_ != nullptr) {
        const RECT area = ClientArea();
        MoveWindow(content_, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
      }
      return 0;
    case WM_ACTIVATE:
      if (content_ != nullptr) SetFocus(content_);
      return 0;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      ApplySystemTheme(window);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

namespace {

// The main window with the UI's view as its only child. Qt sees the window as a foreign one, the
// view's parent, so that the view's own window is made as a child of it.
class Win32MainFrame final : public MainFrame, private Win32Window {
 public:
  ~Win32MainFrame() override {
    CloseWindow();
    detachView();
  }

  bool open(QQuickView& view, const QString& title, QPoint origin, QSize size, QString* error) override {
    view_ = &view;
    if (OpenWindow(title.toStdWString(), origin, size)) return true;
    if (error != nullptr) *error = QStringLiteral("the main window could not be created (error %1)").arg(GetLastError());
    return false;
  }
  void show() override {
    view_->show();
    ShowNormal();
  }
  void restore() override {
    if (handle() == nullptr) return;
    ShowWindow(handle(), SW_RESTORE);
    SetForegroundWindow(handle());
  }
  void quitWhenClosed() override { SetQuitWhenClosed(true); }
  QWindow* owner() override { return host_ ? host_.get() : view_; }

 private:
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override {
    if (message == WM_GETMINMAXINFO && view_ != nullptr) {
      // The smallest size the UI is laid out to fit, for the view inside the frame.
      const QSize least = view_->minimumSize() * view_->devicePixelRatio();
      RECT frame{0, 0, least.width(), least.height()};
      AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
      reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize = {frame.right - frame.left, frame.bottom - frame.top};
      return 0;
    }
    return Win32Window::HandleMessage(window, message, wparam, lparam);
  }
  bool AfterCreate() override {
    host_.reset(QWindow::fromWinId(reinterpret_cast<WId>(handle())));
    if (!host_) return false;
    view_->setParent(host_.get());
    view_->create();
    EmbedContent(reinterpret_cast<HWND>(view_->winId()));
    return true;
  }
  // Windows destroys a window's children with it, and Qt would find the view's window gone: the
  // view leaves the frame first, and lives on hidden until the runner takes it down.
  void BeforeDestroy() override { detachView(); }

  void detachView() {
    if (view_ == nullptr || view_->parent() != host_.get() || !host_) return;
    view_->hide();
    view_->setParent(nullptr);
  }

  QQuickView* view_ = nullptr;
  std::unique_ptr<QWindow> host_;  // this window as Qt sees it; it never destroys the window
};

}  // namespace

std::unique_ptr<MainFrame> makeMainFrame() { return std::make_unique<Win32MainFrame>(); }

}  // namespace kv::runner

#endif
