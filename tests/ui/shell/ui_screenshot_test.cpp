// Pictures of the app root, its language menu, the privacy page and a failure dialog over it, as
// the runner shows them (through the library's entry), each in every interface language at the
// window's default and smallest sizes, with the layout check on each. They are taken under Xvfb
// (the offscreen platform drops Material fills) into KV_SCREENSHOT_DIR.

#include "shell/app_root.h"
#include "shell/design.h"
#include "channel/method_channel.h"
#include "channel/runner_services.h"
#include "layout_check.h"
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

// One app start, as the runner makes it, with English stored as the interface language; the other
// languages are chosen the way the language menu chooses them, and the open page follows at once.
TEST_F(UiScreenshots, RootMenuPrivacyPageAndAFailureInEveryLanguage) {
  chooseLanguage(QStringLiteral("en"));
  AbsentMetadata metadata;
  RunnerServices services;
  services.metadata = &metadata;
  QQuickView view;
  view.resize(testing::kDefaultWindowSize);
  view.setPosition(10, 10);
  view.setColor(QColor(0xf3, 0xf6, 0xf8));
  ASSERT_EQ(kestrova_app_start(&view, &services), 0);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  EXPECT_EQ(view.minimumSize(), kSmallestWindowSize) << "the window cannot be made smaller than every screen fits";
  QQuickItem* root = view.rootObject();
  ASSERT_NE(root, nullptr);
  auto* app = root->property("app").value<AppRoot*>();
  ASSERT_NE(app, nullptr);
  auto languageIs = [&](const QString& tag) {
    return settleUntil([&] { return evalIn(root, "AppCopy.languageTag").toString().startsWith(tag.left(2)); });
  };
  ASSERT_TRUE(languageIs(QStringLiteral("en"))) << "the stored language was not taken";
  auto show = [&](const QString& tag, QSize size) {
    app->language()->select(tag.left(2));
    EXPECT_TRUE(languageIs(tag)) << tag.toStdString();
    view.resize(size);
  };
  auto item = [&](const char* name) { return findItem(view, QString::fromUtf8(name)); };

  testing::checkInEveryLanguage(view, QStringLiteral("root"), show);

  testing::clickItem(item("language-selector"));
  ASSERT_TRUE(settleUntil([&] { return item("language-option-system") != nullptr; }));
  testing::checkInEveryLanguage(view, QStringLiteral("language-menu"), show);
  QTest::keyClick(&view, Qt::Key_Escape);
  ASSERT_TRUE(settleUntil([&] { return item("language-option-system") == nullptr; }));

  // The home page's footer button opens the privacy page on the app's navigator.
  QQuickItem* privacyButton = item("privacy-and-support-button");
  ASSERT_NE(privacyButton, nullptr);
  EXPECT_EQ(privacyButton->property("text").toString(), "Privacy and support");
  testing::clickItem(privacyButton);
  ASSERT_NE(waitForPrivacyPage(view, true), nullptr);
  EXPECT_EQ(item("privacy-title")->property("text").toString(), "Privacy and support");
  testing::checkInEveryLanguage(view, QStringLiteral("privacy"), show);

  // Without the runner's services the notification settings cannot open: the failure dialog says
  // so, in the language of the moment, so it is asked for anew in each.
  auto closeDialog = [&] {
    if (QQuickItem* ok = item("failure-dialog-ok")) testing::clickItem(ok);
    settleUntil([&] { return root->findChild<QObject*>("failure-dialog") == nullptr; });
  };
  testing::checkInEveryLanguage(view, QStringLiteral("failure-dialog"), [&](const QString& tag, QSize size) {
    closeDialog();
    show(tag, size);
    ASSERT_TRUE(settleUntil([&] { return view.size() == size; }));
    // The button sits at the end of the page: scroll to it once the page is laid out at this size.
    testing::settle(10);
    QQuickItem* scroller = item("page-body-scroller");
    scroller->setProperty("contentY", std::max(0.0, scroller->property("contentHeight").toReal() - scroller->height()));
    testing::settle();
    QQuickItem* button = item("connection-notification-settings-button");
    ASSERT_NE(button, nullptr);
    const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
    EXPECT_TRUE(QRectF(QPointF(), QSizeF(view.size())).contains(centre)) << tag.toStdString() << " " << centre.y();
    testing::clickItem(button);
    EXPECT_TRUE(settleUntil([&] {
      QObject* dialog = root->findChild<QObject*>("failure-dialog");
      return dialog != nullptr && dialog->property("opened").toBool();
    })) << tag.toStdString() << " " << size.width();
  });
  closeDialog();

  app->language()->select(QStringLiteral("zh"));
  ASSERT_TRUE(languageIs(QStringLiteral("zh")));
  EXPECT_EQ(item("privacy-title")->property("text").toString(), "隐私与支持");
  testing::clickItem(item("privacy-back-button"));
  waitForPrivacyPage(view, false);
  EXPECT_EQ(item("privacy-and-support-button")->property("text").toString(), "隐私与支持");
}

}  // namespace
}  // namespace kv::ui
