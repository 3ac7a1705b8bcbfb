#include "shell/app_lifecycle.h"
#include "ui_test_support.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QWindow>

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

TEST(LifecycleTest, QtStatesAndWindowVisibilityMapToTheFourStates) {
  using L = LifecycleState;
  struct Case {
    Qt::ApplicationState application;
    QWindow::Visibility window;
    L state;
    const char* why;
  };
  const Case cases[] = {
      {Qt::ApplicationActive, QWindow::Windowed, L::Resumed, "shown and focused"},
      {Qt::ApplicationActive, QWindow::Maximized, L::Resumed, "maximised"},
      {Qt::ApplicationActive, QWindow::FullScreen, L::Resumed, "full screen"},
      {Qt::ApplicationActive, QWindow::AutomaticVisibility, L::Resumed, "shown by the platform's default"},
      {Qt::ApplicationInactive, QWindow::Windowed, L::Inactive, "another window has the focus"},
      {Qt::ApplicationInactive, QWindow::Minimized, L::Hidden, "minimised"},
      {Qt::ApplicationActive, QWindow::Minimized, L::Hidden, "minimised while still active"},
      {Qt::ApplicationInactive, QWindow::Hidden, L::Hidden, "the window is not shown"},
      {Qt::ApplicationHidden, QWindow::Windowed, L::Hidden, "the platform hid the app"},
      {Qt::ApplicationSuspended, QWindow::Windowed, L::Paused, "suspended"},
      {Qt::ApplicationSuspended, QWindow::Minimized, L::Paused, "suspended while minimised"},
  };
  for (const Case& c : cases) EXPECT_EQ(lifecycleStateFor(c.application, c.window), c.state) << c.why;
}

TEST(LifecycleTest, AnnouncesChangesOnly) {
  AppLifecycle lifecycle;
  EXPECT_FALSE(lifecycle.state().has_value());
  EXPECT_TRUE(lifecycle.resumed()) << "nothing said the app went away";
  QSignalSpy changed(&lifecycle, &AppLifecycle::stateChanged);
  lifecycle.setState(LifecycleState::Inactive);
  lifecycle.setState(LifecycleState::Inactive);
  lifecycle.setState(LifecycleState::Resumed);
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(lifecycle.stateName(), "resumed");
}

TEST(LifecycleTest, FollowsTheWindowFromItsPresentState) {
  QWindow window;
  AppLifecycle lifecycle;
  lifecycle.follow(&window);
  EXPECT_EQ(lifecycle.state(), LifecycleState::Hidden) << "not shown yet";

  window.show();
  ASSERT_TRUE(testing::settleUntil([&] { return lifecycle.state() != LifecycleState::Hidden; }));
  EXPECT_EQ(lifecycle.state(),
            lifecycleStateFor(QGuiApplication::applicationState(), window.visibility()));

  window.hide();
  ASSERT_TRUE(testing::settleUntil([&] { return lifecycle.state() == LifecycleState::Hidden; }));

  // Once it follows another window, the first one's changes no longer count.
  QWindow other;
  lifecycle.follow(&other);
  window.show();
  testing::settle();
  EXPECT_EQ(lifecycle.state(), LifecycleState::Hidden);
}

}  // namespace
}  // namespace kv::ui
