// Pictures of the app root and of the privacy page, in English and in Chinese, as the runner shows
// them: through the library's entry, in a 1280x720 window. They are taken under Xvfb (the offscreen
// platform drops Material fills) into KV_SCREENSHOT_DIR.

#include "shell/app_root.h"
#include "channel/method_channel.h"
#include "channel/runner_services.h"
#include "image_checks.h"
#include "ui_test_support.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickView>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

using testing::findItem;
using testing::saveScreenshot;
using testing::settle;
using testing::settleUntil;

// The runner's metadata channel as a machine without the runner's services answers it.
class AbsentMetadata final : public MethodChannel {
 public:
  void invokeMethod(const QString& method, const QVariant&, ReplyFn reply) override {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [method, reply = std::move(reply)] { reply(ChannelFailure::missingMethod(method)); },
        Qt::QueuedConnection);
  }
};

QVariant evalIn(QQuickItem* root, const QString& expression) {
  QQmlExpression expr(qmlContext(root), root, expression);
  return expr.evaluate();
}

class UiScreenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    outDir_ = qEnvironmentVariable("KV_SCREENSHOT_DIR");
    if (outDir_.isEmpty()) GTEST_SKIP() << "KV_SCREENSHOT_DIR is not set: screenshots are taken under Xvfb only";
    ASSERT_TRUE(QDir().mkpath(outDir_));
    ASSERT_TRUE(appData_.isValid());
    // The app keeps its language choice in the per-user folder; a fresh one per run.
    qputenv("APPDATA", appData_.path().toUtf8());
  }

  void chooseLanguage(const QString& code) {
    const QString folder = appData_.path() + QStringLiteral("/Ferrowind/Kestrova/");
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile file(folder + QStringLiteral("interface-language.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(code.toUtf8());
  }

  void save(QQuickView& view, const QString& name) {
    settle(20);
    saveScreenshot(view.grabWindow(), outDir_, name);
  }

  QQuickItem* waitForPrivacyPage(QQuickView& view, bool shown) {
    QQuickItem* page = nullptr;
    const bool settled = settleUntil([&] {
      page = findItem(view, QStringLiteral("privacy-page"));
      return shown ? page != nullptr && page->mapToScene(QPointF()).x() == 0 : page == nullptr;
    });
    EXPECT_TRUE(settled) << (shown ? "the privacy page did not open" : "the privacy page did not close");
    return page;
  }

  QString outDir_;
  QTemporaryDir appData_;
};

// One app start, as the runner makes it, with English stored as the interface language; Chinese
// is then chosen the way the language menu chooses it, and the open page follows at once.
TEST_F(UiScreenshots, RootAndPrivacyPageInEnglishAndChinese) {
  chooseLanguage(QStringLiteral("en"));
  AbsentMetadata metadata;
  RunnerServices services;
  services.metadata = &metadata;
  QQuickView view;
  view.resize(1280, 720);
  view.setPosition(10, 10);
  view.setColor(QColor(0xf3, 0xf6, 0xf8));
  ASSERT_EQ(kestrova_app_start(&view, &services), 0);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  QQuickItem* root = view.rootObject();
  ASSERT_NE(root, nullptr);
  auto* app = root->property("app").value<AppRoot*>();
  ASSERT_NE(app, nullptr);
  auto languageIs = [&](const char* code) {
    return settleUntil([&] { return evalIn(root, "AppCopy.languageTag").toString().startsWith(code); });
  };
  ASSERT_TRUE(languageIs("en")) << "the stored language was not taken";
  save(view, QStringLiteral("root-en.png"));

  // The home page's footer button opens the privacy page on the app's navigator.
  QQuickItem* privacyButton = findItem(view, QStringLiteral("privacy-and-support-button"));
  ASSERT_NE(privacyButton, nullptr);
  EXPECT_EQ(privacyButton->property("text").toString(), "Privacy and support");
  testing::clickItem(privacyButton);
  ASSERT_NE(waitForPrivacyPage(view, true), nullptr);
  EXPECT_EQ(findItem(view, QStringLiteral("privacy-title"))->property("text").toString(), "Privacy and support");
  save(view, QStringLiteral("privacy-en.png"));

  app->language()->select(QStringLiteral("zh"));
  ASSERT_TRUE(languageIs("zh"));
  EXPECT_EQ(findItem(view, QStringLiteral("privacy-title"))->property("text").toString(), "隐私与支持");
  save(view, QStringLiteral("privacy-zh.png"));

  testing::clickItem(findItem(view, QStringLiteral("privacy-back-button")));
  waitForPrivacyPage(view, false);
  EXPECT_EQ(findItem(view, QStringLiteral("privacy-and-support-button"))->property("text").toString(), "隐私与支持");
  save(view, QStringLiteral("root-zh.png"));
}

}  // namespace
}  // namespace kv::ui
