#pragma once
// The runner's few steps that only Windows has: the console of a parent or a debugger, COM for
// the main thread, and the window frame that follows the system's light or dark app theme.
// Elsewhere they do nothing: a Linux program inherits its terminal, needs no COM, and its window
// manager draws the frame.

#include <memory>

class QWindow;

namespace kv::runner {

// Attaches to the parent's console, or opens one when a debugger is attached.
void PrepareConsole();
// Opens a console for the process and points standard output and standard error at it.
void OpenDebugConsole();

// COM in apartment-threaded mode for the thread that makes it, released with it.
class ComApartment {
 public:
  ComApartment();
  ~ComApartment();
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool initialised_ = false;
};

// Sets the window's frame dark when the user's app theme is dark; unchanged when the setting
// cannot be read.
void ApplySystemTheme(QWindow& window);

// Re-applies the theme whenever the system announces a colour change, while it lives.
class SystemThemeWatcher {
 public:
  explicit SystemThemeWatcher(QWindow& window);
  ~SystemThemeWatcher();
  SystemThemeWatcher(const SystemThemeWatcher&) = delete;
  SystemThemeWatcher& operator=(const SystemThemeWatcher&) = delete;

 private:
  class Filter;
  std::unique_ptr<Filter> filter_;
};

}  // namespace kv::runner
