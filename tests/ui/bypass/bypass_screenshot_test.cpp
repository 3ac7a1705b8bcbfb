// Pictures of the bypass rules page with a few rules after a save, of its add dialog, and of the
// page after a failed load, each in every interface language at the window's default and smallest
// sizes, with the layout check on each. Taken under Xvfb (the offscreen platform drops Material
// fills) into KV_SCREENSHOT_DIR.

#include "shell/app_root.h"
#include "bypass/bypass.h"
#include "bypass/bypass_input.h"
#include "bypass_scene.h"
#include "layout_check.h"
#include "qml_scene.h"
#include "ui_test_support.h"

#include <QDir>
#include <QImage>
#include <QQuickItem>

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

using testing::clickItem;
using testing::findItem;
using testing::QmlScene;
using testing::ScriptedChannel;
using testing::settleUntil;

QVariantMap rule(const char* prefix, bool on) { return {{"prefix", prefix}, {"enabled", on}}; }

class BypassScreenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    outDir_ = qEnvironmentVariable("KV_SCREENSHOT_DIR");
    if (outDir_.isEmpty()) GTEST_SKIP() << "KV_SCREENSHOT_DIR is not set: screenshots are taken under Xvfb only";
    ASSERT_TRUE(QDir().mkpath(outDir_));
    applyAppTheme();  // the app's colours, as the library's entry sets them
    BypassPageState::setDefaultChannel(&channel_);
  }
  void TearDown() override { BypassPageState::setDefaultChannel(nullptr); }

  QString outDir_;
  ScriptedChannel channel_;
};

TEST_F(BypassScreenshots, PageWithRulesTheAddDialogAndAFailedLoad) {
  QmlScene scene(testing::kBypassScene, testing::kDefaultWindowSize);
  ASSERT_TRUE(scene.ok());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&scene.window()));
  // Typing needs the active window, which Xvfb without a window manager gives only on request.
  scene.window().requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
  auto item = [&](const char* name) { return findItem(scene.window(), QString::fromUtf8(name)); };
  auto pageShown = [&] { return item("bypass-page") && item("bypass-page")->mapToScene(QPointF()).x() == 0; };
  ASSERT_TRUE(settleUntil([&] { return item("first-page") != nullptr; }));
  scene.eval("openBypass()");
  ASSERT_TRUE(settleUntil(pageShown));

  const QVariantMap stored{{"enabled", true},
                           {"rules", QVariantList{rule("203.0.113.0/24", true), rule("198.51.100.7/32", false),
                                                  rule("2001:db8:85a3:1234:5678:8a2e:370:7334/128", true)}},
                           {"chinaMainland", false}};
  channel_.answer("getBypassRules", ChannelReply(stored));
  channel_.answer("getChinaRouteInfo", ChannelReply(QVariantMap{{"updatedAt", "2026-06-18"}}));
  ASSERT_TRUE(settleUntil([&] { return item("bypass-rule-prefix-2") != nullptr; }));
  clickItem(item("bypass-save"));
  channel_.answer("status", ChannelReply(QStringLiteral("disconnected")));
  channel_.answer("setBypassRules", ChannelReply(stored));
  ASSERT_TRUE(settleUntil([&] { return item("bypass-feedback") != nullptr; }));
  testing::checkInEveryLanguage(scene, QStringLiteral("bypass"));

  clickItem(item("bypass-add"));
  ASSERT_TRUE(settleUntil([&] { return item("bypass-ip-input") && item("bypass-ip-input")->hasActiveFocus(); }));
  for (const char c : std::string("203.0.113.9/24")) QTest::keyClick(&scene.window(), c);
  clickItem(item("bypass-ip-confirm"));
  ASSERT_TRUE(settleUntil([&] { return item("bypass-ip-error") != nullptr; })) << "a listed subnet keeps the dialog open";
  EXPECT_EQ(item("bypass-ip-error")->property("text").toString(), kBypassDuplicateEntryText);
  testing::checkInEveryLanguage(scene, QStringLiteral("bypass-dialog"));
  clickItem(item("bypass-ip-cancel"));
  ASSERT_TRUE(settleUntil([&] { return scene.root()->findChild<QObject*>("bypass-ip-dialog") == nullptr; }));

  // Again, and the host cannot read the settings: the page says so in place of the rules.
  clickItem(item("bypass-back-button"));
  ASSERT_TRUE(settleUntil([&] { return item("bypass-page") == nullptr; }));
  scene.eval("openBypass()");
  ASSERT_TRUE(settleUntil(pageShown));
  channel_.answer("getBypassRules", ScriptedChannel::failure("host", "cannot read"));
  ASSERT_TRUE(settleUntil([&] { return item("failure-dialog-ok") != nullptr; }));
  clickItem(item("failure-dialog-ok"));
  ASSERT_TRUE(settleUntil([&] { return item("failure-dialog-ok") == nullptr; }));
  ASSERT_NE(item("bypass-load-failure"), nullptr);
  // The failure in another language is another message, which the notice shows once more.
  testing::checkInEveryLanguage(scene.window(), QStringLiteral("bypass-load-failed"), [&](const QString& tag, QSize size) {
    scene.setLanguage(tag);
    scene.resize(size);
    if (settleUntil([&] { return item("failure-dialog-ok") != nullptr; }, 40)) clickItem(item("failure-dialog-ok"));
    settleUntil([&] { return scene.root()->findChild<QObject*>("failure-dialog") == nullptr; });
  });
}

}  // namespace
}  // namespace kv::ui
