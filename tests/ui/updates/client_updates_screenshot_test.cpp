// Pictures of the update card while it checks and after, the update offer and a manual check's
// result, each in every interface language at the window's default and smallest sizes, with the
// layout check on each. Taken under Xvfb (the offscreen platform drops Material fills) into
// KV_SCREENSHOT_DIR.

#include "shell/app_root.h"
#include "updates/client_updates.h"
#include "layout_check.h"
#include "qml_scene.h"
#include "ui_test_support.h"

#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

using testing::ScriptedChannel;

const QByteArray kScene = R"(
import QtQuick
import QtQuick.Controls
import Kestrova

Item {
    id: root
    property ClientUpdateController updates: null

    Rectangle {
        anchors.fill: parent
        color: Design.pageBackground
    }
    NavigatorView {
        anchors.fill: parent
        initialPage: Component {
            Page {
                background: Rectangle { color: Design.pageBackground }
                Loader {
                    active: root.updates !== null
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 40
                    width: Math.min(Design.maxContentWidth, parent.width - 2 * Design.largeSpacing)
                    sourceComponent: ClientUpdateCard { controller: root.updates }
                }
            }
        }
    }
}
)";

QVariantMap facts() {
  return {{"platform", "windows"}, {"channel", "website"}, {"architecture", "x64"},
          {"version", "0.1.18"},   {"build", "33"},        {"os", "10.0"}, {"state", QVariantMap()}};
}

QVariantMap release() {
  return {{"id", QString(64, QLatin1Char('c'))},
          {"platform", "windows"},
          {"channel", "website"},
          {"architecture", "x64"},
          {"version", "0.1.19"},
          {"build", "40"},
          {"minimumOS", "10.0"},
          {"url", QStringLiteral("https://") + kReleaseWebsiteHost + QStringLiteral("/downloads/")},
          {"notes", QVariantMap{{"en", "Faster reconnection after sleep, and a clearer status when the network changes."},
                                {"zh", "睡眠唤醒后更快重新连接，网络变化时状态显示更清楚。"}}}};
}

TEST(UpdateScreenshots, CardOfferAndResult) {
  const QString out = qEnvironmentVariable("KV_SCREENSHOT_DIR");
  if (out.isEmpty()) GTEST_SKIP() << "KV_SCREENSHOT_DIR is not set: screenshots are taken under Xvfb only";
  ASSERT_TRUE(QDir().mkpath(out));
  applyAppTheme();  // the app's colours, as the entry sets them before the first screen
  ScriptedChannel channel;
  // The check's waits and times on clocks that stand still while the pictures are taken, so the
  // second press still falls within five seconds of the first.
  ManualUiClock clock;
  ClientUpdateController controller(channel, clock, [] { return qint64{1'800'000'000'000}; });
  testing::QmlScene scene(kScene, testing::kDefaultWindowSize);
  ASSERT_TRUE(scene.ok());
  scene.setLanguage(QStringLiteral("en"));
  scene.root()->setProperty("updates", QVariant::fromValue(&controller));
  auto answer = [&](const QString& method, ChannelReply reply) {
    ASSERT_TRUE(testing::settleUntil([&] { return channel.pendingCount(method) > 0; })) << method.toStdString();
    channel.answer(method, std::move(reply));
  };
  auto opened = [&](const char* name) {
    return testing::settleUntil([&] {
      QObject* dialog = scene.root()->findChild<QObject*>(name);
      return dialog != nullptr && dialog->property("opened").toBool();
    });
  };

  controller.check(true);
  answer("clientUpdateInfo", QVariant(facts()));
  answer("saveClientUpdateState", ChannelReply());
  testing::checkInEveryLanguage(scene, QStringLiteral("update-card-checking"));
  answer("fetchClientRelease", QVariant(release()));
  answer("saveClientUpdateState", ChannelReply());
  ASSERT_TRUE(opened("client-update-dialog"));
  testing::checkInEveryLanguage(scene, QStringLiteral("update-dialog"));

  testing::clickItem(testing::findItem(scene.window(), QStringLiteral("client-update-later")));
  answer("saveClientUpdateState", ChannelReply());
  ASSERT_TRUE(testing::settleUntil([&] { return scene.root()->findChild<QObject*>("client-update-dialog") == nullptr; }));
  testing::checkInEveryLanguage(scene, QStringLiteral("update-card"));

  // A second press within five seconds.
  testing::clickItem(testing::findItem(scene.window(), QStringLiteral("client-update-check-button")));
  answer("clientUpdateInfo", QVariant(facts()));
  ASSERT_TRUE(opened("client-update-result-dialog"));
  testing::checkInEveryLanguage(scene, QStringLiteral("update-result"));
}

}  // namespace
}  // namespace kv::ui
