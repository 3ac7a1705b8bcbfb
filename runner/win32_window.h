#pragma once
// The runner's main window on Windows: a top-level window of its own class, DESKTOP_RUNNER_WINDOW,
// created hidden at a position and size scaled for the DPI of its monitor, whose only child is
// the content it is given (the UI's view), kept filling it. Closing it ends the program once
// SetQuitWhenClosed is set. Includes nothing elsewhere.

#include "win32.h"

#if defined(_WIN32)

#include <QPoint>
#include <QSize>

#include <string>

namespace kv::runner {

inline constexpr wchar_t kWindowClassName[] = L"DESKTOP_RUNNER_WINDOW";
inline constexpr int kIconResource = 101;                  // the icon group in kestrova.rc
inline constexpr COLORREF kWindowBackground = RGB(243, 246, 248);  // the UI's page background

// Sets the window's frame dark when the user's app theme is dark; unchanged when the setting
// cannot be read.
void ApplySystemTheme(HWND window);

class Win32Window {
 public:
  Win32Window();
  // The last window object to go unregisters the class.
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Drops a window this object may have, then creates a new one, hidden, at `origin` with `size`
  // (96-DPI units, scaled for the monitor nearest to `origin`). False when the window cannot be
  // created or AfterCreate refuses it.
  bool OpenWindow(const std::wstring& title, QPoint origin, QSize size);
  void CloseWindow();
  RECT ClientArea() const;
  // Makes `content` the window's only child, filling it and holding the keyboard focus.
  void EmbedContent(HWND content);
  void SetQuitWhenClosed(bool quit) { quitWhenClosed_ = quit; }
  void ShowNormal();
  HWND handle() const { return window_; }

  static LRESULT CALLBACK StaticWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

 protected:
  virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  virtual bool AfterCreate() { return true; }
  virtual void BeforeDestroy() {}

 private:
  bool quitWhenClosed_ = false;
  HWND window_ = nullptr;
  HWND content_ = nullptr;
};

}  // namespace kv::runner

#endif
