#include "shell/app_lifecycle.h"

#include <QGuiApplication>

namespace kv::ui {

QString lifecycleStateName(LifecycleState state) {
  switch (state) {
    case LifecycleState::Resumed: return QStringLiteral("resumed");
    case LifecycleState::Inactive: return QStringLiteral("inactive");
    case LifecycleState::Hidden: return QStringLiteral("hidden");
    case LifecycleState::Paused: return QStringLiteral("paused");
  }
  return {};
}

LifecycleState lifecycleStateFor(Qt::ApplicationState application, QWindow::Visibility window) {
  if (application == Qt::ApplicationSuspended) return LifecycleState::Paused;
  if (application == Qt::ApplicationHidden || window == QWindow::Hidden || window == QWindow::Minimized)
    return LifecycleState::Hidden;
  return application == Qt::ApplicationActive ? LifecycleState::Resumed : LifecycleState::Inactive;
}

void AppLifecycle::setState(LifecycleState state) {
  if (state_ == state) return;
  state_ = state;
  emit stateChanged();
}

void AppLifecycle::follow(QWindow* window) {
  disconnect(visibilityConnection_);
  disconnect(applicationConnection_);
  window_ = window;
  if (window == nullptr) return;
  visibilityConnection_ = connect(window, &QWindow::visibilityChanged, this, &AppLifecycle::update);
  applicationConnection_ =
      connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &AppLifecycle::update);
  update();
}

void AppLifecycle::update() {
  if (!window_) return;
  setState(lifecycleStateFor(QGuiApplication::applicationState(), window_->visibility()));
}

AppLifecycle& appLifecycle() {
  static AppLifecycle* lifecycle = new AppLifecycle;  // lives as long as the process
  return *lifecycle;
}

}  // namespace kv::ui
