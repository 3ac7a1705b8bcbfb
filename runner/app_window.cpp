#include "app_window.h"

#include "file_picker.h"
#include "main_frame.h"
#include "metadata_channel.h"
#include "reconnect_notice.h"
#include "tray_notice.h"

#include "host/base/clock.h"

#include <QColor>
#include <QDir>
#include <QIcon>
#include <QQuickView>
#include <QWindow>

namespace kv::runner {
namespace {

// The UI's page background, so that the window never flashes another colour.
const QColor kPageBackground(243, 246, 248);

}  // namespace

QString uiLibraryPath(const QString& dataFolder) {
#if defined(_WIN32)
  return QDir(dataFolder).filePath(QStringLiteral("app.dll"));
#else
  return QDir(dataFolder).filePath(QStringLiteral("libapp.so"));
#endif
}

AppWindow::AppWindow(Project project) : project_(std::move(project)) {}

AppWindow::~AppWindow() {
  // No notice state is taken once the window starts to go. The view (and the UI in it) goes
  // before the channel and the picker it was handed, the picker's dialogs before the frame that
  // owns them; the tray goes last, removing a shown icon.
  notice_.reset();
  view_.reset();
  picker_.reset();
  frame_.reset();
  channel_.reset();
  tray_.reset();
  // The library stays loaded: the QML types it registered live as long as the process.
}

bool AppWindow::open(const QString& title, QPoint origin, QSize size, QString* error) {
  auto fail = [&](const QString& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  library_.setFileName(uiLibraryPath(project_.dataFolder));
  if (!library_.load()) return fail(library_.errorString());
  auto start = reinterpret_cast<KestrovaAppStartFn>(library_.resolve("kestrova_app_start"));
  if (start == nullptr) return fail(QStringLiteral("%1 has no entry kestrova_app_start").arg(library_.fileName()));

  const QIcon icon(kRunnerIconPath);
  view_ = std::make_unique<QQuickView>();
  view_->setIcon(icon);
  view_->setColor(kPageBackground);
  frame_ = makeMainFrame();
  if (!frame_->open(*view_, title, origin, size, error)) return false;

  tray_ = std::make_unique<TrayNotice>(icon, [this] { restore(); });
  notice_ = std::make_unique<ReconnectNotice>(tray_->port(), kv::systemClock(), systemUserActivity());
  QWindow* owner = frame_->owner();
  channel_ = std::make_unique<MetadataChannel>(
      MetadataServices{notice_->state(), [owner] { openNotificationSettings(owner); }, currentPlatformFacts});
  picker_ = std::make_unique<PictureFilePicker>(owner);
  services_.metadata = channel_.get();
  services_.filePicker = picker_.get();
  services_.arguments = project_.entryArguments;

  if (start(view_.get(), &services_) != 0 || view_->status() == QQuickView::Error) {
    return fail(QStringLiteral("the UI in %1 did not load").arg(library_.fileName()));
  }
  // A hidden Quick window renders nothing, so its first frame comes with showing it; the UI is
  // loaded by now and the clear colour is the page's (the frame's too), so that frame is the UI's
  // own.
  frame_->show();
  frame_->quitWhenClosed();
  return true;
}

void AppWindow::restore() {
  if (frame_) frame_->restore();
}

}  // namespace kv::runner
