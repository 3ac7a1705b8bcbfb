#pragma once
// The window's side of the reconnect notice: the tray icon and its balloon, on the GUI thread.
// The notice worker reaches it only through port(), which posts to this thread and turns into a
// no-op once the tray is gone.

#include "reconnect_notice.h"

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

namespace kv::runner {

class TrayNotice final : public QObject {
 public:
  // `restoreWindow` runs on a click on the balloon or a left click on the icon.
  TrayNotice(const QIcon& icon, std::function<void()> restoreWindow);
  ~TrayNotice() override;

  std::shared_ptr<TrayPort> port() const;

  void showBalloon(const QString& title, const QString& text);
  void removeIcon();
  bool iconVisible() const { return icon_.isVisible(); }

 private:
  class Port;
  QSystemTrayIcon icon_;
  std::function<void()> restoreWindow_;
  std::shared_ptr<Port> port_;
};

}  // namespace kv::runner
