// The tray's hand-over from the notice worker: actions posted from another thread reach the
// icon on the GUI thread, and a port left behind by a closed window does nothing. The tray icon
// is a widget, so this program makes a QApplication of its own.

#include "tray_notice.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <thread>

namespace kv::runner {
namespace {

template <typename Pred>
bool processUntil(Pred done) {
  for (int turn = 0; turn < 1'000 && !done(); ++turn) QCoreApplication::processEvents();
  return done();
}

TEST(TrayNotice, WorkerActionsReachTheIconOnTheGuiThread) {
  auto tray = std::make_unique<TrayNotice>(QIcon(), [] {});
  std::shared_ptr<TrayPort> port = tray->port();

  bool posted = false;
  std::thread([&] { posted = port->show(QStringLiteral("VPN is reconnecting"), QStringLiteral("Body")); }).join();
  EXPECT_TRUE(posted);
  EXPECT_FALSE(tray->iconVisible()) << "nothing happens off the GUI thread";
  EXPECT_TRUE(processUntil([&] { return tray->iconVisible(); }));

  std::thread([&] { port->remove(); }).join();
  EXPECT_TRUE(processUntil([&] { return !tray->iconVisible(); }));

  // Queued, then the window closes before the loop runs: dropped with the tray.
  port->show(QStringLiteral("late"), QString());
  tray.reset();
  for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
  bool postedAfterClose = true;
  std::thread([&] {
    postedAfterClose = port->show(QStringLiteral("after"), QString());
    port->remove();
  }).join();
  EXPECT_FALSE(postedAfterClose) << "the worker learns that no icon was added";
}

}  // namespace
}  // namespace kv::runner

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
