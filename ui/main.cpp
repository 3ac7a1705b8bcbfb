// The UI library's entry: the runner calls kestrova_app_start with its main window and services.

#include "runner_services.h"

#include <QQmlEngine>
#include <QQuickView>
#include <QUrl>

KESTROVA_APP_ENTRY int kestrova_app_start(QQuickView* view, const kv::ui::RunnerServices* services) {
  if (view == nullptr || services == nullptr) return 1;
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Kestrova/Main.qml")));
  return view->status() == QQuickView::Ready ? 0 : 1;
}
