// The connection screen's state on the manual UI clock: setup and what it tells the screen,
// connect and disconnect with the main button's fixed action, the status refresh with its
// generations and the disconnecting rules, traffic, failures, setup recovery, the node card's
// probe and pill, the first node choice and the choice in the node list.

#include "connection/connection_page.h"
#include "nodes/node_probe_queue.h"
#include "shell/app_lifecycle.h"
#include "texts/app_language.h"

#include "page_channel.h"

#include <gtest/gtest.h>

#include <memory>

namespace kv::ui {
namespace {

namespace text = connection_text;
using testing::PageChannel;

QString en(const QVariantMap& pair) { return pair.value("en").toString(); }

QVariantMap summary(const QString& nodeId, const QVariant& migrationPending = QVariant()) {
  QVariantMap s{{"forceWSS", true},
                {"nodeId", nodeId},
                {"nodeName", nodeId.isEmpty() ? "" : "Tokyo"},
                {"nodeNameI18n", QVariantMap{{"zh-cn", "东京"}}},
                {"nodeRegion", nodeId.isEmpty() ? QVariant() : QVariant("Japan")},
                {"nodeRegionI18n", QVariant()}};
  if (migrationPending.isValid()) s.insert("connectionMigrationPending", migrationPending);
  return s;
}

QVariantMap stable(double latency) {
  return {{"reachable", true},      {"incomplete", false}, {"sampleStage", "stable"}, {"enabled", true},
          {"latencyMs", latency}, {"measuredAt", 1.7e12}};
}

QVariantMap nodeRow(const QString& id, bool enabled = true) {
  return {{"id", id}, {"name", "Node " + id}, {"region", "Japan"}, {"nameI18n", QVariantMap()},
          {"regionI18n", QVariantMap()}, {"enabled", enabled}};
}

QVariantMap traffic(const QString& session, double time, qint64 up, qint64 down) {
  return {{"session", session}, {"time", time}, {"uploaded", up}, {"downloaded", down}};
}

class ConnectionPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setAppEffectiveLanguageCode("en");
    lifecycle.setState(LifecycleState::Resumed);
    ConnectionPageState::setDefaultChannel(&channel);
    ConnectionPageState::setDefaultClock(&clock);
    ConnectionPageState::setDefaultLifecycle(&lifecycle);
    ConnectionPageState::setDefaultProbeQueue(&queue);
    page = std::make_unique<ConnectionPageState>();
  }
  void TearDown() override {
    page.reset();
    ConnectionPageState::setDefaultChannel(nullptr);
    ConnectionPageState::setDefaultClock(nullptr);
    ConnectionPageState::setDefaultLifecycle(nullptr);
    ConnectionPageState::setDefaultProbeQueue(nullptr);
  }

  // Starts the page and lets its first setup succeed with `node`; the node's probe is answered.
  void startReady(const QString& node = "n1") {
    page->start();
    channel.pump();
    ASSERT_TRUE(channel.answer("prepareDevice", ChannelReply(summary(node))));
    if (!node.isEmpty()) {
      ASSERT_TRUE(channel.answer("probeNode", ChannelReply(stable(42))));
    }
  }
  // Moves the clock, answers what the page read meanwhile, and runs what that set for "now".
  void tick(qint64 ms) {
    clock.advance(ms);
    channel.pump();
    clock.advance(0);
    channel.pump();
  }
  QString headline() const { return en(page->headline()); }

  ManualUiClock clock;
  AppLifecycle lifecycle;
  NodeProbeQueue queue{clock};
  PageChannel channel;
  std::unique_ptr<ConnectionPageState> page;
};

