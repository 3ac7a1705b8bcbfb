#pragma once
// The app root's state: the long-lived models every screen shares, made once at start. The
// interface language starts as "system" and loads the stored choice without being waited for.
// The client-update controller is made with it and released after the language.

#include "texts/app_language.h"
#include "updates/client_updates.h"
#include "channel/method_channel.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQuickView;

namespace kv::ui {

// The app's theme: the Material style, light, with the seed colour 0xFF087F76 as primary and accent
// colour. Set for the whole process, so popups in the window's overlay (menus, dialogs, tooltips)
// carry it too; must run before the first control is loaded.
void applyAppTheme();

class AppRoot : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the entry makes the app root")
  Q_PROPERTY(kv::ui::AppLanguage* language READ language CONSTANT)
  Q_PROPERTY(kv::ui::ClientUpdateController* updates READ updates CONSTANT)

 public:
  explicit AppRoot(MethodChannel& channel, QObject* parent = nullptr);
  ~AppRoot() override;

  AppLanguage* language() const { return language_; }
  ClientUpdateController* updates() const { return updates_; }

  // Builds the application frame in `view`: title, Main.qml with this root, and the engine's UI
  // language following the frame's locale. False when the frame cannot be loaded.
  bool show(QQuickView& view);

 private:
  AppLanguage* language_;
  ClientUpdateController* updates_;
};

}  // namespace kv::ui
