// The privacy and support page: what it says in order, in the interface language, and what its
// three buttons ask of the host channel, with their failures in the failure dialog.

#include "channel/host_channel.h"
#include "privacy/legal.h"
#include "qml_scene.h"
#include "ui_test_support.h"

#include <QQuickItem>

#include <gtest/gtest.h>

#include <vector>

namespace kv::ui {
namespace {

using testing::clickItem;
using testing::findItem;
using testing::QmlScene;
using testing::ScriptedChannel;
using testing::settle;
using testing::settleUntil;

// The privacy page over a first page, as the connection screen opens it.
constexpr char kScene[] = R"(
import QtQuick
import QtQuick.Controls
import Kestrova
Item {
    property alias view: view
    NavigatorView {
        id: view
        anchors.fill: parent
        initialPage: Component { Page { objectName: "first-page" } }
    }
    function openPrivacy() { return view.push(Qt.resolvedUrl("qrc:/qt/qml/Kestrova/PrivacyPage.qml"), {}) }
}
)";

class PrivacyPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scene_.ok());
    scene_.eval("openPrivacy()");
    // Pushed pages slide in: wait until it stands still.
    ASSERT_TRUE(settleUntil([&] {
      QQuickItem* page = findItem(scene_.window(), "privacy-page");
      return page != nullptr && page->mapToScene(QPointF()).x() == 0;
    }));
    settle();
    legal_ = scene_.root()->findChild<LegalActions*>("legal-actions");
    ASSERT_NE(legal_, nullptr);
    legal_->setChannel(channel_);
  }

  QQuickItem* item(const char* name) { return findItem(scene_.window(), name); }
  QString text(const char* name) {
    QQuickItem* found = item(name);
    return found ? found->property("text").toString() : QStringLiteral("<missing>");
  }
  // The failure dialog's message once it is open, or none when no dialog opens.
  std::optional<QString> dialogMessage() {
    if (!settleUntil([&] { return item("failure-dialog-message") != nullptr; }, 60)) return std::nullopt;
    return text("failure-dialog-message");
  }
  void closeDialog() {
    clickItem(item("failure-dialog-ok"));
    ASSERT_TRUE(settleUntil([&] { return item("failure-dialog-message") == nullptr; }));
  }

  QmlScene scene_{kScene, QSize(900, 1400)};
  ScriptedChannel channel_;
  LegalActions* legal_ = nullptr;
};

TEST_F(PrivacyPageTest, ShowsItsItemsInOrderInTheInterfaceLanguage) {
  const std::vector<const char*> order = {
      "privacy-headline",      "privacy-update-checks",       "privacy-product-name",
      "privacy-tagline",       "privacy-provider",            "privacy-device-registration",
      "privacy-gateways",      "privacy-support-data",        "connection-notification-settings-button",
      "privacy-policy-button",
  };
  qreal last = -1;
  for (const char* name : order) {
    QQuickItem* found = item(name);
    ASSERT_NE(found, nullptr) << name;
    const qreal y = found->mapToScene(QPointF()).y();
    EXPECT_GT(y, last) << name;
    last = y;
  }
  EXPECT_EQ(text("privacy-title"), "Privacy and support");
  EXPECT_EQ(text("privacy-headline"), "Before you use Kestrova");
  EXPECT_EQ(text("privacy-product-name"), "Kestrova");
  EXPECT_EQ(text("privacy-provider"), "Ferrowind \u00b7 support@kestrova.example.net");
  EXPECT_TRUE(text("privacy-update-checks").contains("No device identifiers"));
  EXPECT_TRUE(text("privacy-gateways").startsWith("VPN gateways process network traffic"));
  EXPECT_EQ(text("connection-notification-settings-button"), "Connection notification settings");
  EXPECT_EQ(text("privacy-policy-button"), "Privacy policy");
  EXPECT_EQ(text("legal-contact-support-button"), "Contact support");
  // The two links side by side on a wide page.
  EXPECT_EQ(item("privacy-policy-button")->mapToScene(QPointF()).y(),
            item("legal-contact-support-button")->mapToScene(QPointF()).y());

  scene_.setLanguage("zh-CN");
  EXPECT_EQ(text("privacy-title"), "隐私与支持");
  EXPECT_EQ(text("privacy-headline"), "使用前了解数据处理");
  EXPECT_EQ(text("privacy-tagline"), "隐私保护，轻松连接");
  EXPECT_TRUE(text("privacy-gateways").startsWith("VPN 网关处理连接所需的网络流量"));
  EXPECT_EQ(text("connection-notification-settings-button"), "连接通知设置");
  EXPECT_EQ(text("privacy-policy-button"), "隐私政策");
  EXPECT_EQ(text("legal-contact-support-button"), "联系客服");
  EXPECT_EQ(text("privacy-provider"), "Ferrowind \u00b7 support@kestrova.example.net");
  for (const char* name : {"privacy-update-checks", "privacy-device-registration", "privacy-support-data"}) {
    EXPECT_FALSE(text(name).isEmpty()) << name;
    EXPECT_FALSE(text(name).contains("the")) << name << " is still English";
  }

  scene_.setLanguage("th");
  EXPECT_EQ(text("connection-notification-settings-button"), "การตั้งค่าการแจ้งเตือนการเชื่อมต่อ");
}

