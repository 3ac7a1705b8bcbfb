#pragma once
// The app root with its connection screen against kv_fake_host, as the connection screen's tests
// and screenshots drive it: a host that follows a script (a small catalog of four locations, probes
// that answer per node, a connect and a disconnect that wait for the test), the UI's timers on a
// manual clock, and the interface language stored before the app starts.

#include "connection/connection_page.h"
#include "nodes/node_probe_queue.h"
#include "nodes/nodes.h"
#include "shell/app_lifecycle.h"
#include "shell/app_root.h"
#include "channel/host_channel.h"
#include "support/support.h"
#include "texts/app_language.h"

#include "ui/fake_host/fake_host_session.h"
#include "ui_test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlExpression>
#include <QQuickView>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace kv::ui::testing {

inline const QString kDeviceId = QStringLiteral("3f9c2a71d04b8e65c1f0a9d27e3b46c85d1e0f7a92c4b3d6e8f1a0b2c3d4e5f6");

inline QJsonObject stateEvent(const QString& status, const QJsonValue& traffic = QJsonValue::Null,
                              const QString& errorCode = {}) {
  return {{"event", "state"}, {"connectionGeneration", 1}, {"status", status}, {"traffic", traffic},
          {"errorCode", errorCode}};
}
inline QJsonObject trafficSample(double time, qint64 uploaded, qint64 downloaded) {
  return {{"session", "1"}, {"time", time}, {"uploaded", uploaded}, {"downloaded", downloaded}};
}

