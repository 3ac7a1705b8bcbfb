#pragma once
// The runner's few steps that only Windows has: the console of a parent or a debugger, and COM
// for the main thread. Elsewhere they do nothing: a Linux program inherits its terminal and needs
// no COM. (The frame that follows the app theme is the main frame's, main_frame.h.)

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

}  // namespace kv::runner
