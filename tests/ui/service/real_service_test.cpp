// The support and update screens with the real kestrova-host behind the host channel and the
// reference service behind the host, in the client namespace of scripts/testbed-netns under Xvfb:
// the tickets and the release they show are the service's. The pictures go to KV_SCREENSHOT_DIR
// with the others.

#include "channel/host_channel.h"
#include "ui/connection/connection_scene.h"
#include "image_checks.h"
#include "qml_scene.h"
#include "shell/app_root.h"
#include "shell/ui_clock.h"
#include "support/support.h"
#include "ui_test_support.h"
#include "updates/client_updates.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kv::ui {
namespace {

using testing::clickItem;
using testing::findItem;
using testing::saveScreenshot;
using testing::settle;
using testing::settleUntil;

constexpr char kScene[] = R"(
import QtQuick
import QtQuick.Controls
import Kestrova
Item {
    id: root
    property ClientUpdateController updates: null
    Rectangle { anchors.fill: parent; color: Design.pageBackground }
    NavigatorView {
        anchors.fill: parent
        initialPage: Component {
            Page {
                objectName: "first-page"
                background: Rectangle { color: Design.pageBackground }
                SupportButton { objectName: "open-support"; anchors.right: parent.right; anchors.margins: 16 }
                Loader {
                    active: root.updates !== null
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 80
                    width: Design.maxContentWidth
                    sourceComponent: ClientUpdateCard { controller: root.updates }
                }
            }
        }
    }
}
)";

// One request to the service's admin socket; the answer's body.
QByteArray admin(const QByteArray& method, const QByteArray& path, const QByteArray& body = {}) {
  const QByteArray where = qgetenv("KV_TESTBED_ADMIN");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", where.mid(5).constData());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  const QByteArray req = method + " " + path + " HTTP/1.1\r\nHost: admin\r\nConnection: close\r\nContent-Length: " +
                         QByteArray::number(body.size()) + "\r\n\r\n" + body;
  for (qsizetype off = 0; off < req.size();) {
    const ssize_t n = ::write(fd, req.constData() + off, static_cast<std::size_t>(req.size() - off));
    if (n <= 0) break;
    off += n;
  }
  QByteArray answer;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, n);
  ::close(fd);
  return answer.mid(answer.indexOf("\r\n\r\n") + 4);
}

// The runner's side: the facts an update check starts from.
class RunnerFacts final : public MethodChannel {
 public:
  void invokeMethod(const QString& method, const QVariant&, ReplyFn reply) override {
    ChannelReply answer = ChannelFailure::missingMethod(method);
    if (method == QStringLiteral("clientUpdateInfo")) {
      answer = QVariant(QVariantMap{{"platform", "windows"}, {"channel", "website"}, {"architecture", "x64"},
                                    {"version", "0.1.18"},   {"build", "33"},        {"os", "10.0"}});
    }
    QMetaObject::invokeMethod(&context_, [reply, answer] { reply(answer); }, Qt::QueuedConnection);
  }

 private:
  QObject context_;
};

// A call through the channel, waited for.
ChannelReply ask(MethodChannel& channel, const QString& method, const QVariant& arguments) {
  std::optional<ChannelReply> got;
  channel.invokeMethod(method, arguments, [&](ChannelReply r) { got = std::move(r); });
  EXPECT_TRUE(settleUntil([&] { return got.has_value(); }, 4000)) << method.toStdString();
  return got.value_or(ChannelReply(ChannelFailure::failed(QStringLiteral("no_answer"))));
}