TEST_F(ConnectionPageTest, SetupRunsFirstAndConnectWaitsForItAndANode) {
  EXPECT_EQ(headline(), "Reading connection status");
  page->start();
  channel.pump();
  EXPECT_EQ(page->status(), "disconnected");
  EXPECT_EQ(headline(), "Preparing a secure connection…") << "setup runs although the channel says disconnected";
  EXPECT_EQ(en(page->subtitle()), " ");
  EXPECT_EQ(page->mainIcon(), "spinner");
  EXPECT_FALSE(page->mainEnabled());
  EXPECT_FALSE(page->setupButtonShown());
  const QVariantMap arguments = channel.lastArguments("prepareDevice");
  EXPECT_EQ(arguments.value("timeoutMillis"), 45'000);
  EXPECT_TRUE(arguments.value("requestId").toString().endsWith(":1")) << arguments.value("requestId").toString().toStdString();

  channel.deviceId = "NOT-A-DEVICE-ID";
  ASSERT_TRUE(channel.answer("prepareDevice", ChannelReply(summary("n1"))));
  EXPECT_TRUE(page->ready());
  EXPECT_EQ(page->deviceId(), "") << "only 64 lower-case hex digits are a device ID";
  EXPECT_EQ(page->identityId(), QString(64, 'a'));
  EXPECT_EQ(page->nodeId(), "n1");
  EXPECT_EQ(page->displayNode().value("region"), "Japan");
  ASSERT_EQ(channel.pendingCount("probeNode"), 1) << "the host's node gets a fresh measurement";
  EXPECT_EQ(channel.lastArguments("probeNode").value("id"), "n1");
  EXPECT_EQ(en(page->pillLabel()), "Checking location…");
  channel.answer("probeNode", ChannelReply(stable(41.5)));
  EXPECT_EQ(en(page->pillLabel()), "Reachable");
  EXPECT_TRUE(page->pillActive());
  EXPECT_EQ(page->latency(), "42 ms") << "halves round away from zero";

  EXPECT_EQ(headline(), "Disconnected");
  EXPECT_EQ(en(page->subtitle()), "Choose a location to get connected");
  EXPECT_EQ(page->mainIcon(), "power");
  EXPECT_TRUE(page->mainEnabled());
}

TEST_F(ConnectionPageTest, ConnectThenDisconnectFollowTheStatusTheChannelKeeps) {
  startReady();
  page->pressMain();
  EXPECT_EQ(channel.hostMethods().filter("selectNode").size(), 0) << "the host selected this node itself";
  ASSERT_EQ(channel.pendingCount("connect"), 1);
  EXPECT_EQ(page->connectPhase(), "starting");
  EXPECT_EQ(headline(), "Connecting");
  EXPECT_FALSE(page->mainEnabled()) << "busy";
  EXPECT_FALSE(page->updateCardEnabled());

  channel.status = "connected";
  channel.traffic = traffic("1", 10.0, 1'000, 5'000);
  channel.answer("connect", ChannelReply());
  EXPECT_EQ(page->status(), "connected");
  EXPECT_EQ(headline(), "VPN connected");
  EXPECT_EQ(en(page->subtitle()), "Traffic is routed through your selected VPN location");
  EXPECT_EQ(en(page->pillLabel()), "Connected");
  EXPECT_EQ(page->mainIcon(), "stop");
  EXPECT_EQ(en(page->mainLabel()), "Disconnect");
  EXPECT_FALSE(page->canChooseLocation());
  EXPECT_FALSE(page->canCheckNode());
  EXPECT_FALSE(page->traffic()->uploadRate()) << "one sample gives no rate";
  channel.traffic = traffic("1", 12.0, 3'000, 9'000);
  tick(ConnectionPageState::kRefreshMs);
  EXPECT_EQ(page->traffic()->uploadRate(), 1'000.0);
  EXPECT_EQ(page->traffic()->downloadRate(), 2'000.0);

  page->pressMain();
  ASSERT_EQ(channel.pendingCount("disconnect"), 1);
  EXPECT_EQ(page->status(), "disconnecting");
  EXPECT_EQ(headline(), "Disconnecting");
  EXPECT_FALSE(page->traffic()->uploadRate());
  // The host still says connected, then reconnecting: the screen keeps showing the disconnect.
  tick(ConnectionPageState::kDisconnectRefreshMs);
  EXPECT_EQ(page->status(), "disconnecting");
  channel.status = "reconnecting";
  tick(ConnectionPageState::kDisconnectRefreshMs);
  EXPECT_EQ(page->status(), "disconnecting");
  channel.answer("disconnect", ChannelReply());
  EXPECT_EQ(page->status(), "disconnecting");
  channel.status = "disconnected";
  channel.traffic = QVariant();
  tick(ConnectionPageState::kDisconnectRefreshMs);
  EXPECT_EQ(page->status(), "disconnected");
  EXPECT_FALSE(page->disconnecting());
  const int reads = channel.sentCount("status");
  tick(ConnectionPageState::kDisconnectRefreshMs * 4);
  EXPECT_EQ(channel.sentCount("status"), reads) << "the 250 ms refresh stopped";
  // The node that was connected is measured again once the connection has ended.
  EXPECT_EQ(channel.pendingCount("probeNode"), 1);
}

TEST_F(ConnectionPageTest, AFailedDisconnectEndsTheDisconnectingStateAtOnce) {
  startReady();
  channel.status = "connected";
  tick(ConnectionPageState::kRefreshMs);
  page->pressMain();
  ASSERT_TRUE(page->disconnecting());
  channel.fail("disconnect", "network_recovery_required",
               "Network cleanup could not complete. Run Recover-Network.cmd as administrator.");
  EXPECT_FALSE(page->disconnecting());
  EXPECT_EQ(page->failure(), "Network cleanup could not complete. Run Recover-Network.cmd as administrator.");
  EXPECT_EQ(page->status(), "connected") << "the refresh after it shows what the channel says";
  const int reads = channel.sentCount("status");
  tick(ConnectionPageState::kDisconnectRefreshMs * 4);
  EXPECT_EQ(channel.sentCount("status"), reads);
}

TEST_F(ConnectionPageTest, FailuresOfTheMainButtonAsTheScreenShowsThem) {
  struct Case {
    const char* code;
    const char* message;  // nullptr: none
    std::optional<QString> shown;
  };
  const Case cases[] = {
      {"request_cancelled", "Request cancelled", std::nullopt},
      {"certificate_date_invalid", "Unable to complete the request.", QString::fromUtf8(text::kCertificateDateInvalid.en)},
      {"connection_failed", "VPN connection failed. Please try again.", "VPN connection failed. Please try again."},
      {"host", nullptr, QString::fromUtf8(text::kRequestIncomplete)},
  };
  startReady();
  for (const Case& c : cases) {
    page->pressMain();
    channel.fail("connect", c.code, c.message ? QString(c.message) : QString());
    EXPECT_EQ(page->error(), c.shown) << c.code;
    EXPECT_TRUE(page->mainEnabled()) << c.code;
  }
  const qint64 token = page->failureToken();
  page->pressMain();
  EXPECT_EQ(page->failure(), "") << "the next operation clears it";
  EXPECT_NE(page->failureToken(), token) << "so the same message is a new occurrence";
}

TEST_F(ConnectionPageTest, ANodeTheHostHasNotSelectedIsSelectedBeforeConnecting) {
  startReady("");
  ASSERT_EQ(channel.pendingCount("listNodes"), 1) << "no node at the host: the page looks for one";
  EXPECT_EQ(channel.lastArguments("listNodes"), (QVariantMap{{"lang", "en"}}));
  channel.answer("listNodes", ChannelReply(QVariantList{nodeRow("a"), nodeRow("off", false), nodeRow("b")}));
  EXPECT_EQ(channel.pendingCount("probeNode"), 2) << "the disabled node is not probed";
  channel.answer("probeNode", ChannelReply(stable(80)));
  EXPECT_EQ(page->nodeId(), "a") << "the first usable result shows at once";
  channel.answer("probeNode", ChannelReply(stable(30)));
  EXPECT_EQ(page->nodeId(), "b") << "the fastest replaces it once all are in";
  EXPECT_EQ(page->measurement()->value("latencyMs"), 30);
  EXPECT_TRUE(page->mainEnabled());

  // A failing selection shows its failure and sends no connect.
  page->pressMain();
  ASSERT_EQ(channel.pendingCount("selectNode"), 1);
  EXPECT_EQ(channel.lastArguments("selectNode"), (QVariantMap{{"id", "b"}}));
  channel.fail("selectNode", "busy", "Another request is still running. Wait for it to finish and retry.");
  EXPECT_EQ(channel.sentCount("connect"), 0);
  EXPECT_EQ(page->failure(), "Another request is still running. Wait for it to finish and retry.");

  page->pressMain();
  channel.answer("selectNode", ChannelReply(summary("b")));
  EXPECT_EQ(channel.hostMethods().mid(channel.hostMethods().size() - 2), QStringList({"selectNode", "connect"}));
  channel.answer("connect", ChannelReply());
  EXPECT_EQ(page->selectedNodeId(), "b");
  EXPECT_FALSE(page->needsDiscovery());
  page->pressMain();
  EXPECT_EQ(channel.sentCount("selectNode"), 2) << "selected once";
}

TEST_F(ConnectionPageTest, AddressMigrationKeepsTheScreenPreparingUntilItCompleted) {
  startReady();
  page->pressMain();
  channel.fail("connect", "address_migration_pending", "Service request failed (HTTP 409). Please try again.");
  EXPECT_EQ(page->failure(), "");
  EXPECT_FALSE(page->ready());
  EXPECT_EQ(headline(), "Preparing a secure connection…");
  EXPECT_FALSE(page->mainEnabled());
  ASSERT_EQ(channel.pendingCount("connectionMigrationStatus"), 1);
  channel.answer("connectionMigrationStatus", ChannelReply(QVariantMap{{"completed", false}}));
  tick(ConnectionPageState::kRefreshMs);
  channel.fail("connectionMigrationStatus", "request_failed");
  EXPECT_FALSE(page->ready()) << "a failed read is asked again";
  tick(ConnectionPageState::kRefreshMs);
  channel.answer("connectionMigrationStatus", ChannelReply(QVariantMap{{"completed", true}}));
  EXPECT_TRUE(page->ready());
  EXPECT_EQ(headline(), "Disconnected");
  EXPECT_TRUE(page->mainEnabled());
}

TEST_F(ConnectionPageTest, AStatusReadAcrossAnOperationIsDroppedAndReadAgainAfterIt) {
  startReady();
  channel.status = "connected";
  clock.advance(ConnectionPageState::kRefreshMs);  // a read is now waiting
  ASSERT_EQ(channel.pendingCount("status"), 1);
  page->pressMain();  // a connect starts while it waits
  channel.pump();
  EXPECT_EQ(page->status(), "disconnected") << "read before the operation began";
  channel.answer("connect", ChannelReply());
  EXPECT_EQ(page->status(), "connected") << "read again as soon as the operation ended";
}

TEST_F(ConnectionPageTest, TheHostsConnectionErrorComesAndGoesWithTheHost) {
  startReady();
  channel.connectionError = "VPN connection failed. Please try again.";
  tick(ConnectionPageState::kRefreshMs);
  EXPECT_EQ(page->failure(), "VPN connection failed. Please try again.");
  channel.connectionError = QVariant();
  tick(ConnectionPageState::kRefreshMs);
  EXPECT_EQ(page->failure(), "");

  // A failure shown by an operation stays when the host reports none.
  page->pressMain();
  channel.fail("connect", "connection_failed", "Tunnel failed");
  tick(ConnectionPageState::kRefreshMs);
  EXPECT_EQ(page->failure(), "Tunnel failed");
}

TEST_F(ConnectionPageTest, NothingIsReadInTheBackgroundAndRatesStartOverAfterIt) {
  startReady();
  channel.status = "connected";
  channel.traffic = traffic("1", 10.0, 0, 0);
  tick(ConnectionPageState::kRefreshMs);
  channel.traffic = traffic("1", 12.0, 2'000, 2'000);
  tick(ConnectionPageState::kRefreshMs);
  ASSERT_TRUE(page->traffic()->uploadRate());

  lifecycle.setState(LifecycleState::Hidden);
  EXPECT_FALSE(page->traffic()->uploadRate());
  const int reads = channel.sentCount("status");
  tick(ConnectionPageState::kRefreshMs * 3);
  EXPECT_EQ(channel.sentCount("status"), reads);

  channel.traffic = traffic("1", 20.0, 4'000, 4'000);
  lifecycle.setState(LifecycleState::Resumed);
  channel.pump();
  EXPECT_FALSE(page->traffic()->uploadRate()) << "the first sample after the pause gives no rate";
  channel.traffic = traffic("1", 22.0, 6'000, 6'000);
  tick(ConnectionPageState::kRefreshMs);
  EXPECT_EQ(page->traffic()->uploadRate(), 1'000.0);
}

TEST_F(ConnectionPageTest, SetupIsRetriedWhileSecureTimeIsUnavailable) {
  const QString kTime = "Secure time verification is temporarily unavailable. Check your connection and try again.";
  page->start();
  channel.pump();
  channel.fail("prepareDevice", "trusted_time_unavailable", kTime);
  EXPECT_EQ(page->failure(), kTime);
  EXPECT_TRUE(page->setupButtonShown());
  EXPECT_EQ(page->deviceId(), QString(64, 'a')) << "the device facts are read after a failure too";

  tick(4'999);
  EXPECT_EQ(channel.sentCount("prepareDevice"), 1);
  tick(1);
  ASSERT_EQ(channel.sentCount("prepareDevice"), 2) << "retried 5 s after the failure";
  EXPECT_EQ(channel.lastArguments("prepareDevice").value("timeoutMillis"), 45'000);
  channel.fail("prepareDevice", "trusted_time_unavailable", kTime);
  // A network change brings the 15 s retry forward to 600 ms.
  tick(2'000);
  page->hostEvent("probeNetworkChanged", QVariantMap{{"event", "probeNetworkChanged"}});
  tick(599);
  EXPECT_EQ(channel.sentCount("prepareDevice"), 2);
  tick(1);
  ASSERT_EQ(channel.sentCount("prepareDevice"), 3);
  // Any other failure ends automatic recovery.
  channel.fail("prepareDevice", "identity_unavailable", "Device identity could not be opened.");
  tick(60'000);
  EXPECT_EQ(channel.sentCount("prepareDevice"), 3);
  EXPECT_FALSE(page->setupRecoveryArmed());

  // The button opens a new window.
  page->retrySetup();
  EXPECT_EQ(page->setupLabel().value("en"), "Preparing configuration…");
  channel.answer("prepareDevice", ChannelReply(summary("n1")));
  EXPECT_TRUE(page->ready());
  EXPECT_FALSE(page->setupButtonShown());
}

TEST_F(ConnectionPageTest, ARetryDueWhileConnectingRunsLaterInsideTheWindow) {
  page->start();
  channel.pump();
  channel.fail("prepareDevice", "trusted_time_unavailable", "no time");
  channel.status = "connecting";
  tick(ConnectionPageState::kRefreshMs);
  tick(5'000);
  EXPECT_EQ(channel.sentCount("prepareDevice"), 1) << "not while a connection is being made";
  channel.status = "disconnected";
  tick(ConnectionPageState::kRefreshMs);
  EXPECT_EQ(channel.sentCount("prepareDevice"), 2);
}

TEST_F(ConnectionPageTest, ANetworkChangeDropsTheRecommendationOrProbesTheSelectedNodeAgain) {
  startReady("");
  channel.answer("listNodes", ChannelReply(QVariantList{nodeRow("a")}));
  channel.answer("probeNode", ChannelReply(stable(20)));
  ASSERT_EQ(page->nodeId(), "a");
  page->hostEvent("probeNetworkChanged", QVariantMap());
  EXPECT_EQ(page->nodeId(), "") << "a node only recommended on the old network is dropped";
  EXPECT_FALSE(page->measurement());
  ASSERT_EQ(channel.pendingCount("listNodes"), 1) << "and a new discovery starts";
  channel.answer("listNodes", ChannelReply(QVariantList{nodeRow("a")}));
  channel.answer("probeNode", ChannelReply(stable(25)));
  EXPECT_EQ(page->nodeId(), "a");

  // With a node the host selected, its measurement goes and it is probed again.
  page->pressMain();
  channel.answer("selectNode", ChannelReply(summary("a")));
  channel.answer("connect", ChannelReply());
  page->hostEvent("probeNetworkChanged", QVariantMap());
  EXPECT_EQ(page->nodeId(), "a");
  EXPECT_FALSE(page->measurement());
  EXPECT_EQ(channel.pendingCount("probeNode"), 1);
  EXPECT_EQ(channel.pendingCount("listNodes"), 0);
}

TEST_F(ConnectionPageTest, AProbeResultThatArrivesAfterConnectPressedIsDropped) {
  startReady();
  page->checkNode();
  ASSERT_EQ(channel.pendingCount("probeNode"), 1);
  EXPECT_TRUE(page->probing());
  page->pressMain();
  EXPECT_FALSE(page->probing());
  channel.answer("probeNode", ChannelReply(stable(999)));
  EXPECT_EQ(page->measurement()->value("latencyMs"), 42) << "the earlier result stays";

  // A failed probe says so on the card; the pill keeps the last measurement.
  channel.answer("connect", ChannelReply());
  page->checkNode();
  channel.fail("probeNode", "busy");
  EXPECT_EQ(page->probeError(), QString::fromUtf8(text::kProbeFailed));
  EXPECT_EQ(en(page->pillLabel()), "Reachable");
}

TEST_F(ConnectionPageTest, AChoiceInTheNodeListIsSelectedAtOnce) {
  startReady();
  QStringList requested;
  QObject::connect(page.get(), &ConnectionPageState::nodeListRequested, [&](const QString& id) { requested << id; });
  page->chooseLocation();
  EXPECT_EQ(requested, QStringList({"n1"}));
  const QVariantMap answer{{"nodeId", "fr"},
                           {"nodeName", "Paris"},
                           {"nodeNameI18n", QVariantMap{{"fr", "Paris"}}},
                           {"nodeRegion", "France"},
                           {"nodeRegionI18n", QVariantMap()},
                           {"measurement", QVariantMap{{"reachable", true}, {"sampleStage", "preliminary"}, {"latencyMs", 12}}}};
  page->nodeListClosed(answer);
  EXPECT_EQ(headline(), "Preparing location…");
  ASSERT_EQ(channel.pendingCount("selectNode"), 1);
  EXPECT_EQ(channel.lastArguments("selectNode"), (QVariantMap{{"id", "fr"}}));
  channel.answer("selectNode", ChannelReply(QVariantMap{{"nodeId", "fr"}, {"nodeRegion", "Europe"}, {"nodeRegionI18n", QVariant()}}));
  EXPECT_EQ(page->nodeId(), "fr");
  EXPECT_EQ(page->selectedNodeId(), "fr");
  EXPECT_EQ(page->displayNode().value("region"), "Europe") << "the host's fields win";
  EXPECT_EQ(page->displayNode().value("nameI18n"), (QVariantMap{{"fr", "Paris"}}));
  EXPECT_EQ(headline(), "Disconnected");
  ASSERT_EQ(channel.pendingCount("probeNode"), 1) << "a preliminary sample gets a final measurement";
  EXPECT_EQ(channel.lastArguments("probeNode").value("id"), "fr");

  // Back without a choice, while the host has a node: nothing more happens.
  channel.answer("probeNode", ChannelReply(stable(11)));
  page->chooseLocation();
  page->nodeListClosed(QVariant());
  EXPECT_EQ(channel.pendingCount("listNodes"), 0);
  EXPECT_EQ(channel.sentCount("selectNode"), 1);
}

TEST(NodeCardTexts, ThePillAndTheLatencyLine) {
  struct Case {
    const char* why;
    std::optional<QVariantMap> measurement;
    bool previouslyConnected;
    const char* pill;
    const char* latency;
  };
  const Case cases[] = {
      {"nothing measured", std::nullopt, false, "Not checked", "\u2014"},
      {"nothing since the connection", std::nullopt, true, "Previously connected", "\u2014"},
      {"disabled wins", QVariantMap{{"enabled", false}, {"incomplete", true}, {"reachable", true}}, false, "Node disabled", "\u2014"},
      {"incomplete before reachable", QVariantMap{{"incomplete", true}, {"reachable", true}, {"latencyMs", 7}}, false, "Check incomplete", "7 ms"},
      {"reachable", QVariantMap{{"reachable", true}, {"latencyMs", 12.5}}, false, "Reachable", "13 ms"},
      {"unreachable", QVariantMap{{"reachable", false}}, false, "Unreachable", "\u2014"},
      {"latency as text is none", QVariantMap{{"reachable", true}, {"latencyMs", "12"}}, false, "Reachable", "\u2014"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(nodePillText(c.measurement, c.previouslyConnected).en, c.pill) << c.why;
    EXPECT_EQ(latencyText(c.measurement), QString::fromUtf8(c.latency)) << c.why;
  }
}

// A row's view: disconnected, with a table's own defaults, then the row's changes.
template <class Defaults, class Set>
ConnectionView changed(Defaults defaults, Set set) {
  ConnectionView v;
  v.status = HostStatus::Disconnected;
  defaults(v);
  set(v);
  return v;
}

TEST(ConnectionDecisions, WhatTheScreenShowsAndAllowsForEachView) {
  using S = HostStatus;
  // The view's fields, where a row sets them (the rest stay as ConnectionView leaves them).
  struct Case {
    const char* why;
    ConnectionView view;
    const char* headline;
    const char* subtitle;
    const char* icon;
    bool mainEnabled;
    bool updateCard;
  };
  auto view = [](S status, auto&& set) {
    return changed([status](ConnectionView& v) {
      v.status = status;
      v.ready = v.hasNode = true;
    }, set);
  };
  auto none = [](ConnectionView&) {};
  const Case cases[] = {
      {"before the first read", view(S::Loading, none), "Reading connection status", "Choose a location to get connected",
       "power", false, false},
      {"disconnected with a node", view(S::Disconnected, none), "Disconnected", "Choose a location to get connected",
       "power", true, true},
      {"no node to connect to", view(S::Disconnected, [](ConnectionView& v) { v.hasNode = false; }), "Disconnected",
       "Choose a location to get connected", "power", false, true},
      {"connected: the button stops", view(S::Connected, none), "VPN connected",
       "Traffic is routed through your selected VPN location", "stop", true, true},
      {"reconnecting waits for the tunnel", view(S::Reconnecting, none), "Reconnecting",
       "Waiting for the tunnel to connect", "spinner", true, false},
      {"disconnecting: nothing to press", view(S::Disconnecting, [](ConnectionView& v) { v.disconnecting = true; }),
       "Disconnecting", " ", "spinner", false, false},
      {"a connect under way names itself", view(S::Disconnected, [](ConnectionView& v) { v.connectPhase = v.busy = true; }),
       "Connecting", " ", "spinner", false, false},
      {"setup before the device is ready", view(S::Disconnected, [](ConnectionView& v) { v.preparing = true; v.ready = false; }),
       "Preparing a secure connection…", " ", "spinner", false, false},
      {"a migration keeps the setup shown", view(S::Disconnected, [](ConnectionView& v) { v.migrationPending = true; v.ready = false; }),
       "Preparing a secure connection…", " ", "spinner", false, true},
      {"an active status wins over a setup", view(S::Connected, [](ConnectionView& v) { v.preparing = true; v.ready = false; }),
       "VPN connected", "Traffic is routed through your selected VPN location", "stop", true, false},
      {"a location being applied", view(S::Disconnected, [](ConnectionView& v) { v.applyingLocation = v.busy = true; }),
       "Preparing location…", "Choose a location to get connected", "power", false, false},
      {"in the background the card waits", view(S::Disconnected, [](ConnectionView& v) { v.resumed = false; }),
       "Disconnected", "Choose a location to get connected", "power", true, false},
      {"a word the screen does not know", view(S::Unknown, none), "Status unknown", "Choose a location to get connected",
       "power", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(headlineOf(c.view).en, c.headline) << c.why;
    EXPECT_STREQ(subtitleOf(c.view).en, c.subtitle) << c.why;
    EXPECT_EQ(mainIconOf(c.view), QString::fromUtf8(c.icon)) << c.why;
    EXPECT_EQ(mainEnabled(c.view), c.mainEnabled) << c.why;
    EXPECT_EQ(updateCardEnabled(c.view), c.updateCard) << c.why;
  }
}

TEST(ConnectionDecisions, WhenARefreshAndTheSetupRetryMayRun) {
  struct Case {
    const char* why;
    ConnectionView view;
    bool refresh;
    bool retryWaits;
    bool retryRuns;
  };
  auto view = [](auto&& set) {
    return changed([](ConnectionView& v) { v.setupRecoveryArmed = true; }, set);
  };
  const Case cases[] = {
      {"idle and armed", view([](ConnectionView&) {}), true, true, true},
      {"one refresh at a time", view([](ConnectionView& v) { v.refreshing = true; }), false, true, true},
      {"a blocking operation holds the refresh", view([](ConnectionView& v) { v.busy = true; }), false, false, false},
      {"but a disconnect is followed", view([](ConnectionView& v) { v.busy = v.disconnecting = true; }), true, false, false},
      {"nothing in the background", view([](ConnectionView& v) { v.resumed = false; }), false, false, false},
      {"a ready device needs no retry", view([](ConnectionView& v) { v.ready = true; }), true, false, false},
      {"a setup under way is its own retry", view([](ConnectionView& v) { v.preparing = true; }), true, false, false},
      {"unarmed: no retry", view([](ConnectionView& v) { v.setupRecoveryArmed = false; }), true, false, false},
      {"a retry waits out a connection", view([](ConnectionView& v) { v.status = HostStatus::Connecting; }), true, true, false},
      {"and a disconnect", view([](ConnectionView& v) { v.disconnecting = true; }), true, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refreshMayStart(c.view), c.refresh) << c.why;
    EXPECT_EQ(setupRecoveryMayWait(c.view), c.retryWaits) << c.why;
    EXPECT_EQ(setupRecoveryMayRun(c.view), c.retryRuns) << c.why;
  }
}

TEST(ConnectionDecisions, WhenTheFirstNodeChoiceMayStartAndPublish) {
  struct Case {
    const char* why;
    ConnectionView view;
    bool starts;
    bool publishes;
  };
  auto view = [](auto&& set) {
    return changed([](ConnectionView& v) { v.ready = v.needsDiscovery = true; }, set);
  };
  const Case cases[] = {
      {"a fresh device", view([](ConnectionView&) {}), true, true},
      {"the host has a node", view([](ConnectionView& v) { v.needsDiscovery = false; }), false, false},
      {"not set up yet", view([](ConnectionView& v) { v.ready = false; }), false, true},
      {"in the background", view([](ConnectionView& v) { v.resumed = false; }), false, false},
      {"an operation runs", view([](ConnectionView& v) { v.busy = true; }), true, false},
      {"a location is being applied", view([](ConnectionView& v) { v.applyingLocation = true; }), true, false},
      {"a connection holds the node", view([](ConnectionView& v) { v.status = HostStatus::Connecting; }), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(discoveryMayStart(c.view), c.starts) << c.why;
    EXPECT_EQ(discoveryStillWanted(c.view), c.publishes) << c.why;
  }
}

TEST(ConnectionDecisions, StatusWordsRoundTripAndAnyOtherIsUnknown) {
  for (auto s : {HostStatus::Loading, HostStatus::Disconnected, HostStatus::Connecting, HostStatus::Connected,
                 HostStatus::Reconnecting, HostStatus::Disconnecting, HostStatus::Unknown}) {
    EXPECT_EQ(hostStatusOf(statusWord(s)), s) << statusWord(s).toStdString();
  }
  EXPECT_EQ(hostStatusOf("Connected"), HostStatus::Unknown);
  EXPECT_EQ(hostStatusOf(""), HostStatus::Unknown);
}

}  // namespace
}  // namespace kv::ui
