// kestrova: opens the main window and starts the UI library in it.

#include "runner_services.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QLibrary>
#include <QQuickView>

int main(int argc, char** argv) {
  QApplication app(argc, argv);

  QQuickView view;
  view.setTitle(QStringLiteral("Kestrova"));
  view.setColor(QColor(243, 246, 248));
  view.setGeometry(10, 10, 1280, 720);

  QLibrary library(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/app")));
  auto start = reinterpret_cast<KestrovaAppStartFn>(library.resolve("kestrova_app_start"));
  if (start == nullptr) return 1;

  kv::ui::RunnerServices services;
  services.arguments = QCoreApplication::arguments().mid(1);
  if (start(&view, &services) != 0) return 1;
  view.show();
  return QApplication::exec();
}
