#pragma once
// The connection screen's state: the home page the user lives on. It shows the status the host
// channel keeps from the host's state pushes, connects and disconnects, shows the traffic rates
// and the failure of the last operation, has the host prepare the device (and retries that by
// itself while secure time is not available yet), and keeps the node card: the node the next
// connection uses with its latest probe result, the first node found by probing on a fresh
// device, and the choice of another one in the node list.
//
// Every asynchronous step checks, when it resumes, that the page is still there and that the
// generation counters it captured are unchanged; a stale result is dropped. One counter per kind
// of work: status reads (statusGeneration), blocking operations (operationGeneration), setups
// (prepareGeneration), probes of the node shown (probeGeneration), discoveries
// (discoveryGeneration).

#include "channel/method_channel.h"
#include "connection/setup_recovery.h"
#include "shell/app_lifecycle.h"
#include "shell/elements/traffic.h"
#include "shell/ui_clock.h"
#include "texts/localization.h"
#include "updates/client_updates.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace kv::ui {

class NodeProbeQueue;

// The screen's texts that its state decides on. Those whose Chinese form is a source-table text
// read the same through the texts layer's `text` and `choose`.
namespace connection_text {
inline constexpr CopyPair kReadingStatus{"正在读取连接状态", "Reading connection status"};
inline constexpr CopyPair kDisconnected{"未连接", "Disconnected"};
inline constexpr CopyPair kConnecting{"正在连接", "Connecting"};
inline constexpr CopyPair kConnected{"VPN 已连接", "VPN connected"};
inline constexpr CopyPair kReconnecting{"正在重新连接", "Reconnecting"};
inline constexpr CopyPair kDisconnecting{"正在断开", "Disconnecting"};
inline constexpr CopyPair kUnknown{"状态未知", "Status unknown"};
inline constexpr CopyPair kPreparingSecure{"正在准备安全连接…", "Preparing a secure connection…"};
inline constexpr CopyPair kPreparingLocation{"正在准备节点配置…", "Preparing location…"};
inline constexpr CopyPair kChooseToConnect{"选择一个节点，开始连接", "Choose a location to get connected"};
inline constexpr CopyPair kWaitingForTunnel{"正在等待隧道连接，请稍候", "Waiting for the tunnel to connect"};
inline constexpr CopyPair kTrafficRouted{"当前流量通过所选 VPN 节点传输",
                                         "Traffic is routed through your selected VPN location"};
inline constexpr CopyPair kBlank{" ", " "};
inline constexpr CopyPair kConnect{"连接", "Connect"};
inline constexpr CopyPair kDisconnect{"断开连接", "Disconnect"};
inline constexpr CopyPair kPreparingConfiguration{"正在准备配置…", "Preparing configuration…"};
inline constexpr CopyPair kRetrySetup{"重新获取配置", "Retry setup"};
inline constexpr CopyPair kCertificateDateInvalid{
    "无法验证证书有效期，请检查系统日期、时间和时区。若时间正确，请联系客服。",
    "Certificate validity could not be verified. Check your system date, time and time zone. If correct, contact "
    "support."};
// Source texts (shown through the texts layer's `text`).
inline constexpr char kRequestIncomplete[] = "操作未完成";
inline constexpr char kProbeFailed[] = "暂时无法检测，请稍后重试";
// The node card's pill.
inline constexpr CopyPair kPreviouslyConnected{"刚才已连接", "Previously connected"};
inline constexpr CopyPair kNotChecked{"尚未检测", "Not checked"};
inline constexpr CopyPair kNodeDisabled{"节点已停用", "Node disabled"};
inline constexpr CopyPair kCheckIncomplete{"检测未完成", "Check incomplete"};
inline constexpr CopyPair kReachable{"可以连通", "Reachable"};
inline constexpr CopyPair kUnreachable{"暂时无法连通", "Unreachable"};
inline constexpr CopyPair kConnectedPill{"已连接", "Connected"};
inline constexpr CopyPair kCheckingLocation{"正在检测节点…", "Checking location…"};
}  // namespace connection_text

