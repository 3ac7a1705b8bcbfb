// kestrova: opens the main window, starts the UI library in it and runs until it is closed.

#include "app_window.h"
#include "command_line.h"
#include "system_integration.h"

#include <QApplication>
#include <QDir>
#include <QIcon>

#include <cstdio>

int main(int argc, char** argv) {
  kv::runner::PrepareConsole();
  kv::runner::ComApartment com;
  // Before QApplication, which removes the options it knows from argv.
  const QStringList arguments = kv::runner::CollectCommandLineArguments(argc, argv);
  QApplication app(argc, argv);
  QApplication::setWindowIcon(QIcon(kv::runner::kRunnerIconPath));

  kv::runner::Project project;
  project.dataFolder = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data"));
  project.entryArguments = arguments;
  kv::runner::AppWindow window(std::move(project));
  QString error;
  if (!window.open(QStringLiteral("Kestrova"), QPoint(10, 10), QSize(1280, 720), &error)) {
    // Seen only where a console is attached (a terminal, a parent's console or a debugger).
    std::fprintf(stderr, "kestrova: %s\n", qPrintable(error));
    return 1;
  }
  return QApplication::exec();
}
