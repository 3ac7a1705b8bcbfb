#include "shell/app_root.h"

#include "shell/design.h"

#include <QColor>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>
#include <QUrl>

namespace kv::ui {

void applyAppTheme() {
  QQuickStyle::setStyle(QStringLiteral("Material"));
  // The style reads its process-wide defaults from these once, when it is first used.
  qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "Light");
  const QByteArray accent = QColor::fromRgba(kAccentColour).name().toUtf8();
  qputenv("QT_QUICK_CONTROLS_MATERIAL_PRIMARY", accent);
  qputenv("QT_QUICK_CONTROLS_MATERIAL_ACCENT", accent);
}

AppRoot::AppRoot(MethodChannel& channel, QObject* parent)
    : QObject(parent),
      language_(new AppLanguage(channel, this)),
      updates_(new ClientUpdateController(channel, systemUiClock(), systemWallClock(), this)) {
  language_->load();
}

AppRoot::~AppRoot() {
  language_->dispose();
  updates_->dispose();
}

bool AppRoot::show(QQuickView& view) {
  view.setTitle(QStringLiteral("Kestrova"));
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  QQmlEngine* engine = view.engine();
  auto applyLocale = [engine, language = language_] { engine->setUiLanguage(language->localeTag()); };
  applyLocale();
  connect(language_, &AppLanguage::changed, engine, applyLocale);
  view.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(this)}});
  view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Kestrova/Main.qml")));
  return view.status() == QQuickView::Ready;
}

}  // namespace kv::ui
