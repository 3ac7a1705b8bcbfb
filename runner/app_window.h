#pragma once
// The main window: a Quick view that the UI library fills, inside the main frame (on Windows a
// window of the runner's own class, elsewhere the view itself); the metadata channel and the
// picture picker it hands the UI, and the reconnect notice with its tray icon.

#include "channel/runner_services.h"

#include <QLibrary>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>

#include <memory>

class QQuickView;

namespace kv::runner {

class MainFrame;
class MetadataChannel;
class PictureFilePicker;
class ReconnectNotice;
class TrayNotice;

// The window and tray icon in the executable's resources.
inline const QString kRunnerIconPath = QStringLiteral(":/kestrova/kestrova.png");

// What the runner starts the UI on.
struct Project {
  QString dataFolder;           // holds the UI library; "data" beside the executable
  QStringList entryArguments;   // the runner's arguments after the program name
};

// The UI library's file inside the data folder.
QString uiLibraryPath(const QString& dataFolder);

class AppWindow {
 public:
  explicit AppWindow(Project project);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // Loads the UI into a new window at `origin` with `size` (device-independent pixels) and shows
  // it with the UI's first frame. False, with nothing shown, when the window, the UI library, its
  // entry or the UI cannot be loaded; `error` then says which.
  bool open(const QString& title, QPoint origin, QSize size, QString* error = nullptr);

  QQuickView* view() const { return view_.get(); }

  // Brings a minimised or hidden window back to the front.
  void restore();

 private:
  Project project_;
  QLibrary library_;
  std::unique_ptr<MainFrame> frame_;
  std::unique_ptr<TrayNotice> tray_;
  std::unique_ptr<MetadataChannel> channel_;
  std::unique_ptr<ReconnectNotice> notice_;
  std::unique_ptr<PictureFilePicker> picker_;
  kv::ui::RunnerServices services_;
  std::unique_ptr<QQuickView> view_;
};

}  // namespace kv::runner
