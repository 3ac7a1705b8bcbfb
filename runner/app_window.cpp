#include "app_window.h"

#include "file_picker.h"
#include "metadata_channel.h"
#include "reconnect_notice.h"
#include "system_integration.h"
#include "tray_notice.h"

#include "host/base/clock.h"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QIcon>
#include <QQuickView>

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
  // before the channel and the picker it was handed; the tray goes last, removing a shown icon.
  notice_.reset();
  themeWatcher_.reset();
  view_.reset();
  picker_.reset();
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
  view_->setTitle(title);
  view_->setIcon(icon);
  view_->setColor(kPageBackground);
  // Device-independent pixels: Qt scales them for the screen's DPI.
  view_->setGeometry(QRect(origin, size));
  // The native window exists, still hidden, for the frame's theme.
  view_->create();
  ApplySystemTheme(*view_);
  themeWatcher_ = std::make_unique<SystemThemeWatcher>(*view_);

  tray_ = std::make_unique<TrayNotice>(icon, [this] { restore(); });
  notice_ = std::make_unique<ReconnectNotice>(tray_->port(), kv::systemClock(), systemUserActivity());
  QQuickView* owner = view_.get();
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
  // loaded by now and the clear colour is the page's, so that frame is the UI's own.
  view_->show();
  // Closing the main window ends the program, whatever other windows (a file dialog) are open.
  QObject::connect(view_.get(), &QWindow::visibleChanged, QCoreApplication::instance(), [](bool visible) {
    if (!visible) QCoreApplication::quit();
  });
  return true;
}

void AppWindow::restore() {
  if (!view_) return;
  view_->showNormal();
  view_->raise();
  view_->requestActivate();
}

}  // namespace kv::runner
