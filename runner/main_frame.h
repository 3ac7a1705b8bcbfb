#pragma once
// The top-level window the UI's view lives in. On Windows it is a window of the runner's own
// class with the view as its only child (win32_window.cpp): sized for the DPI of its monitor, its
// frame following the user's light or dark app theme, and the program's end when it is destroyed.
// Elsewhere the view is the top-level window itself (main_frame_qt.cpp), as the desktop's window
// manager draws the frame.

#include <QPoint>
#include <QSize>
#include <QString>

#include <memory>

class QQuickView;
class QWindow;

namespace kv::runner {

class MainFrame {
 public:
  virtual ~MainFrame() = default;

  // Makes the frame, hidden, at `origin` with `size` (device-independent pixels), with `view`
  // inside it. False, with `error` set, when the system refuses the window.
  virtual bool open(QQuickView& view, const QString& title, QPoint origin, QSize size, QString* error) = 0;
  // Shows the frame and the view in it.
  virtual void show() = 0;
  // Brings a minimised or hidden frame back to the front.
  virtual void restore() = 0;
  // From now on closing the frame ends the program.
  virtual void quitWhenClosed() = 0;
  // The window that owns the runner's dialogs and the pages it opens.
  virtual QWindow* owner() = 0;
};

std::unique_ptr<MainFrame> makeMainFrame();

}  // namespace kv::runner