TEST(RealService, SupportAndUpdateScreensShowTheServicesTicketsAndRelease) {
  if (!qEnvironmentVariableIsSet("KV_TESTBED_ADMIN")) GTEST_SKIP() << "runs inside scripts/testbed-netns only";
  const QString out = qEnvironmentVariable("KV_SCREENSHOT_DIR");
  if (out.isEmpty()) GTEST_SKIP() << "KV_SCREENSHOT_DIR is not set: screenshots are taken under Xvfb only";
  ASSERT_TRUE(QDir().mkpath(out));
  QTemporaryDir appData;
  qputenv("APPDATA", appData.path().toLocal8Bit());
  applyAppTheme();
  ManualUiClock clock;
  WindowsHostChannel channel(clock, QStringLiteral(KV_REAL_HOST));
  RunnerFacts runner;
  channel.setMetadataChannel(&runner);

  // The device files two tickets with the service, and support answers one.
  QStringList ids;
  for (const char* subject : {"Connection drops every few minutes", "Cannot choose a location"}) {
    const QVariantMap ticket{{"requestId", QString(32, QLatin1Char(ids.isEmpty() ? 'a' : 'b'))},
                             {"subject", subject},
                             {"text", "The VPN disconnects every few minutes on my home network."},
                             {"category", "connection"},
                             {"email", "user@example.net"}};
    auto created = ask(channel, QStringLiteral("supportRequest"),
                       QVariantMap{{"path", "/v1/support/tickets"}, {"body", ticket}});
    ASSERT_TRUE(created.ok()) << created.failure().code.toStdString();
    ids << created.value().toMap().value("id").toString();
  }
  admin("POST", "/v1/admin/support/" + ids[0].toUtf8(),
        R"({"text":"Thanks. Does it also happen on a phone hotspot?","status":"waiting_user"})");
  admin("PUT", "/v1/admin/release",
        R"({"release":{"id":")" + QByteArray(64, 'c') +
            R"(","platform":"windows","channel":"website","architecture":"x64","version":"0.1.19","build":"40","minimumOS":"10.0","url":"https://kestrova.example.net/downloads/","notes":{"en":"Faster reconnection after sleep."}}})");

  setSupportDefaultChannel(&channel);
  ClientUpdateController updates(channel);
  testing::QmlScene scene(kScene, QSize(1280, 720));
  ASSERT_TRUE(scene.ok());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&scene.window()));
  scene.setLanguage(QStringLiteral("en"));
  auto item = [&](const char* name) { return findItem(scene.window(), QString::fromUtf8(name)); };
  auto shown = [&](const char* page) { return item(page) && item(page)->mapToScene(QPointF()).x() == 0; };
  auto save = [&](const QString& name) {
    settle(20);
    saveScreenshot(scene.window().grabWindow(), out, name);
  };

  // The update offer, from the service's release.
  scene.root()->setProperty("updates", QVariant::fromValue(&updates));
  updates.check(true);
  ASSERT_TRUE(settleUntil(
      [&] {
        QObject* dialog = scene.root()->findChild<QObject*>("client-update-dialog");
        return dialog && dialog->property("opened").toBool();
      },
      4000));
  save(QStringLiteral("service-update-dialog-en.png"));
  clickItem(item("client-update-later"));
  ASSERT_TRUE(settleUntil([&] { return scene.root()->findChild<QObject*>("client-update-dialog") == nullptr; }, 4000));

  // The ticket list and the answered thread.
  ASSERT_TRUE(settleUntil([&] { return item("support-badge") != nullptr; }, 4000)) << "support's answer counts as unread";
  clickItem(item("open-support"));
  ASSERT_TRUE(settleUntil([&] { return shown("support-page") && item("support-ticket-1") != nullptr; }, 4000));
  QTest::mouseMove(&scene.window(), QPoint(1200, 700));
  settle(60);
  save(QStringLiteral("service-support-list-en.png"));
  clickItem(item("support-ticket-0"));
  ASSERT_TRUE(settleUntil([&] { return shown("support-thread-page") && item("support-message-1") != nullptr; }, 4000));
  save(QStringLiteral("service-support-thread-en.png"));
  setSupportDefaultChannel(nullptr);
  qunsetenv("APPDATA");
}

// The connection screen with the real host, connecting to the service's gateway: from the moment
// the connect is answered the screen shows "VPN connected" (the host's next state push may be a
// second away, and the UI's clock stands still, so no periodic refresh reads the status), and
// after the disconnect's answer "Disconnected".
TEST(RealService, TheConnectionScreenShowsTheHostsStatusOnceConnectAndDisconnectAreAnswered) {
  if (!qEnvironmentVariableIsSet("KV_TESTBED_ADMIN")) GTEST_SKIP() << "runs inside scripts/testbed-netns only";
  testing::ConnectionScene scene(QStringLiteral("en"), QSize(1280, 720), QStringLiteral(KV_REAL_HOST));
  ASSERT_TRUE(scene.homeWithNode()) << "set-up and the first node choice against the service";
  ConnectionPageState* page = scene.connection();
  struct Shown {
    QString status, phase;
    bool enabled;
  };
  std::vector<Shown> shown;
  const QMetaObject::Connection watch = QObject::connect(page, &ConnectionPageState::changed, page, [&] {
    if (shown.empty() && page->connectPhase().isEmpty()) return;
    shown.push_back({page->status(), page->connectPhase(), page->mainEnabled()});
  });
  scene.click(QStringLiteral("main-connection-button"));
  ASSERT_TRUE(scene.waitFor([&] { return !shown.empty() && !page->busy(); }));
  QObject::disconnect(watch);
  EXPECT_EQ(scene.text(QStringLiteral("connection-headline")).toStdString(), "VPN connected") << page->failure().toStdString();
  for (const Shown& s : shown) {
    EXPECT_TRUE(!s.phase.isEmpty() || s.status == "connected")
        << "after the connect: " << s.status.toStdString() << (s.enabled ? ", its button enabled" : "");
  }
  scene.click(QStringLiteral("main-connection-button"));
  ASSERT_TRUE(scene.waitFor([&] { return !page->busy() && !page->disconnecting(); }))
      << "still " << scene.text(QStringLiteral("connection-headline")).toStdString();
  EXPECT_EQ(scene.text(QStringLiteral("connection-headline")).toStdString(), "Disconnected");
}

}  // namespace
}  // namespace kv::ui
