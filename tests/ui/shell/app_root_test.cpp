#include "connection/connection_page.h"
#include "texts/app_language.h"
#include "shell/app_root.h"
#include "texts/client_text.h"
#include "shell/failure_dialog.h"
#include "shell/navigator.h"
#include "ui_test_support.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickView>

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

using testing::findItem;
using testing::ScriptedChannel;
using testing::settleUntil;

class AppRootTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { applyAppTheme(); }

  void SetUp() override {
    setAppLanguageChoice(QStringLiteral("system"));
    overridePlatformLocaleTags(QStringList{QStringLiteral("de-DE")});
    // The home page asks the same channel; its requests stay unanswered here.
    ConnectionPageState::setDefaultChannel(&channel_);
    root_ = std::make_unique<AppRoot>(channel_);
    ASSERT_TRUE(root_->show(view_)) << "Main.qml did not load";
    view_.resize(800, 600);
    view_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view_));
  }
  void TearDown() override {
    view_.setSource({});
    root_.reset();
    testing::settle();
    ConnectionPageState::setDefaultChannel(nullptr);
    setAppLanguageChoice(QStringLiteral("system"));
    overridePlatformLocaleTags(std::nullopt);
  }

  QQuickItem* item(const QString& name) { return findItem(view_, name); }
  QObject* object(const QString& name) { return view_.rootObject()->findChild<QObject*>(name); }
  QVariant eval(QObject* scope, const QString& expression) {
    QQmlExpression e(qmlContext(scope), scope, expression);
    return e.evaluate();
  }
  QString tooltip() { return eval(item("language-selector"), "tip").toString(); }
  QString languageTag() { return eval(view_.rootObject(), "AppCopy.languageTag").toString(); }

  void loadChoice(const QString& stored) {
    ASSERT_TRUE(channel_.answer("getLanguagePreference", ChannelReply(QVariant(stored))));
    testing::settle();
  }
  // Opens the language menu and presses the item of `code`.
  void choose(const QString& code) {
    testing::clickItem(item("language-selector"));
    QQuickItem* option = nullptr;
    ASSERT_TRUE(settleUntil([&] { return (option = item("language-option-" + code)) != nullptr && option->height() > 0; }));
    testing::clickItem(option);
    testing::settle();
  }
  QObject* openFailureDialog() {
    QObject* dialog = nullptr;
    settleUntil([&] { return (dialog = object("failure-dialog")) != nullptr && dialog->property("opened").toBool(); });
    return dialog;
  }
  QString failureMessage() {
    QObject* message = object("failure-dialog-message");
    return message ? message->property("text").toString() : QString();
  }
  void pressOk() {
    QPointer<QObject> dialog = object("failure-dialog");
    QQuickItem* ok = item("failure-dialog-ok");
    ASSERT_NE(ok, nullptr);
    testing::clickItem(ok);
    ASSERT_TRUE(settleUntil([&] { return dialog.isNull(); })) << "the dialog stays open";
  }

  ScriptedChannel channel_;
  QQuickView view_;
  std::unique_ptr<AppRoot> root_;
};

TEST_F(AppRootTest, StartsWithThePlatformsLanguageAndTakesTheStoredChoice) {
  EXPECT_EQ(view_.title(), "Kestrova");
  ASSERT_NE(item("connection-page"), nullptr);
  EXPECT_EQ(channel_.sentCount("getLanguagePreference"), 1);
  EXPECT_EQ(root_->language()->language(), "system");
  EXPECT_EQ(languageTag(), "en") << "a German platform is shown in English";
  EXPECT_EQ(tooltip(), "Language");

  loadChoice("zh");
  EXPECT_EQ(languageTag(), "zh-CN");
  EXPECT_EQ(tooltip(), "语言");
  EXPECT_TRUE(appUsesChinese());
  EXPECT_EQ(view_.engine()->uiLanguage(), "zh-CN");
}

TEST_F(AppRootTest, TheMenuListsTheSevenLanguagesAndSwitchesTheTexts) {
  loadChoice("en");
  testing::clickItem(item("language-selector"));
  ASSERT_TRUE(settleUntil([&] { return item("language-option-fr") != nullptr; }));
  struct Row {
    const char* code;
    const char* label;
  };
  const Row rows[] = {{"system", "Follow system"}, {"en", "English"}, {"zh", "中文"},   {"th", "ไทย"},
                      {"ms", "Bahasa Melayu"},     {"ru", "Русский"}, {"fr", "Français"}};
  qreal lastY = -1;
  for (const Row& r : rows) {
    QQuickItem* option = item(QStringLiteral("language-option-") + r.code);
    ASSERT_NE(option, nullptr) << r.code;
    EXPECT_EQ(option->property("text").toString(), QString::fromUtf8(r.label)) << r.code;
    EXPECT_EQ(option->property("checked").toBool(), QLatin1String(r.code) == QLatin1String("en")) << r.code;
    EXPECT_EQ(option->height(), 48) << r.code;
    const qreal y = option->mapToScene({0, 0}).y();
    EXPECT_GT(y, lastY) << r.code << " is out of order";
    lastY = y;
  }
  testing::clickItem(item("language-option-fr"));
  testing::settle();

  ASSERT_EQ(channel_.pendingCount("setLanguagePreference"), 1);
  EXPECT_EQ(channel_.pending.back().arguments.toMap(), (QVariantMap{{"language", "fr"}}));
  EXPECT_FALSE(item("language-selector")->isEnabled()) << "disabled while saving";
  EXPECT_EQ(tooltip(), "Language") << "the new language waits for the store";

  channel_.answer("setLanguagePreference", ChannelReply());
  testing::settle();
  EXPECT_TRUE(item("language-selector")->isEnabled());
  EXPECT_EQ(languageTag(), "fr");
  EXPECT_EQ(tooltip(), clientText("Language", "fr"));
  EXPECT_EQ(appEffectiveLanguageCode(), "fr");

  testing::clickItem(item("language-selector"));
  ASSERT_TRUE(settleUntil([&] { return item("language-option-system") != nullptr; }));
  EXPECT_EQ(item("language-option-system")->property("text").toString(), clientText("Follow system", "fr"));
  EXPECT_TRUE(item("language-option-fr")->property("checked").toBool());
  // The chosen language again: nothing is written.
  testing::clickItem(item("language-option-fr"));
  testing::settle();
  EXPECT_EQ(channel_.sentCount("setLanguagePreference"), 1);
}

