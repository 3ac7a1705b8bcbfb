// The connection screen and the node list against kv_fake_host, offscreen, driven by their keys:
// the first node found by probing, a node picked in the list (selected at the host before the next
// connect), connect and disconnect with the status and traffic on screen, and the host's own
// connection error in the failure dialog.

#include "connection_scene.h"

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

using testing::ConnectionScene;
using testing::stateEvent;
using testing::trafficSample;

int indexOf(const QStringList& lines, const QString& part, int from = 0) {
  for (int i = from; i < lines.size(); ++i) {
    if (lines[i].contains(part)) return i;
  }
  return -1;
}

TEST(ConnectionScreen, APickedNodeIsSelectedBeforeTheNextConnectAndTheStatusFollowsTheHost) {
  ConnectionScene scene("en");
  ASSERT_TRUE(scene.homeWithNode());
  EXPECT_EQ(scene.text("connection-headline"), "Disconnected");
  EXPECT_EQ(scene.text("node-card-name"), "Singapore") << "the fastest of the probed nodes";
  EXPECT_EQ(scene.text("status-pill-label"), "Reachable");
  EXPECT_EQ(scene.text("node-card-latency"), "Latency: 32 ms");
  EXPECT_EQ(scene.text("main-connection-button"), "Connect");
  EXPECT_EQ(scene.log.requests().filter("\"selectNode\"").size(), 0) << "a recommendation is not a selection";

  // The host saw the network change: the recommendation is dropped and the nodes probed again.
  scene.host({QJsonObject{{"event", QJsonObject{{"event", "probeNetworkChanged"}}}}});
  ASSERT_TRUE(scene.waitFor([&] { return scene.log.requests().filter(R"("method":"listNodes")").size() == 2; }));
  ASSERT_TRUE(scene.homeWithNode());
  EXPECT_EQ(scene.text("node-card-name"), "Singapore");

  // The node list: every enabled node probed, the disabled one never.
  scene.click("choose-location-button");
  ASSERT_TRUE(scene.waitFor([&] {
    QQuickItem* tile = scene.item("node-card-tokyo-1");
    return tile != nullptr && tile->isEnabled();
  }));
  EXPECT_EQ(scene.text("node-status-london-1"), "Disabled");
  EXPECT_FALSE(scene.item("node-card-london-1")->isEnabled());
  EXPECT_EQ(scene.text("node-status-frankfurt-1"), "Reachable · 187 ms");
  EXPECT_EQ(scene.log.requests().filter("london-1").size(), 0);
  scene.click("node-card-tokyo-1");
  ASSERT_TRUE(scene.waitFor([&] { return scene.item("nodes-page") == nullptr; }));
  // "Preparing location…" until the selection and the status read after it are done.
  ASSERT_TRUE(scene.waitFor([&] { return scene.text("connection-headline") == "Disconnected"; }));
  EXPECT_EQ(scene.text("node-card-name"), "Tokyo");
  EXPECT_TRUE(scene.connection()->mainEnabled());

  scene.click("main-connection-button");
  ASSERT_TRUE(scene.waitFor([&] { return scene.text("connection-headline") == "Connecting"; }));
  ASSERT_TRUE(scene.waitFor([&] { return scene.log.requests().filter(R"("method":"connect")").size() == 1; }));
  const QStringList sent = scene.log.requests();
  const int select = indexOf(sent, R"("method":"selectNode","arguments":{"id":"tokyo-1"})");
  const int connect = indexOf(sent, R"("method":"connect")");
  ASSERT_GE(select, 0);
  ASSERT_GE(connect, 0);
  EXPECT_LT(select, connect) << "the picked node is selected first";
  EXPECT_EQ(sent.filter("\"selectNode\"").size(), 1) << "and only once";

  scene.release("connect");
  ASSERT_TRUE(scene.waitFor([&] { return scene.text("connection-headline") == "VPN connected"; }));
  EXPECT_EQ(scene.text("main-connection-button"), "Disconnect");
  EXPECT_EQ(scene.text("connection-subtitle"), "Traffic is routed through your selected VPN location");
  EXPECT_EQ(scene.text("status-pill-label"), "Connected");
  EXPECT_EQ(scene.text("upload-rate"), "\u2014");
  scene.pushState(stateEvent("connected", trafficSample(12.0, 650'000, 4'500'000)));
  scene.advance(ConnectionPageState::kRefreshMs);
  ASSERT_TRUE(scene.waitFor([&] { return scene.text("upload-rate") == "1.0 Mbps"; })) << scene.text("upload-rate").toStdString();
  EXPECT_EQ(scene.text("download-rate"), "10.0 Mbps");

  scene.click("main-connection-button");
  ASSERT_TRUE(scene.waitFor([&] { return scene.text("connection-headline") == "Disconnecting"; }));
  EXPECT_FALSE(scene.item("main-connection-button")->isEnabled());
  scene.release("disconnect");
  scene.advance(ConnectionPageState::kDisconnectRefreshMs);
  ASSERT_TRUE(scene.waitFor([&] { return scene.text("connection-headline") == "Disconnected"; }));

  // The host reports a connection error of its own: the failure dialog shows it.
  scene.pushState(stateEvent("disconnected", QJsonValue::Null, "connection_failed"));
  scene.advance(ConnectionPageState::kRefreshMs);
  ASSERT_TRUE(scene.waitFor([&] { return scene.item("failure-dialog-message") != nullptr; }));
  EXPECT_EQ(scene.text("failure-dialog-message"), "VPN connection failed. Please try again.");
  ASSERT_NE(scene.item("connection-contact-support"), nullptr);
}

// The host answers a connect or disconnect before its next state push reports the change. The
// status is read with the reply, so from the reply on the screen shows the host's status: never
// "Disconnected" with Connect enabled after a connect that succeeded, never "Disconnecting" after
// the disconnect's reply, never a failure over a "Reconnecting" the host left behind. The UI's
// clock stands still throughout: no periodic refresh reads the status.
TEST(ConnectionScreen, TheStatusIsReadWithTheConnectAndDisconnectReplies) {
  ConnectionScene scene("en");
  ASSERT_TRUE(scene.homeWithNode());
  auto reply = [](const QJsonValue& result) { return QJsonObject{{"reply", QJsonObject{{"result", result}}}}; };
  auto statusFromNowOn = [&](const char* word) {
    return QJsonObject{{"script", QJsonObject{{"status", QJsonArray{reply(word)}}}}};
  };
  const QJsonObject failed{{"reply", QJsonObject{{"result", QJsonValue::Null},
                                                 {"error", QJsonObject{{"code", "connection_failed"},
                                                                       {"message", "VPN connection failed."}}}}}};
  scene.host({QJsonObject{{"script", QJsonObject{
      {"connect", QJsonArray{QJsonObject{{"hold", "connect"}}, statusFromNowOn("connected"), reply(QJsonValue::Null)}},
      {"disconnect", QJsonArray{QJsonObject{{"hold", "disconnect"}}, statusFromNowOn("disconnected"),
                                reply(QJsonValue::Null)}},
  }}}});

  // What the screen showed at every change from the moment the connect was sent.
  struct Shown {
    QString status, phase;
    bool enabled;
  };
  std::vector<Shown> shown;
  ConnectionPageState* page = scene.connection();
  const QMetaObject::Connection watch = QObject::connect(page, &ConnectionPageState::changed, page, [&] {
    if (shown.empty() && page->connectPhase().isEmpty()) return;
    shown.push_back({page->status(), page->connectPhase(), page->mainEnabled()});
  });

  scene.click("main-connection-button");
  ASSERT_TRUE(scene.waitFor([&] { return scene.log.requests().filter(R"("method":"connect")").size() == 1; }));
  scene.release("connect");
  ASSERT_TRUE(scene.waitFor([&] { return !page->busy(); }));
  EXPECT_EQ(scene.text("connection-headline").toStdString(), "VPN connected");
  EXPECT_EQ(scene.text("main-connection-button").toStdString(), "Disconnect");
  QObject::disconnect(watch);
  ASSERT_FALSE(shown.empty());
  for (const Shown& s : shown) {
    EXPECT_TRUE(!s.phase.isEmpty() || s.status == "connected")
        << "after the connect: " << s.status.toStdString() << (s.enabled ? ", its button enabled" : "");
  }

  scene.click("main-connection-button");
  ASSERT_TRUE(scene.waitFor([&] { return page->disconnecting(); }));
  scene.release("disconnect");
  ASSERT_TRUE(scene.waitFor([&] { return !page->busy() && !page->disconnecting(); }))
      << "still " << scene.text("connection-headline").toStdString();
  EXPECT_EQ(scene.text("connection-headline").toStdString(), "Disconnected");

  // The host tried, pushed "reconnecting", and gave up.
  scene.host({QJsonObject{{"script", QJsonObject{
      {"connect", QJsonArray{QJsonObject{{"event", stateEvent("reconnecting")}}, QJsonObject{{"hold", "connect"}},
                             statusFromNowOn("disconnected"), failed}},
  }}}});
  scene.click("main-connection-button");
  ASSERT_TRUE(scene.waitFor([&] { return scene.log.requests().filter(R"("method":"connect")").size() == 2; }));
  scene.release("connect");
  ASSERT_TRUE(scene.waitFor([&] { return scene.item("failure-dialog-message") != nullptr; }));
  EXPECT_EQ(scene.text("connection-headline").toStdString(), "Disconnected");
  EXPECT_EQ(scene.text("main-connection-button").toStdString(), "Connect");
}

}  // namespace
}  // namespace kv::ui
