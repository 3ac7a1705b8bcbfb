// Pictures of the support area: the ticket list with a few tickets, one ticket's thread and its
// picture, and the new-ticket form after a submission with empty fields, each in every interface
// language at the window's default and smallest sizes, with the layout check on each. Taken under
// Xvfb (the offscreen platform drops Material fills) into KV_SCREENSHOT_DIR.

#include "shell/app_root.h"
#include "layout_check.h"
#include "qml_scene.h"
#include "support/support.h"
#include "ui_test_support.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

using testing::clickItem;
using testing::findItem;
using testing::QmlScene;
using testing::ScriptedChannel;
using testing::settleUntil;

constexpr char kScene[] = R"(
import QtQuick
import QtQuick.Controls
import Kestrova
Item {
    Rectangle { anchors.fill: parent; color: Design.pageBackground }
    NavigatorView {
        anchors.fill: parent
        initialPage: Component { Page { objectName: "first-page"; SupportButton { objectName: "open-support" } } }
    }
}
)";

class SupportScreenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    outDir_ = qEnvironmentVariable("KV_SCREENSHOT_DIR");
    if (outDir_.isEmpty()) GTEST_SKIP() << "KV_SCREENSHOT_DIR is not set: screenshots are taken under Xvfb only";
    ASSERT_TRUE(QDir().mkpath(outDir_));
    applyAppTheme();
    setSupportDefaultChannel(&channel_);
  }
  void TearDown() override { setSupportDefaultChannel(nullptr); }

  QString outDir_;
  ScriptedChannel channel_;
};

// A screenshot as a user would attach one, as the server hands it back.
QString pictureBase64() {
  QImage image(640, 400, QImage::Format_RGB32);
  image.fill(QColor(0xe8, 0xee, 0xf2));
  QPainter painter(&image);
  painter.fillRect(QRect(0, 0, 640, 48), QColor(0x08, 0x7f, 0x76));
  painter.fillRect(QRect(40, 90, 360, 24), QColor(0xb0, 0xbc, 0xc4));
  painter.fillRect(QRect(40, 140, 560, 200), Qt::white);
  painter.end();
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return QString::fromLatin1(png.toBase64());
}

TEST_F(SupportScreenshots, ListThreadPictureAndForm) {
  QmlScene scene(kScene, testing::kDefaultWindowSize);
  ASSERT_TRUE(scene.ok());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&scene.window()));
  auto item = [&](const char* name) { return findItem(scene.window(), QString::fromUtf8(name)); };
  auto shown = [&](const char* page) { return item(page) && item(page)->mapToScene(QPointF()).x() == 0; };
  const QString id = QString(64, QLatin1Char('b'));
  const qint64 when = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9)).toMSecsSinceEpoch();

  ASSERT_TRUE(settleUntil([&] { return channel_.pendingCount("supportRequest") == 1; }));
  channel_.answer("supportRequest", ChannelReply(QVariantMap{{"unread", 2}}));
  ASSERT_TRUE(settleUntil([&] { return item("support-badge") != nullptr; }));
  clickItem(item("open-support"));
  ASSERT_TRUE(settleUntil([&] { return shown("support-page") && channel_.pendingCount("supportRequest") == 1; }));
  channel_.answer("deviceID", ChannelReply(QStringLiteral("7f3a9c21e4b05d68")));
  const QVariantList tickets{
      QVariantMap{{"_id", id}, {"subject", "Connection drops every few minutes"}, {"status", "waiting_user"},
                  {"updatedAt", when}, {"lastStaffSeq", 4}, {"userRead", 3}},
      QVariantMap{{"_id", QString(64, QLatin1Char('c'))}, {"subject", "Cannot choose a location"},
                  {"status", "resolved"}, {"updatedAt", when - 86'400'000}, {"lastStaffSeq", 2}, {"userRead", 2}},
      QVariantMap{{"_id", QString(64, QLatin1Char('d'))}, {"subject", "Slow at night"}, {"status", "pending"},
                  {"updatedAt", when - 3 * 86'400'000}}};
  channel_.answer("supportRequest", ChannelReply(QVariantMap{{"items", tickets}, {"hasMore", true}}));
  ASSERT_TRUE(settleUntil([&] { return item("support-ticket-2") != nullptr; }));
  clickItem(item("support-faq-toggle"));
  testing::checkInEveryLanguage(scene, QStringLiteral("support-list"));

  clickItem(item("support-ticket-0"));
  ASSERT_TRUE(settleUntil([&] { return shown("support-thread-page") && channel_.pendingCount("supportRequest") == 1; }));
  const QVariantList messages{
      QVariantMap{{"seq", 1}, {"author", "user"}, {"createdAt", when - 7'200'000},
                  {"text", "The VPN disconnects every few minutes on my home network."},
                  {"device", "7f3a9c21e4b05d68"}, {"diagnostics", QVariantMap{{"platform", "windows"}}},
                  {"hasImage", true}},
      QVariantMap{{"seq", 2}, {"author", "staff"}, {"createdAt", when - 3'600'000},
                  {"text", "Thanks. Does it also happen on another network, for example a phone hotspot?"}},
      QVariantMap{{"seq", 3}, {"author", "staff"}, {"createdAt", when},
                  {"text", "Please try another location and tell us whether it helps."}}};
  channel_.answer("supportRequest",
                  ChannelReply(QVariantMap{
                      {"ticket", QVariantMap{{"subject", "Connection drops every few minutes"},
                                             {"status", "waiting_user"}, {"seq", 3}}},
                      {"items", messages}}));
  channel_.answer("supportRequest", ChannelReply(QVariant()));
  ASSERT_TRUE(settleUntil([&] { return item("support-message-2") != nullptr; }));
  testing::checkInEveryLanguage(scene, QStringLiteral("support-thread"));

  clickItem(item("support-view-screenshot-0"));
  ASSERT_TRUE(settleUntil([&] { return channel_.pendingCount("supportRequest") == 1; }));
  channel_.answer("supportRequest", ChannelReply(QVariantMap{{"image", pictureBase64()}}));
  ASSERT_TRUE(settleUntil([&] { return item("support-picture") && item("support-picture")->property("status").toInt() == 1; }));
  testing::checkInEveryLanguage(scene, QStringLiteral("support-picture"));
  clickItem(item("support-picture-close"));
  ASSERT_TRUE(settleUntil([&] { return item("support-picture-close") == nullptr; }));

  clickItem(item("support-thread-back-button"));
  ASSERT_TRUE(settleUntil([&] { return shown("support-page") && channel_.pendingCount("supportRequest") == 1; }));
  channel_.answer("supportRequest", ChannelReply(QVariantMap{{"items", tickets}}));
  clickItem(item("support-new-ticket-button"));
  ASSERT_TRUE(settleUntil([&] { return shown("support-compose-page"); }));
  clickItem(item("support-submit"));
  ASSERT_TRUE(settleUntil([&] { return item("support-subject-error") != nullptr; }));
  testing::checkInEveryLanguage(scene, QStringLiteral("support-compose"));
}

}  // namespace
}  // namespace kv::ui