// The host's status as the screen tells it apart: "loading" before the first read, the five status
// words, and any other word (or a failed read) as Unknown.
enum class HostStatus { Loading, Disconnected, Connecting, Connected, Reconnecting, Disconnecting, Unknown };
HostStatus hostStatusOf(const QString& word);
QString statusWord(HostStatus status);
// Connecting, connected, reconnecting or disconnecting: a connection holds the node.
bool isActiveStatus(HostStatus status);
// Connecting, reconnecting or disconnecting: the status is on its way to another.
bool isMovingStatus(HostStatus status);
// The headline of a status.
const CopyPair& statusHeadline(HostStatus status);

// What the screen's decisions read of the page, as one value.
struct ConnectionView {
  HostStatus status = HostStatus::Loading;
  bool connectPhase = false;  // a connect is under way
  bool preparing = false;     // a setup runs
  bool migrationPending = false;
  bool ready = false;         // the device is set up
  bool busy = false;          // a blocking operation runs
  bool disconnecting = false;
  bool applyingLocation = false;
  bool resumed = true;
  bool hasNode = false;       // a node is shown
  bool probing = false;
  bool refreshing = false;
  bool setupRecoveryArmed = false;
  bool needsDiscovery = false;  // the host has no node: the first one is found by probing
};

// The screen's decisions, each a function of the view alone.
bool settingUp(const ConnectionView& v);
const CopyPair& headlineOf(const ConnectionView& v);
const CopyPair& subtitleOf(const ConnectionView& v);
QString mainIconOf(const ConnectionView& v);  // "spinner", "stop" or "power"
bool mainEnabled(const ConnectionView& v);
bool updateCardEnabled(const ConnectionView& v);
bool canCheckNode(const ConnectionView& v);
bool canChooseLocation(const ConnectionView& v);
// Whether a status refresh may start now: never two at once, nor while a blocking operation other
// than a disconnect runs, nor while the app is in the background.
bool refreshMayStart(const ConnectionView& v);
// Whether the first node choice may start, and whether one under way may still publish its result
// (its generations unchanged and the page's route current besides).
bool discoveryMayStart(const ConnectionView& v);
bool discoveryStillWanted(const ConnectionView& v);
// Whether the setup's automatic retry may be scheduled, and whether a due one may run.
bool setupRecoveryMayWait(const ConnectionView& v);
bool setupRecoveryMayRun(const ConnectionView& v);
// The node card's pill text for the node shown and its latest result, before the connected and
// checking overrides.
const CopyPair& nodePillText(const std::optional<QVariantMap>& measurement, bool previouslyConnected);
// A latency to the nearest whole millisecond (halves away from zero) with " ms", "—" without one.
QString latencyText(const std::optional<QVariantMap>& measurement);

