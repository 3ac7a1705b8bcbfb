// Pictures of one connection against kv_fake_host, each moment in every interface language at the
// window's default and smallest sizes with the layout check: disconnected with a recommended node,
// the node list, connecting, connected with traffic, disconnecting, and a failure notice. Taken
// under Xvfb (the offscreen platform drops Material fills) into KV_SCREENSHOT_DIR.

#include "connection_scene.h"
#include "layout_check.h"

#include <QDir>

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

using testing::ConnectionScene;
using testing::stateEvent;
using testing::trafficSample;

TEST(ConnectionScreenshots, EveryMomentOfOneConnectionInEveryLanguage) {
  if (qEnvironmentVariable("KV_SCREENSHOT_DIR").isEmpty()) {
    GTEST_SKIP() << "KV_SCREENSHOT_DIR is not set: screenshots are taken under Xvfb only";
  }
  ASSERT_TRUE(QDir().mkpath(qEnvironmentVariable("KV_SCREENSHOT_DIR")));
  ConnectionScene scene(QStringLiteral("en"), testing::kDefaultWindowSize);
  auto show = [&](const QString& tag, QSize size) {
    scene.setLanguage(tag);
    scene.view.resize(size);
  };
  ASSERT_TRUE(scene.homeWithNode());
  testing::checkInEveryLanguage(scene.view, QStringLiteral("connection-recommended"), show);

  scene.click("choose-location-button");
  auto listed = [&] {
    auto* nodes = scene.view.rootObject()->findChild<NodesPageState*>("nodes-state");
    return nodes != nullptr && !nodes->loading() && !nodes->probing() && !scene.pageMoving();
  };
  ASSERT_TRUE(scene.waitFor(listed));
  // A new language lists the catalog again in it.
  testing::checkInEveryLanguage(scene.view, QStringLiteral("connection-nodes"), [&](const QString& tag, QSize size) {
    show(tag, size);
    EXPECT_TRUE(scene.waitFor(listed)) << tag.toStdString();
  });
  scene.click("node-card-tokyo-1");
  ASSERT_TRUE(scene.waitFor([&] {
    return scene.item("nodes-page") == nullptr && !scene.connection()->applyingLocation() &&
           scene.connection()->mainEnabled();
  }));

  scene.click("main-connection-button");
  ASSERT_TRUE(scene.waitFor([&] { return scene.connection()->connectPhase() == "starting"; }));
  testing::checkInEveryLanguage(scene.view, QStringLiteral("connection-connecting"), show);

  scene.release("connect");
  ASSERT_TRUE(scene.waitFor([&] { return scene.connection()->connected() && !scene.connection()->busy(); }));
  scene.pushState(stateEvent("connected", trafficSample(12.0, 650'000, 4'500'000)));
  scene.advance(ConnectionPageState::kRefreshMs);
  ASSERT_TRUE(scene.waitFor([&] { return scene.connection()->traffic()->uploadRate().has_value(); }));
  testing::checkInEveryLanguage(scene.view, QStringLiteral("connection-connected"), show);

  scene.click("main-connection-button");
  ASSERT_TRUE(scene.waitFor([&] { return scene.connection()->disconnecting(); }));
  testing::checkInEveryLanguage(scene.view, QStringLiteral("connection-disconnecting"), show);
  scene.release("disconnect");
  scene.advance(ConnectionPageState::kDisconnectRefreshMs);
  ASSERT_TRUE(scene.waitFor([&] { return scene.connection()->status() == "disconnected"; }));

  // The host's own connection error: the screen reads it in the language of the moment, so each
  // language gets its own failure dialog.
  scene.pushState(stateEvent("disconnected", QJsonValue::Null, "connection_failed"));
  QString dialogLanguage;
  testing::checkInEveryLanguage(scene.view, QStringLiteral("connection-failure"), [&](const QString& tag, QSize size) {
    if (tag != dialogLanguage) {
      scene.closeFailureDialog();
      show(tag, size);
      scene.advance(ConnectionPageState::kRefreshMs);
      EXPECT_TRUE(scene.waitFor([&] { return scene.failureDialogOpen(); })) << tag.toStdString();
      dialogLanguage = tag;
    }
    scene.view.resize(size);
  });
}

}  // namespace
}  // namespace kv::ui