TEST_F(AppRootTest, AFailedSaveShowsTheFailureDialogThatOnlyItsButtonCloses) {
  loadChoice("zh");
  choose("en");
  channel_.answer("setLanguagePreference", ScriptedChannel::failure("language_save_failed", "Application data is unavailable"));
  QObject* dialog = openFailureDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(failureMessage(), "无法保存语言设置，请重试。");
  EXPECT_EQ(object("failure-dialog-title")->property("text").toString(), "操作未完成");
  EXPECT_EQ(object("failure-dialog-ok")->property("text").toString(), "知道了");
  EXPECT_EQ(root_->language()->language(), "zh");
  EXPECT_TRUE(dialog->property("modal").toBool());

  QTest::keyClick(&view_, Qt::Key_Escape);
  QTest::mouseClick(&view_, Qt::LeftButton, Qt::NoModifier, QPoint(5, 590));
  testing::settle(20);
  ASSERT_EQ(object("failure-dialog"), dialog) << "neither Escape nor a press outside closes it";
  EXPECT_TRUE(dialog->property("visible").toBool());
  pressOk();
}

TEST_F(AppRootTest, FailureDialogsOfTheAppNavigatorComeOneAfterAnother) {
  loadChoice("en");
  QQuickItem* home = item("connection-page");
  Navigator* navigator = Navigator::of(home);
  ASSERT_NE(navigator, nullptr);
  ASSERT_TRUE(Navigator::routeOf(home) != nullptr && Navigator::routeOf(home)->isCurrent());

  bool firstClosed = false;
  showFailureDialog(home, "first failure", [&](std::optional<QString> e) { firstClosed = !e; });
  showFailureDialog(home, "second failure");
  ASSERT_NE(openFailureDialog(), nullptr);
  EXPECT_EQ(failureMessage(), "first failure");
  EXPECT_EQ(object("failure-dialog-title")->property("text").toString(), "Unable to complete the request");
  EXPECT_EQ(object("failure-dialog-ok")->property("text").toString(), "OK");
  EXPECT_FALSE(Navigator::routeOf(home)->isCurrent()) << "the dialog is a route over the page";
  pressOk();
  EXPECT_TRUE(firstClosed);
  ASSERT_NE(openFailureDialog(), nullptr);
  EXPECT_EQ(failureMessage(), "second failure");
  pressOk();

  // A page pushed over the first one: the covered page shows nothing, and after the pop it can.
  QQmlComponent page(view_.engine());
  page.setData("import QtQuick.Controls.Material\nPage { objectName: \"covering-page\" }", QUrl());
  ASSERT_TRUE(navigator->push(QVariant::fromValue(&page)).isValid());
  ASSERT_TRUE(settleUntil([&] { return item("covering-page") != nullptr; }));
  bool coveredDone = false;
  showFailureDialog(home, "covered failure", [&](std::optional<QString>) { coveredDone = true; });
  ASSERT_TRUE(settleUntil([&] { return coveredDone; }));
  EXPECT_EQ(object("failure-dialog"), nullptr);
  ASSERT_TRUE(navigator->pop());
  EXPECT_TRUE(Navigator::routeOf(home)->isCurrent());
}

TEST_F(AppRootTest, ANoticeOnThePageOpensTheDialogAfterAFrame) {
  loadChoice("en");
  QQuickItem* home = item("connection-page");
  QQmlComponent component(view_.engine());
  component.setData("import Kestrova\nFailureNotice { message: \"from the notice\" }", QUrl());
  QObject* created = component.beginCreate(qmlContext(home));
  ASSERT_NE(created, nullptr) << component.errorString().toStdString();
  auto* notice = qobject_cast<QQuickItem*>(created);
  notice->setParentItem(home);
  notice->setParent(home);
  component.completeCreate();
  EXPECT_EQ(notice->width(), 0) << "takes no room";

  ASSERT_NE(openFailureDialog(), nullptr);
  EXPECT_EQ(failureMessage(), "from the notice");
  pressOk();
  testing::settle(20);
  EXPECT_EQ(object("failure-dialog"), nullptr) << "the occurrence was handled";
}

}  // namespace
}  // namespace kv::ui