class ConnectionPageState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  // The page: its route must be the current one for the first node choice to publish.
  Q_PROPERTY(QQuickItem* place READ place WRITE setPlace NOTIFY changed)
  // The update controller of the app root, when there is one: checks after setup and daily.
  Q_PROPERTY(kv::ui::ClientUpdateController* updates READ updates WRITE setUpdates NOTIFY changed)
  // The locale's tag ("en", "zh-CN"): the node catalog is listed in it.
  Q_PROPERTY(QString languageTag READ languageTag WRITE setLanguageTag NOTIFY changed)

  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(bool active READ active NOTIFY changed)
  Q_PROPERTY(bool connected READ connected NOTIFY changed)
  Q_PROPERTY(bool settingUp READ settingUp NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool preparing READ preparing NOTIFY changed)
  Q_PROPERTY(bool ready READ ready NOTIFY changed)
  Q_PROPERTY(bool disconnecting READ disconnecting NOTIFY changed)
  Q_PROPERTY(QString connectPhase READ connectPhase NOTIFY changed)
  Q_PROPERTY(QVariantMap headline READ headline NOTIFY changed)
  Q_PROPERTY(QVariantList headlineCandidates READ headlineCandidates CONSTANT)
  Q_PROPERTY(QVariantMap subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QVariantList subtitleCandidates READ subtitleCandidates CONSTANT)
  Q_PROPERTY(kv::ui::TrafficMeter* traffic READ traffic CONSTANT)
  // The main button: its label, its icon ("spinner", "stop", "power"), whether it can be pressed.
  Q_PROPERTY(QVariantMap mainLabel READ mainLabel NOTIFY changed)
  Q_PROPERTY(QString mainIcon READ mainIcon NOTIFY changed)
  Q_PROPERTY(bool mainEnabled READ mainEnabled NOTIFY changed)
  Q_PROPERTY(bool setupButtonShown READ setupButtonShown NOTIFY changed)
  Q_PROPERTY(QVariantMap setupLabel READ setupLabel NOTIFY changed)
  Q_PROPERTY(bool setupEnabled READ setupEnabled NOTIFY changed)
  // The failure notice: the stored message (shown through the texts layer's `text`), empty
  // while none is shown.
  Q_PROPERTY(QString failure READ failure NOTIFY changed)
  Q_PROPERTY(bool failureBusy READ failureBusy NOTIFY changed)
  Q_PROPERTY(qint64 failureToken READ failureToken NOTIFY changed)
  Q_PROPERTY(bool updateCardEnabled READ updateCardEnabled NOTIFY changed)
  Q_PROPERTY(QString deviceId READ deviceId NOTIFY changed)
  Q_PROPERTY(QString identityId READ identityId NOTIFY changed)
  // The node card.
  Q_PROPERTY(QString nodeId READ nodeId NOTIFY changed)
  Q_PROPERTY(QVariantMap displayNode READ displayNode NOTIFY changed)
  Q_PROPERTY(QVariantMap pillLabel READ pillLabel NOTIFY changed)
  Q_PROPERTY(bool pillActive READ pillActive NOTIFY changed)
  Q_PROPERTY(bool latencyShown READ latencyShown NOTIFY changed)
  Q_PROPERTY(QString latency READ latency NOTIFY changed)
  // Milliseconds since the epoch of the latest result, or null.
  Q_PROPERTY(QVariant measuredAt READ measuredAt NOTIFY changed)
  Q_PROPERTY(QString probeError READ probeError NOTIFY changed)
  Q_PROPERTY(bool probing READ probing NOTIFY changed)
  Q_PROPERTY(bool canCheckNode READ canCheckNode NOTIFY changed)
  Q_PROPERTY(bool canChooseLocation READ canChooseLocation NOTIFY changed)

 public:
  static constexpr qint64 kRefreshMs = 2'000;
  static constexpr qint64 kDisconnectRefreshMs = 250;
  static constexpr qint64 kUpdateCheckMs = 86'400'000;

  explicit ConnectionPageState(QObject* parent = nullptr);
  ~ConnectionPageState() override;

  // What the states made from now on use; null restores the app's own (the host channel, the
  // app's lifecycle, the shared probe queue, the real clock). Tests set theirs before the page is
  // made, since it starts at once.
  static void setDefaultChannel(MethodChannel* channel);
  static void setDefaultClock(UiClock* clock);
  static void setDefaultLifecycle(AppLifecycle* lifecycle);
  static void setDefaultProbeQueue(NodeProbeQueue* queue);

  void setChannel(MethodChannel& channel) { channel_ = &channel; }
  void setClock(UiClock& clock) { clock_ = &clock; }
  void setLifecycle(AppLifecycle* lifecycle) { lifecycle_ = lifecycle; }
  void setProbeQueue(NodeProbeQueue& queue) { queue_ = &queue; }

  QQuickItem* place() const { return place_; }
  void setPlace(QQuickItem* place);
  ClientUpdateController* updates() const;
  void setUpdates(ClientUpdateController* updates);
  const QString& languageTag() const { return languageTag_; }
  void setLanguageTag(const QString& tag);

  QString status() const { return statusWord(status_); }
  HostStatus hostStatus() const { return status_; }
  bool active() const { return isActiveStatus(status_); }
  bool connected() const { return status_ == HostStatus::Connected; }
  bool settingUp() const { return kv::ui::settingUp(view()); }
  bool busy() const { return busy_; }
  bool preparing() const { return preparing_; }
  bool ready() const { return ready_; }
  bool migrationPending() const { return migrationPending_; }
  bool disconnecting() const { return disconnecting_; }
  bool applyingLocation() const { return applyingLocation_; }
  bool resumed() const { return resumed_; }
  bool needsDiscovery() const { return needsDiscovery_; }
  bool discovering() const { return discovering_; }
  QString connectPhase() const { return connectPhase_.value_or(QString()); }
  const CopyPair& headlineText() const;
  const CopyPair& subtitleText() const;
  QVariantMap headline() const { return copyPairValue(headlineText()); }
  QVariantMap subtitle() const { return copyPairValue(subtitleText()); }
  static QVariantList headlineCandidates();
  static QVariantList subtitleCandidates();
  TrafficMeter* traffic() const { return traffic_; }
  QVariantMap mainLabel() const;
  QString mainIcon() const { return mainIconOf(view()); }
  bool mainEnabled() const { return kv::ui::mainEnabled(view()); }
  bool setupButtonShown() const { return !ready_ && !settingUp(); }
  QVariantMap setupLabel() const;
  bool setupEnabled() const { return !busy_ && !preparing_; }
  // The stored failure, set or not; `failure` is what the notice shows.
  const std::optional<QString>& error() const { return error_; }
  QString failure() const { return error_ && !settingUp() ? *error_ : QString(); }
  bool failureBusy() const { return busy_ || preparing_; }
  qint64 failureToken() const;
  bool updateCardEnabled() const { return kv::ui::updateCardEnabled(view()); }
  QString deviceId() const { return deviceId_.value_or(QString()); }
  QString identityId() const { return identityId_.value_or(QString()); }
  const QString& nodeId() const { return nodeId_; }
  const QString& selectedNodeId() const { return selectedNodeId_; }
  const std::optional<QVariantMap>& measurement() const { return measurement_; }
  QVariantMap displayNode() const;
  const CopyPair& pillText() const;
  QVariantMap pillLabel() const { return copyPairValue(pillText()); }
  bool pillActive() const;
  bool latencyShown() const;
  QString latency() const { return latencyText(measurement_); }
  QVariant measuredAt() const;
  QString probeError() const;
  bool probing() const { return probing_; }
  bool canCheckNode() const { return kv::ui::canCheckNode(view()); }
  bool canChooseLocation() const { return kv::ui::canChooseLocation(view()); }
  qint64 probeGeneration() const { return probeGeneration_; }
  qint64 operationGeneration() const { return operationGeneration_; }
  qint64 prepareGeneration() const { return prepareGeneration_; }
  qint64 statusGeneration() const { return statusGeneration_; }
  const SetupRecovery* setupRecovery() const { return recovery_.get(); }
  bool setupRecoveryArmed() const { return setupRecoveryArmed_; }
  bool setupRecoveryTimerArmed() const { return setupRecoveryTimer_ != nullptr; }

  // The main button: disconnects when the screen shows an active status, else connects.
  Q_INVOKABLE void pressMain();
  // "Retry setup".
  Q_INVOKABLE void retrySetup() { prepare(false); }
  // "Check connection": a prioritised probe of the node shown.
  Q_INVOKABLE void checkNode() { probeNode(); }
  // "Choose location": asks for the node list (nodeListRequested); its answer comes back
  // through nodeListClosed.
  Q_INVOKABLE void chooseLocation();
  // The node list's answer: a map of the picked node, or null when the user went back.
  Q_INVOKABLE void nodeListClosed(const QVariant& answer);
  // The local time of day of a result's "measuredAt" in the locale of `languageTag`.
  Q_INVOKABLE QString timeOfDay(const QVariant& msSinceEpoch, const QString& languageTag) const;

  // One event of the host ("nodeProbeProgress", "probeNetworkChanged"); others are ignored.
  void hostEvent(const QString& method, const QVariant& arguments);

  void classBegin() override {}
  void componentComplete() override { start(); }
  // The page's start: the first status refresh, the first setup and the timers.
  void start();
  // The page's end: nothing it started changes it afterwards.
  void dispose();

  // Operations the screen runs on its own (public for the tests).
  using Done = std::function<void()>;
  void refresh(Done done = {});
  void prepare(bool automatic);
  void probeNode();
  void discoverInitialNodes();

 signals:
  void changed();
  // The node list should be opened with the node shown now.
  void nodeListRequested(const QString& currentNodeId);

 private:
  using Outcome = std::optional<ChannelFailure>;
  using Finish = std::function<void(Outcome)>;
  using Action = std::function<void(Finish)>;

  bool mounted() const { return started_ && !disposed_; }
  ConnectionView view() const;
  void call(const QString& method, const QVariant& arguments, std::function<void(const ChannelReply&)> then);
  void afterStatus(qint64 operation, Done finish);
  void readConnectionError(qint64 operation, Done finish);
  void refreshEnded(qint64 prepareAtStart, qint64 operationAtStart, const Done& done);
  void refreshTraffic(qint64 operation);
  void applyStatus(HostStatus read);
  void perform(Action action, bool blocking, Done then = {});
  void showFailure(const ChannelFailure& failure);
  void connectNow(Finish finish);
  void disconnectNow(Finish finish);
  void setupAction(const QString& requestId, Finish finish);
  void applySummary(const QVariantMap& summary);
  void readDeviceFacts(Done then);
  void scheduleSetupRecovery();
  void setupRecoveryDue();
  void probeNetworkChanged();
  void lifecycleChanged();
  void checkUpdates();
  bool routeIsCurrent() const;
  void notify() { emit changed(); }

  MethodChannel* channel_;
  UiClock* clock_;
  QPointer<AppLifecycle> lifecycle_;
  NodeProbeQueue* queue_;
  QPointer<QQuickItem> place_;
  QPointer<ClientUpdateController> updates_;
  QString languageTag_ = QStringLiteral("en");
  const quint64 identity_;  // this page's number, part of its setup request ids
  bool started_ = false;
  bool disposed_ = false;
  QMetaObject::Connection lifecycleConnection_;
  QMetaObject::Connection queueConnection_;

  HostStatus status_ = HostStatus::Loading;
  qint64 statusGeneration_ = 0;
  bool refreshing_ = false;
  bool resumed_ = true;
  bool disconnecting_ = false;
  std::optional<QString> connectPhase_;
  bool busy_ = false;
  qint64 operationGeneration_ = 0;
  std::optional<QString> error_;
  std::optional<QString> lastConnectionError_;
  bool preparing_ = false;
  qint64 prepareGeneration_ = 0;
  QString prepareRequestId_;
  bool ready_ = false;
  bool migrationPending_ = false;
  bool setupRecoveryArmed_ = false;
  bool networkChanged_ = false;
  std::unique_ptr<UiTimer> setupRecoveryTimer_;
  std::unique_ptr<SetupRecovery> recovery_;
  std::optional<QString> deviceId_;
  std::optional<QString> identityId_;
  QString nodeId_;
  QString selectedNodeId_;
  QVariant nodeName_;
  QVariantMap node_;
  std::optional<QVariantMap> measurement_;
  bool needsDiscovery_ = false;
  bool discovering_ = false;
  bool discoveryRerun_ = false;
  qint64 discoveryGeneration_ = 0;
  bool applyingLocation_ = false;
  bool choosingLocation_ = false;
  bool probing_ = false;
  qint64 probeGeneration_ = 0;
  std::optional<QString> probeError_;
  QString reprobeNodeId_;
  bool reprobePending_ = false;
  TrafficMeter* traffic_;
  bool trafficLoading_ = false;
  RepeatingUiTimer refreshTimer_;
  RepeatingUiTimer updateTimer_;
  RepeatingUiTimer disconnectTimer_;
};

}  // namespace kv::ui