// The script: a fresh device without a node (the screen finds one), four locations of which one is
// disabled, a probe result per node, selection summaries, and connect and disconnect that report
// their first state and then wait for a release ("connect", "disconnect").
inline QByteArray connectionScript() {
  // Names as a catalog gives them: the plain name, and the localised ones by language tag.
  auto row = [](const char* id, const char* name, const QJsonObject& names, const char* region,
                const char* zhRegion, bool enabled) {
    return QJsonObject{{"id", id},           {"name", name}, {"region", region}, {"nameI18n", names},
                       {"regionI18n", QJsonObject{{"zh-cn", zhRegion}}}, {"enabled", enabled}};
  };
  const QJsonArray nodes{
      row("tokyo-1", "Tokyo", {{"zh-cn", "东京"}, {"th", "โตเกียว"}, {"ru", "Токио"}}, "Japan", "日本", true),
      row("singapore-1", "Singapore", {{"zh-cn", "新加坡"}}, "Singapore", "新加坡", true),
      row("frankfurt-1", "Frankfurt", {{"zh-cn", "法兰克福"}, {"th", "แฟรงก์เฟิร์ต"}, {"ru", "Франкфурт"}, {"fr", "Francfort"}}, "Germany", "德国", true),
      row("london-1", "London", {{"zh-cn", "伦敦"}, {"th", "ลอนดอน"}, {"ru", "Лондон"}, {"fr", "Londres"}},
          "United Kingdom", "英国", false)};
  auto reply = [](const QJsonValue& result) { return QJsonArray{QJsonObject{{"reply", QJsonObject{{"result", result}}}}}; };
  auto probe = [&](const QJsonObject& node, double latency) {
    return reply(QJsonObject{{"nodeId", node["id"]},       {"enabled", true},
                             {"reachable", true},          {"incomplete", false},
                             {"sampleStage", "stable"},    {"latencyMs", latency},
                             {"measuredAt", 1'786'000'000'000.0}, {"name", node["name"]},
                             {"region", node["region"]},   {"nameI18n", node["nameI18n"]},
                             {"regionI18n", node["regionI18n"]}});
  };
  auto summary = [](const QJsonObject& node) {
    return QJsonObject{{"forceWSS", true},         {"nodeId", node["id"]},         {"nodeName", node["name"]},
                       {"nodeNameI18n", node["nameI18n"]}, {"nodeRegion", node["region"]},
                       {"nodeRegionI18n", node["regionI18n"]}};
  };
  QJsonObject methods{
      {"prepareDevice", reply(QJsonObject{{"forceWSS", true}, {"nodeId", ""}, {"nodeName", ""}})},
      {"deviceID", reply(kDeviceId)},
      {"deviceIdentity", reply(QJsonObject{{"identityID", kDeviceId}, {"recoveryRequired", false}})},
      {"listNodes", reply(nodes)},
      {"probeNode/tokyo-1", probe(nodes[0].toObject(), 48.4)},
      {"probeNode/singapore-1", probe(nodes[1].toObject(), 31.6)},
      {"probeNode/frankfurt-1", probe(nodes[2].toObject(), 187.0)},
      {"connect", QJsonArray{QJsonObject{{"event", stateEvent("connecting")}}, QJsonObject{{"hold", "connect"}},
                             QJsonObject{{"event", stateEvent("connected", trafficSample(10.0, 400'000, 2'000'000))}},
                             QJsonObject{{"reply", QJsonObject{{"result", QJsonValue::Null}}}}}},
      {"disconnect", QJsonArray{QJsonObject{{"event", stateEvent("disconnecting")}}, QJsonObject{{"hold", "disconnect"}},
                                QJsonObject{{"event", stateEvent("disconnected")}},
                                QJsonObject{{"reply", QJsonObject{{"result", QJsonValue::Null}}}}}},
  };
  for (const QJsonValue& node : nodes) {
    methods.insert("selectNode/" + node["id"].toString(), reply(summary(node.toObject())));
  }
  return QJsonDocument(QJsonObject{{"methods", methods}}).toJson(QJsonDocument::Compact);
}

class ConnectionScene {
 public:
  // `host`: the host program; empty, the stand-in with the script above.
  explicit ConnectionScene(const QString& language, QSize size = QSize(1280, 720), QString host = {}) {
    EXPECT_TRUE(appData_.isValid());
    qputenv("APPDATA", appData_.path().toUtf8());
    const QString folder = appData_.path() + QStringLiteral("/Ferrowind/Kestrova/");
    QDir().mkpath(folder);
    QFile languageFile(folder + QStringLiteral("interface-language.txt"));
    EXPECT_TRUE(languageFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    languageFile.write(language.toUtf8());
    languageFile.close();
    QFile script(appData_.filePath(QStringLiteral("script.json")));
    EXPECT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(connectionScript());
    script.close();
    qputenv("KV_FAKE_HOST_SCRIPT", script.fileName().toLocal8Bit());

#ifdef KV_FAKE_HOST
    if (host.isEmpty()) host = QStringLiteral(KV_FAKE_HOST);
#endif
    waitTurns_ = host.endsWith(QStringLiteral("kv_fake_host")) ? 1000 : 12'000;
    channel_ = std::make_unique<WindowsHostChannel>(clock, host);
    queue_ = std::make_unique<NodeProbeQueue>(clock);
    ConnectionPageState::setDefaultChannel(channel_.get());
    ConnectionPageState::setDefaultClock(&clock);
    ConnectionPageState::setDefaultLifecycle(&lifecycle);
    ConnectionPageState::setDefaultProbeQueue(queue_.get());
    NodesPageState::setDefaultChannel(channel_.get());
    NodesPageState::setDefaultClock(&clock);
    NodesPageState::setDefaultProbeQueue(queue_.get());
    setSupportDefaultChannel(channel_.get());
    applyAppTheme();
    root_ = std::make_unique<AppRoot>(*channel_);
    EXPECT_TRUE(root_->show(view)) << "Main.qml did not load";
    view.resize(size);
    view.setColor(QColor(0xf3, 0xf6, 0xf8));
    view.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_TRUE(settleUntil([&] { return uiLanguage().startsWith(language.left(2)); }, 2000))
        << "the stored language was not taken: " << uiLanguage().toStdString();
  }

  ~ConnectionScene() {
    view.setSource({});
    root_.reset();
    settle();
    ConnectionPageState::setDefaultChannel(nullptr);
    ConnectionPageState::setDefaultClock(nullptr);
    ConnectionPageState::setDefaultLifecycle(nullptr);
    ConnectionPageState::setDefaultProbeQueue(nullptr);
    NodesPageState::setDefaultChannel(nullptr);
    NodesPageState::setDefaultClock(nullptr);
    NodesPageState::setDefaultProbeQueue(nullptr);
    setSupportDefaultChannel(nullptr);
    channel_.reset();
    qunsetenv("KV_FAKE_HOST_SCRIPT");
    setAppLanguageChoice(QStringLiteral("system"));
  }

  QString uiLanguage() { return eval(QStringLiteral("AppCopy.languageTag")).toString(); }
  QVariant eval(const QString& expression) {
    QQmlExpression expr(qmlContext(view.rootObject()), view.rootObject(), expression);
    return expr.evaluate();
  }

  QQuickItem* item(const QString& name) { return findItem(view, name); }
  QString text(const QString& name) {
    QQuickItem* found = item(name);
    return found ? found->property("text").toString() : QString();
  }
  // The connection screen's state.
  ConnectionPageState* connection() {
    return view.rootObject()->findChild<ConnectionPageState*>(QStringLiteral("connection-state"));
  }
  // Bounded for a broken test only: a second for the stand-in, a minute for a real host's
  // connection.
  bool waitFor(const std::function<bool()>& done) { return settleUntil(done, waitTurns_); }
  // Clicks the item once it is enabled and its page has come to rest (a page that is still
  // sliding in takes no presses).
  void click(const QString& name) {
    QQuickItem* found = nullptr;
    QPointF at;
    ASSERT_TRUE(waitFor([&] {
      found = item(name);
      if (found == nullptr || !found->isEnabled()) return false;
      const QPointF now = found->mapToScene(QPointF());
      const bool resting = now == at && !pageMoving();
      at = now;
      return resting;
    })) << name.toStdString() << " is not there, not enabled or does not come to rest";
    clickItem(found);
  }
  bool pageMoving() {
    for (QQuickItem* page : view.rootObject()->findChildren<QQuickItem*>()) {
      if (page->inherits("QQuickStackView") && page->property("busy").toBool()) return true;
    }
    return false;
  }
  // Moves the UI's clock and lets the event loop answer what that asked for.
  void advance(qint64 ms) {
    clock.advance(ms);
    settle(10);
  }
  // Has the host run `actions` (the fake host's actions) and answer.
  void host(const QJsonArray& actions) {
    QJsonArray all = actions;
    all.append(QJsonObject{{"reply", QJsonObject{{"result", QJsonValue::Null}}}});
    auto done = invoke(*channel_, QStringLiteral("fakeHostStep"),
                       QVariantMap{{"fake", QJsonDocument(all).toVariant()}});
    EXPECT_TRUE(waitFor([&] { return done->done(); }));
  }
  void pushState(const QJsonObject& state) { host({QJsonObject{{"event", state}}}); }
  void release(const QString& tag) { host({QJsonObject{{"release", tag}}}); }

  // Chooses the interface language as the language menu does ("zh-CN" or "zh", "fr").
  void setLanguage(const QString& tag) {
    root_->language()->select(tag.left(2));
    EXPECT_TRUE(waitFor([&] { return uiLanguage().startsWith(tag.left(2)); })) << tag.toStdString();
  }
  bool failureDialogOpen() {
    QObject* dialog = view.rootObject()->findChild<QObject*>(QStringLiteral("failure-dialog"));
    return dialog != nullptr && dialog->property("opened").toBool();
  }
  void closeFailureDialog() {
    if (QQuickItem* ok = item(QStringLiteral("failure-dialog-ok"))) clickItem(ok);
    waitFor([&] { return view.rootObject()->findChild<QObject*>(QStringLiteral("failure-dialog")) == nullptr; });
  }

  // The home page once its first node choice has settled.
  bool homeWithNode() {
    return waitFor([&] {
      ConnectionPageState* state = connection();
      return state != nullptr && state->ready() && !state->nodeId().isEmpty() && !state->discovering() &&
             state->mainEnabled();
    });
  }

  FakeHostLog log;
  ManualUiClock clock;
  AppLifecycle lifecycle;
  QQuickView view;

 private:
  int waitTurns_ = 1000;  // turns of the event loop, each at least 5 ms
  QTemporaryDir appData_;
  std::unique_ptr<WindowsHostChannel> channel_;
  std::unique_ptr<NodeProbeQueue> queue_;
  std::unique_ptr<AppRoot> root_;
};

}  // namespace kv::ui::testing
