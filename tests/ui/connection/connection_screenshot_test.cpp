// Pictures of the connection screen and the node list in every interface language, against
// kv_fake_host, at the window's default size and at its smallest: disconnected with a recommended
// node, the node list, connecting, connected with traffic, disconnecting, and a failure notice.
// Taken under Xvfb (the offscreen platform drops Material fills) into KV_SCREENSHOT_DIR.

#include "connection_scene.h"
#include "image_checks.h"
#include "shell/design.h"

#include <QDir>

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

using testing::ConnectionScene;
using testing::saveScreenshot;
using testing::stateEvent;
using testing::trafficSample;

const QSize kDefaultSize(1280, 720);
const QSize kSmallestSize = kSmallestWindowSize;

class ConnectionScreenshots : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    outDir_ = qEnvironmentVariable("KV_SCREENSHOT_DIR");
    if (outDir_.isEmpty()) GTEST_SKIP() << "KV_SCREENSHOT_DIR is not set: screenshots are taken under Xvfb only";
    ASSERT_TRUE(QDir().mkpath(outDir_));
  }

  // The window as it is, then at its smallest size, then back.
  void shoot(ConnectionScene& scene, const QString& name) {
    const QString language = QString::fromLatin1(GetParam());
    testing::settle(20);
    saveScreenshot(scene.view.grabWindow(), outDir_, QStringLiteral("connection-%1-%2.png").arg(name, language));
    scene.view.resize(kSmallestSize);
    testing::settle(20);
    saveScreenshot(scene.view.grabWindow(), outDir_, QStringLiteral("connection-%1-%2-small.png").arg(name, language));
    scene.view.resize(kDefaultSize);
    testing::settle(20);
  }

  QString outDir_;
};

TEST_P(ConnectionScreenshots, TheSeriesOfOneConnection) {
  ConnectionScene scene(QString::fromLatin1(GetParam()), kDefaultSize);
  ASSERT_TRUE(scene.homeWithNode());
  shoot(scene, "recommended");

  scene.click("choose-location-button");
  ASSERT_TRUE(scene.waitFor([&] {
    auto* nodes = scene.view.rootObject()->findChild<NodesPageState*>("nodes-state");
    return nodes != nullptr && !nodes->loading() && !nodes->probing() && !scene.pageMoving();
  }));
  shoot(scene, "nodes");
  scene.click("node-card-tokyo-1");
  ASSERT_TRUE(scene.waitFor([&] {
    return scene.item("nodes-page") == nullptr && !scene.connection()->applyingLocation() && scene.connection()->mainEnabled();
  }));

  scene.click("main-connection-button");
  ASSERT_TRUE(scene.waitFor([&] { return scene.connection()->connectPhase() == "starting"; }));
  shoot(scene, "connecting");

  scene.release("connect");
  ASSERT_TRUE(scene.waitFor([&] { return scene.connection()->connected() && !scene.connection()->busy(); }));
  scene.pushState(stateEvent("connected", trafficSample(12.0, 650'000, 4'500'000)));
  scene.advance(ConnectionPageState::kRefreshMs);
  ASSERT_TRUE(scene.waitFor([&] { return scene.connection()->traffic()->uploadRate().has_value(); }));
  shoot(scene, "connected");

  scene.click("main-connection-button");
  ASSERT_TRUE(scene.waitFor([&] { return scene.connection()->disconnecting(); }));
  shoot(scene, "disconnecting");
  scene.release("disconnect");
  scene.advance(ConnectionPageState::kDisconnectRefreshMs);
  ASSERT_TRUE(scene.waitFor([&] { return scene.connection()->status() == "disconnected"; }));

  scene.pushState(stateEvent("disconnected", QJsonValue::Null, "connection_failed"));
  scene.advance(ConnectionPageState::kRefreshMs);
  ASSERT_TRUE(scene.waitFor([&] {
    QObject* dialog = scene.view.rootObject()->findChild<QObject*>("failure-dialog");
    return dialog != nullptr && dialog->property("opened").toBool();
  }));
  shoot(scene, "failure");
}

INSTANTIATE_TEST_SUITE_P(EveryLanguage, ConnectionScreenshots, ::testing::Values("en", "zh", "th", "ms", "ru", "fr"),
                         [](const ::testing::TestParamInfo<const char*>& language) { return std::string(language.param); });

}  // namespace
}  // namespace kv::ui
