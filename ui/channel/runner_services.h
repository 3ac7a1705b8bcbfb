#pragma once
// What the desktop runner hands the UI library when it starts it: its metadata channel, a picture
// file picker and its own command-line arguments. The runner resolves `kestrova_app_start` from
// data/libapp.so at run time; both sides are built from this one header.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QQuickView;

namespace kv::ui {

class MethodChannel;

class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // Lets the user pick one picture file; `done` gets its path, or none when the user cancelled.
  // Answers on the event loop, never before this call returns.
  virtual void pickImage(const QString& title, std::function<void(std::optional<QString>)> done) = 0;
};

struct RunnerServices {
  MethodChannel* metadata = nullptr;  // "dev.veltrand/metadata"; owned by the runner
  FilePicker* filePicker = nullptr;   // owned by the runner
  QStringList arguments;              // the runner's arguments after the program name
};

}  // namespace kv::ui

#if defined(_WIN32)
#define KESTROVA_APP_ENTRY extern "C" __declspec(dllexport)
#else
#define KESTROVA_APP_ENTRY extern "C" __attribute__((visibility("default")))
#endif

// Loads the UI into `view` (the runner's main window) and returns 0, or non-zero when the UI
// cannot be loaded. The services outlive the view.
using KestrovaAppStartFn = int (*)(QQuickView* view, const kv::ui::RunnerServices* services);
KESTROVA_APP_ENTRY int kestrova_app_start(QQuickView* view, const kv::ui::RunnerServices* services);
