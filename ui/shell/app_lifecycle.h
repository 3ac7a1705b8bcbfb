#pragma once
// The application's lifecycle as the screens see it: resumed (shown and in the foreground),
// inactive (shown but another window has the focus), hidden (minimised or not shown) and paused
// (the system suspended the app). Screens stop their periodic work while not resumed, and the
// failure notice waits for the return to resumed.

#include <QObject>
#include <QPointer>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace kv::ui {

enum class LifecycleState { Resumed, Inactive, Hidden, Paused };

// "resumed", "inactive", "hidden", "paused".
QString lifecycleStateName(LifecycleState state);

// The state for Qt's application state and the main window's visibility. A suspended app is
// paused whatever its window shows; a window that is hidden or minimised makes the app hidden;
// otherwise an active application is resumed and an inactive one inactive.
LifecycleState lifecycleStateFor(Qt::ApplicationState application, QWindow::Visibility window);

class AppLifecycle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app has one lifecycle")
  Q_PROPERTY(QString state READ stateName NOTIFY stateChanged)
  Q_PROPERTY(bool resumed READ resumed NOTIFY stateChanged)

 public:
  using QObject::QObject;

  // None until the first state is known.
  std::optional<LifecycleState> state() const { return state_; }
  QString stateName() const { return state_ ? lifecycleStateName(*state_) : QString(); }
  // True while the state is unknown, too: nothing has said the app went away.
  bool resumed() const { return !state_ || *state_ == LifecycleState::Resumed; }

  // Announces a change; setting the state it already has announces nothing.
  void setState(LifecycleState state);
  // From now on follows Qt's application state and `window`'s visibility, starting with their
  // present values. Following another window stops following the first.
  void follow(QWindow* window);

 signals:
  void stateChanged();

 private:
  void update();

  std::optional<LifecycleState> state_;
  QPointer<QWindow> window_;
  QMetaObject::Connection visibilityConnection_;
  QMetaObject::Connection applicationConnection_;
};

// The app's one lifecycle; the entry makes it follow the main window. Screens take an
// AppLifecycle* so tests can hand them their own.
AppLifecycle& appLifecycle();

}  // namespace kv::ui
