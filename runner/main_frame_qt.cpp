#include "main_frame.h"

#if !defined(_WIN32)

#include <QCoreApplication>
#include <QQuickView>
#include <QRect>

namespace kv::runner {
namespace {

class ViewFrame final : public MainFrame {
 public:
  bool open(QQuickView& view, const QString& title, QPoint origin, QSize size, QString*) override {
    view_ = &view;
    view.setTitle(title);
    // Device-independent pixels: Qt scales them for the screen's DPI.
    view.setGeometry(QRect(origin, size));
    view.create();
    return true;
  }
  void show() override { view_->show(); }
  void restore() override {
    view_->showNormal();
    view_->raise();
    view_->requestActivate();
  }
  void quitWhenClosed() override {
    // Closing the main window ends the program, whatever other windows (a file dialog) are open.
    QObject::connect(view_, &QWindow::visibleChanged, QCoreApplication::instance(), [](bool visible) {
      if (!visible) QCoreApplication::quit();
    });
  }
  QWindow* owner() override { return view_; }

 private:
  QQuickView* view_ = nullptr;
};

}  // namespace

std::unique_ptr<MainFrame> makeMainFrame() { return std::make_unique<ViewFrame>(); }

}  // namespace kv::runner

#endif