TEST_F(PrivacyPageTest, LinksWrapCentredOnANarrowPage) {
  scene_.window().resize(260, 900);
  scene_.root()->setSize(QSizeF(260, 900));
  settle();
  QQuickItem* policy = item("privacy-policy-button");
  QQuickItem* support = item("legal-contact-support-button");
  ASSERT_TRUE(policy && support);
  EXPECT_GT(support->mapToScene(QPointF()).y(), policy->mapToScene(QPointF()).y());
  const qreal policyCentre = policy->mapToScene(QPointF(policy->width() / 2, 0)).x();
  const qreal supportCentre = support->mapToScene(QPointF(support->width() / 2, 0)).x();
  EXPECT_NEAR(policyCentre, supportCentre, 1.0);
  EXPECT_NEAR(policyCentre, 130, 2.0);
}

TEST_F(PrivacyPageTest, ButtonsSendTheirMethods) {
  clickItem(item("privacy-policy-button"));
  clickItem(item("legal-contact-support-button"));
  clickItem(item("connection-notification-settings-button"));
  ASSERT_EQ(channel_.sent.size(), 3u);
  EXPECT_EQ(channel_.sent[0].method, "openLegalLink");
  EXPECT_EQ(channel_.sent[0].arguments, QVariant(kPrivacyPolicyUrl));
  EXPECT_EQ(channel_.sent[1].method, "openLegalLink");
  EXPECT_EQ(channel_.sent[1].arguments, QVariant(kSupportMailLink));
  EXPECT_EQ(channel_.sent[2].method, "openConnectionNotificationSettings");
  EXPECT_FALSE(channel_.sent[2].arguments.isValid());
  EXPECT_FALSE(isAcceptedLegalLink(QStringLiteral("https://kestrova.example.net/other")))
      << "only the page's two links are opened as legal links";

  // Handed over: nothing more to show.
  channel_.answer("openLegalLink", ChannelReply());
  EXPECT_FALSE(dialogMessage());
}

TEST_F(PrivacyPageTest, FailuresNameWhatCouldNotBeOpenedInTheInterfaceLanguage) {
  struct Case {
    const char* language;
    const char* button;
    QString message;
  };
  const Case cases[] = {
      {"en", "privacy-policy-button", "Could not open: " + kPrivacyPolicyUrl},
      {"fr", "privacy-policy-button", "Impossible d’ouvrir : " + kPrivacyPolicyUrl},
      {"zh-CN", "legal-contact-support-button", "无法打开链接：" + kSupportMailLink},
      {"en", "connection-notification-settings-button", "Could not open notification settings."},
      {"zh-CN", "connection-notification-settings-button", "无法打开通知设置。"},
  };
  for (const Case& c : cases) {
    scene_.setLanguage(c.language);
    clickItem(item(c.button));
    ASSERT_EQ(channel_.pending.size(), 1u) << c.button;
    const QString method = channel_.pending.front().method;
    channel_.answer(method, ScriptedChannel::failure("invalid_link", "Invalid link"));
    EXPECT_EQ(dialogMessage(), std::optional<QString>(c.message)) << c.language << " " << c.button;
    closeDialog();
  }
}

TEST_F(PrivacyPageTest, FailureAfterLeavingThePageShowsNothing) {
  clickItem(item("privacy-policy-button"));
  clickItem(item("privacy-back-button"));
  ASSERT_TRUE(settleUntil([&] { return item("privacy-page") == nullptr; }));
  ASSERT_TRUE(settleUntil([&] { return scene_.root()->findChild<LegalActions*>("legal-actions") == nullptr; }));
  channel_.answer("openLegalLink", ScriptedChannel::failure("host", "Cannot open link"));
  EXPECT_FALSE(dialogMessage());
}

// The page's links are the ones the app's own channel accepts, and its refusal to hand one over
// reaches the user.
TEST_F(PrivacyPageTest, AppChannelOpensThePagesLinks) {
  std::vector<QString> opened;
  bool launches = true;
  struct RestoreLauncher {
    ~RestoreLauncher() { hostChannel()->setLinkLauncher(systemLinkLauncher()); }
  } restore;
  hostChannel()->setLinkLauncher([&](const QString& link) {
    opened.push_back(link);
    return launches;
  });
  legal_->setChannel(*hostChannel());
  clickItem(item("privacy-policy-button"));
  clickItem(item("legal-contact-support-button"));
  ASSERT_TRUE(settleUntil([&] { return opened.size() == 2; }));
  EXPECT_EQ(opened, (std::vector<QString>{kPrivacyPolicyUrl, kSupportMailLink}));
  EXPECT_FALSE(dialogMessage());

  launches = false;
  clickItem(item("privacy-policy-button"));
  EXPECT_EQ(dialogMessage(), std::optional<QString>("Could not open: " + kPrivacyPolicyUrl));
}

}  // namespace
}  // namespace kv::ui
