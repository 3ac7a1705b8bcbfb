/*
 * Runs the connection screen: it polls the host's status, carries out connect, disconnect and
 * location changes, sets the device up and finds and measures a node. Free functions decide texts
 * and permissions from a ConnectionView snapshot, so the rules stay apart from the state that
 * view() copies. Host calls are asynchronous; counters for operations, setups, statuses, probes
 * and discoveries are noted when work starts and compared when its reply arrives, which drops
 * stale answers. perform() wraps each user operation and ends it with a refresh. start() has to
 * run before setup, because it creates the recovery object that prepare() uses.
 */
#include "connection/connection_page.h"

#include "channel/host_channel.h"
#include "channel/variant_util.h"
#include "nodes/node_probe_queue.h"
#include "nodes/node_recommendation.h"
#include "nodes/nodes.h"
#include "shell/app_lifecycle.h"
#include "shell/navigator.h"
#include "texts/app_language.h"
#include "updates/client_updates.h"

#include <QDateTime>
#include <QJSValue>
#include <QJsonDocument>
#include <QLocale>
#include <QRegularExpression>

#include <atomic>
#include <cmath>

namespace kv::ui {
namespace text = connection_text;
namespace {

// Process-wide replacements for what a page works with. A null field makes the constructor take
// the shared instance, and the fields are read only there, so a change does not reach pages that
// already exist.
struct Defaults {
  MethodChannel* channel = nullptr;
  UiClock* clock = nullptr;
  AppLifecycle* lifecycle = nullptr;
  NodeProbeQueue* queue = nullptr;
};
Defaults& defaults() {
  static Defaults d;
  return d;
}

// Prefixes the setup request id, so two pages of one process that are both at the same setup
// counter still send different ids. The first page gets 1.
quint64 nextPageIdentity() {
  static std::atomic<quint64> last{0};
  return ++last;
}

QString textOf(const QVariant& v) { return isTextValue(v) ? v.toString() : QString(); }
// Also true for a key missing from a map, because QVariantMap::value returns an invalid variant
// for it; the field lookup in nodeListClosed depends on that.
bool isNull(const QVariant& v) { return !v.isValid() || v.isNull(); }

// Each status with its word and headline; Unknown stands for every other word.
struct StatusRow {
  HostStatus status;
  const char* word;
  const CopyPair* headline;
};
// Unknown has to stay the last row, since rowOf falls back to the last one for a status it does
// not find.
constexpr StatusRow kStatuses[] = {
    {HostStatus::Loading, "loading", &text::kReadingStatus},
    {HostStatus::Disconnected, "disconnected", &text::kDisconnected},
    {HostStatus::Connecting, "connecting", &text::kConnecting},
    {HostStatus::Connected, "connected", &text::kConnected},
    {HostStatus::Reconnecting, "reconnecting", &text::kReconnecting},
    {HostStatus::Disconnecting, "disconnecting", &text::kDisconnecting},
    {HostStatus::Unknown, "unknown", &text::kUnknown},
};

const StatusRow& rowOf(HostStatus status) {
  for (const auto& row : kStatuses) {
    if (row.status == status) return row;
  }
  return kStatuses[std::size(kStatuses) - 1];
}

}  // namespace

// The comparison is exact and case-sensitive, so "Connected" gives Unknown while "connected" gives
// Connected.
HostStatus hostStatusOf(const QString& word) {
  for (const auto& row : kStatuses) {
    if (word == QLatin1String(row.word)) return row.status;
  }
  return HostStatus::Unknown;
}

QString statusWord(HostStatus status) { return QString::fromLatin1(rowOf(status).word); }

// Loading and Unknown are neither active nor moving. They therefore offer no disconnect, and
// mainEnabled refuses a connect for them as well.
bool isActiveStatus(HostStatus status) { return status == HostStatus::Connected || isMovingStatus(status); }

bool isMovingStatus(HostStatus status) {
  return status == HostStatus::Connecting || status == HostStatus::Reconnecting || status == HostStatus::Disconnecting;
}

const CopyPair& statusHeadline(HostStatus status) { return *rowOf(status).headline; }

// A repeated setup of a page that is already ready does not count: prepare() leaves ready_ alone,
// so the screen keeps its normal status texts meanwhile.
bool settingUp(const ConnectionView& v) {
  return (v.preparing || v.migrationPending) && !v.ready && !isActiveStatus(v.status);
}

// The connect phase has to come first: while a connect is running no refresh starts, so the status
// still says what it said before the press, usually "disconnected".
const CopyPair& headlineOf(const ConnectionView& v) {
  if (v.connectPhase) return text::kConnecting;
  if (settingUp(v)) return text::kPreparingSecure;
  if (v.applyingLocation) return text::kPreparingLocation;
  return statusHeadline(v.status);
}

const CopyPair& subtitleOf(const ConnectionView& v) {
  if (settingUp(v) || v.connectPhase || v.disconnecting) return text::kBlank;
  if (v.status == HostStatus::Connected) return text::kTrafficRouted;
  if (isActiveStatus(v.status)) return text::kWaitingForTunnel;
  return text::kChooseToConnect;
}

QString mainIconOf(const ConnectionView& v) {
  if (settingUp(v) || v.connectPhase || v.disconnecting || isMovingStatus(v.status)) return QStringLiteral("spinner");
  // Of the active statuses only Connected gets this far, because the moving ones have already
  // returned the spinner.
  return isActiveStatus(v.status) ? QStringLiteral("stop") : QStringLiteral("power");
}

// An active connection can be ended even when the device is not ready or no node is known, so the
// readiness checks come after that case. With status Unknown, no busy operation, a ready device
// and a node, the result is still false.
bool mainEnabled(const ConnectionView& v) {
  if (v.busy || v.disconnecting) return false;
  if (isActiveStatus(v.status)) return true;
  return v.ready && v.hasNode && v.status == HostStatus::Disconnected;
}

bool updateCardEnabled(const ConnectionView& v) {
  return !v.busy && !v.preparing && !v.applyingLocation && v.resumed && v.status != HostStatus::Loading &&
         !isMovingStatus(v.status);
}

bool canCheckNode(const ConnectionView& v) { return !v.busy && !v.probing && !isActiveStatus(v.status) && v.hasNode; }

bool canChooseLocation(const ConnectionView& v) {
  return v.ready && !v.busy && !v.probing && !isActiveStatus(v.status);
}

bool discoveryMayStart(const ConnectionView& v) { return v.resumed && v.ready && v.needsDiscovery; }

bool discoveryStillWanted(const ConnectionView& v) {
  return v.resumed && v.needsDiscovery && !v.busy && !v.applyingLocation && v.status == HostStatus::Disconnected;
}

// A disconnect is a busy operation too, but its progress is seen only by reading the status, so it
// is exempt from the busy rule.
bool refreshMayStart(const ConnectionView& v) { return !v.refreshing && (!v.busy || v.disconnecting) && v.resumed; }

bool setupRecoveryMayWait(const ConnectionView& v) {
  return v.resumed && v.setupRecoveryArmed && !v.ready && !v.preparing && !v.busy;
}

// Waiting is allowed in any status but running only while disconnected, so a timer may be pending
// during a connection and find on expiry that it cannot act yet.
bool setupRecoveryMayRun(const ConnectionView& v) {
  return setupRecoveryMayWait(v) && !v.disconnecting && v.status == HostStatus::Disconnected;
}

// The order of the checks sets the priority: a result that is both incomplete and reachable shows
// as incomplete, and a disabled node shows as disabled whatever its probe found.
const CopyPair& nodePillText(const std::optional<QVariantMap>& measurement, bool previouslyConnected) {
  if (!measurement) return previouslyConnected ? text::kPreviouslyConnected : text::kNotChecked;
  if (isFalseValue(measurement->value(QStringLiteral("enabled")))) return text::kNodeDisabled;
  if (isTrueValue(measurement->value(QStringLiteral("incomplete")))) return text::kCheckIncomplete;
  if (isTrueValue(measurement->value(QStringLiteral("reachable")))) return text::kReachable;
  return text::kUnreachable;
}

QString latencyText(const std::optional<QVariantMap>& measurement) {
  const std::optional<double> latency = measurement ? usableLatency(*measurement) : std::nullopt;
  if (!latency) return QStringLiteral("\u2014");
  // Rounded to whole milliseconds with halves going up, so 42.5 shows as "43 ms".
  return QStringLiteral("%1 ms").arg(static_cast<qint64>(std::round(*latency)));
}

void ConnectionPageState::setDefaultChannel(MethodChannel* channel) { defaults().channel = channel; }
void ConnectionPageState::setDefaultClock(UiClock* clock) { defaults().clock = clock; }
void ConnectionPageState::setDefaultLifecycle(AppLifecycle* lifecycle) { defaults().lifecycle = lifecycle; }
void ConnectionPageState::setDefaultProbeQueue(NodeProbeQueue* queue) { defaults().queue = queue; }

ConnectionPageState::ConnectionPageState(QObject* parent)
    : QObject(parent),
      channel_(defaults().channel != nullptr ? defaults().channel : hostChannel()),
      clock_(defaults().clock != nullptr ? defaults().clock : &systemUiClock()),
      lifecycle_(defaults().lifecycle != nullptr ? defaults().lifecycle : &appLifecycle()),
      queue_(defaults().queue != nullptr ? defaults().queue : &NodeProbeQueue::shared()),
      identity_(nextPageIdentity()),
      traffic_(new TrafficMeter(this)) {}

ConnectionPageState::~ConnectionPageState() { dispose(); }

void ConnectionPageState::setPlace(QQuickItem* place) {
  if (place_ == place) return;
  place_ = place;
  notify();
}

ClientUpdateController* ConnectionPageState::updates() const { return updates_; }

void ConnectionPageState::setUpdates(ClientUpdateController* updates) {
  if (updates_ == updates) return;
  updates_ = updates;
  notify();
}

void ConnectionPageState::setLanguageTag(const QString& tag) {
  if (languageTag_ == tag) return;
  languageTag_ = tag;
  notify();
}

// --- What the screen shows -------------------------------------------------------------------

ConnectionView ConnectionPageState::view() const {
  ConnectionView v;
  v.status = status_;
  v.connectPhase = connectPhase_.has_value();
  v.preparing = preparing_;
  v.migrationPending = migrationPending_;
  v.ready = ready_;
  v.busy = busy_;
  v.disconnecting = disconnecting_;
  v.applyingLocation = applyingLocation_;
  v.resumed = resumed_;
  v.hasNode = !nodeId_.isEmpty();
  v.probing = probing_;
  v.refreshing = refreshing_;
  v.setupRecoveryArmed = setupRecoveryArmed_;
  v.needsDiscovery = needsDiscovery_;
  return v;
}

const CopyPair& ConnectionPageState::headlineText() const { return headlineOf(view()); }

const CopyPair& ConnectionPageState::subtitleText() const { return subtitleOf(view()); }

// Holds every pair headlineOf can return; a new headline there has to be added here as well.
QVariantList ConnectionPageState::headlineCandidates() {
  QVariantList out;
  for (const CopyPair* pair : {&text::kReadingStatus, &text::kDisconnected, &text::kConnecting, &text::kConnected,
                               &text::kReconnecting, &text::kDisconnecting, &text::kUnknown, &text::kPreparingSecure,
                               &text::kPreparingLocation}) {
    out.push_back(copyPairValue(*pair));
  }
  return out;
}

// The blank subtitle that subtitleOf can also return is left out.
QVariantList ConnectionPageState::subtitleCandidates() {
  return {copyPairValue(text::kChooseToConnect), copyPairValue(text::kWaitingForTunnel),
          copyPairValue(text::kTrafficRouted)};
}

QVariantMap ConnectionPageState::mainLabel() const {
  return copyPairValue(active() ? text::kDisconnect : text::kConnect);
}

QVariantMap ConnectionPageState::setupLabel() const {
  return copyPairValue(preparing_ ? text::kPreparingConfiguration : text::kRetrySetup);
}

// Operation counter 1 with setup counter 2 gives 4294967298. Pairs stay distinct as long as the
// setup counter fits in the low 32 bits.
qint64 ConnectionPageState::failureToken() const {
  // One value per pair of counters: a new operation or setup shows the same message again.
  return (operationGeneration_ << 32) ^ prepareGeneration_;
}

// Lays the measurement over the node, key by key, so newer values win and keys found only in the
// node remain.
QVariantMap ConnectionPageState::displayNode() const {
  QVariantMap display = node_;
  if (!measurement_) return display;
  for (auto it = measurement_->begin(); it != measurement_->end(); ++it) {
    const bool localised = it.key() == QLatin1String("nameI18n") || it.key() == QLatin1String("regionI18n");
    // A measurement without usable localised names must not wipe out those the node already has;
    // it replaces them only with another map.
    if (localised && !mapOf(it.value()) && mapOf(node_.value(it.key()))) continue;
    display.insert(it.key(), it.value());
  }
  return display;
}

const CopyPair& ConnectionPageState::pillText() const {
  if (connected()) return text::kConnectedPill;
  // An earlier measurement stays on the pill while a new probe runs, so "checking" appears only
  // when there is nothing to show yet.
  if (probing_ && !measurement_) return text::kCheckingLocation;
  return nodePillText(measurement_, !nodeId_.isEmpty() && nodeId_ == reprobeNodeId_);
}

// Stricter than the pill's text: a cached result may read as reachable but does not make the pill
// active, since it was not measured just now.
bool ConnectionPageState::pillActive() const {
  if (connected()) return true;
  if (!measurement_) return false;
  const QVariantMap& m = *measurement_;
  return isTrueValue(m.value(QStringLiteral("enabled"))) && isTrueValue(m.value(QStringLiteral("reachable"))) &&
         !isTrueValue(m.value(QStringLiteral("incomplete"))) && !isTrueValue(m.value(QStringLiteral("fromCache")));
}

bool ConnectionPageState::latencyShown() const {
  // While connected, a missing latency hides the field instead of showing the dash from
  // latencyText.
  return !connected() || (measurement_ && usableLatency(*measurement_));
}

QVariant ConnectionPageState::measuredAt() const {
  if (!measurement_) return QVariant::fromValue(nullptr);
  const QVariant at = measurement_->value(QStringLiteral("measuredAt"));
  bool ok = false;
  const double ms = at.toDouble(&ok);
  if (!ok || isTextValue(at) || at.typeId() == QMetaType::Bool || !std::isfinite(ms)) return QVariant::fromValue(nullptr);
  return ms;
}

QString ConnectionPageState::probeError() const {
  return !connected() && probeError_ ? *probeError_ : QString();
}

QString ConnectionPageState::timeOfDay(const QVariant& msSinceEpoch, const QString& languageTag) const {
  bool ok = false;
  const double ms = msSinceEpoch.toDouble(&ok);
  // The range check comes before the cast to qint64, which is undefined for a double that does not
  // fit.
  if (!ok || !std::isfinite(ms) || std::fabs(ms) > 8.64e15) return QString();
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms)).toLocalTime();
  return QLocale(languageTag).toString(at.time(), QLocale::ShortFormat);
}

// --- Lifecycle ---------------------------------------------------------------------------------

void ConnectionPageState::start() {
  // A second call does nothing, so timers and connections exist once per page.
  if (started_) return;
  started_ = true;
  // Created before any signal is connected and before prepare(), since the handlers and the setup
  // use recovery_ without a null check.
  recovery_ = std::make_unique<SetupRecovery>(*clock_);
  if (lifecycle_) {
    lifecycleConnection_ = connect(lifecycle_, &AppLifecycle::stateChanged, this, &ConnectionPageState::lifecycleChanged);
  }
  queueConnection_ = connect(queue_, &NodeProbeQueue::invalidated, this, &ConnectionPageState::probeNetworkChanged);
  if (auto* host = dynamic_cast<WindowsHostChannel*>(channel_)) {
    host->setMethodCallHandler([self = QPointer<ConnectionPageState>(this)](const QString& method, const QVariant& args) {
      if (self) self->hostEvent(method, args);
    });
  }
  // This status request goes out before prepare() raises the setup counter. Its reply is still
  // accepted while the setup runs; if it arrives after the setup has ended it is dropped, and
  // refreshEnded reads again.
  refresh();
  prepare(false);
  refreshTimer_.start(*clock_, kRefreshMs, [this] { refresh(); });
  // A tick during a setup is skipped without loss, because the end of prepare() checks for updates
  // itself when the page is resumed.
  updateTimer_.start(*clock_, kUpdateCheckMs, [this] {
    if (mounted() && resumed_ && !preparing_) checkUpdates();
  });
}

void ConnectionPageState::dispose() {
  // A page that never started has nothing to undo, and returning here also keeps it from clearing
  // an event handler on the channel that a started page may have set.
  if (disposed_ || !started_) {
    disposed_ = true;
    return;
  }
  disposed_ = true;
  // Raising this counter and the probe counter makes the validity checks of queued discovery and
  // node probes fail.
  ++discoveryGeneration_;
  setupRecoveryTimer_.reset();
  ++probeGeneration_;
  refreshTimer_.cancel();
  updateTimer_.cancel();
  disconnectTimer_.cancel();
  disconnect(lifecycleConnection_);
  disconnect(queueConnection_);
  if (auto* host = dynamic_cast<WindowsHostChannel*>(channel_)) host->setMethodCallHandler({});
}

void ConnectionPageState::lifecycleChanged() {
  if (!mounted() || !lifecycle_) return;
  const bool nowResumed = lifecycle_->resumed();
  if (nowResumed && !preparing_) checkUpdates();
  // Set before the calls below, because refresh, discovery and setup recovery each refuse to start
  // while the page is not resumed.
  resumed_ = nowResumed;
  if (!resumed_) {
    setupRecoveryTimer_.reset();
    queue_->clearHistory();
  }
  // Rates across a pause would average over time the user did not see.
  traffic_->reset();
  notify();
  if (resumed_) {
    refresh();
    // Comes before scheduling, because scheduleSetupRecovery asks recovery_ for the delay as it
    // stands at that moment.
    recovery_->recoveredNetwork();
    scheduleSetupRecovery();
    if (needsDiscovery_) discoverInitialNodes();
  }
}

void ConnectionPageState::hostEvent(const QString& method, const QVariant& arguments) {
  if (method == QLatin1String("nodeProbeProgress")) {
    queue_->progress(arguments);
  } else if (method == QLatin1String("probeNetworkChanged")) {
    queue_->invalidate();
  }
}

void ConnectionPageState::checkUpdates() {
  if (updates_) updates_->check(false);
}

// A page without a place, or whose place belongs to no route, counts as current. Discovery checks
// this at each step, so it stops publishing nodes once another route covers the page.
bool ConnectionPageState::routeIsCurrent() const {
  if (!place_) return true;
  const Route* route = Navigator::routeOf(place_);
  return route == nullptr || route->isCurrent();
}

// Replies to a destroyed or disposed page are dropped and `then` never runs. This check is what
// lets the callbacks passed in here capture plain `this`. As long as the page lives, a failed
// reply reaches `then` like a successful one, so each caller has to test ok().
void ConnectionPageState::call(const QString& method, const QVariant& arguments,
                               std::function<void(const ChannelReply&)> then) {
  channel_->invokeMethod(method, arguments,
                         [self = QPointer<ConnectionPageState>(this), then = std::move(then)](const ChannelReply& reply) {
                           if (self && self->mounted()) then(reply);
                         });
}

// --- Status refresh ----------------------------------------------------------------------------

void ConnectionPageState::refresh(Done done) {
  // `done` runs even when no refresh may start, for example while paused or when another one is
  // running. The end of a setup or location change hangs on it and would otherwise never come.
  if (!mounted() || !refreshMayStart(view())) {
    if (done) done();
    return;
  }
  refreshing_ = true;
  const qint64 prepareAtStart = prepareGeneration_;
  const qint64 operationAtStart = operationGeneration_;
  Done finish = [this, prepareAtStart, operationAtStart, done] {
    refreshEnded(prepareAtStart, operationAtStart, done);
  };
  call(QStringLiteral("status"), QVariant(), [this, prepareAtStart, operationAtStart, finish](const ChannelReply& reply) {
    // A reply is stale once an operation has started since the request, or once a setup has
    // started or ended and none is running now. A setup still in progress does not make it stale,
    // so the screen shows the status during a long setup.
    bool drop = !reply.ok() || operationGeneration_ != operationAtStart ||
                (prepareGeneration_ != prepareAtStart && !preparing_);
    const bool readable = reply.ok() && isTextValue(reply.value());
    // A successful reply that is not text counts as the word "unknown", which the check below lets
    // through during a disconnect. An unfamiliar word such as "paused" also maps to Unknown but is
    // held back there, because the word itself is compared.
    const QString word = readable ? reply.value().toString() : statusWord(HostStatus::Unknown);
    const HostStatus read = hostStatusOf(word);
    // The screen keeps showing "Disconnecting" until the host says the connection has gone (or
    // answers what the screen cannot tell).
    if (!drop && disconnecting_ && read != HostStatus::Disconnected && word != statusWord(HostStatus::Unknown)) {
      drop = true;
    }
    if (drop) return finish();
    applyStatus(read);
    afterStatus(operationAtStart, finish);
  });
}

void ConnectionPageState::applyStatus(HostStatus read) {
  // Counts changes, not reads: polling "connected" twice leaves it alone, so error and traffic
  // requests already under way stay valid.
  if (read != status_) ++statusGeneration_;
  status_ = read;
  // Whatever status gets this far ends the disconnecting stage, so callers have to filter out
  // answers that come too early, as refresh() does.
  if (disconnecting_) {
    disconnecting_ = false;
    disconnectTimer_.cancel();
  }
  if (status_ != HostStatus::Connected) {
    traffic_->reset();
  } else if (!nodeId_.isEmpty()) {
    // Remembered on each connected read, so that readConnectionError can measure this node again
    // after the connection ends and nodePillText can call it previously connected.
    reprobeNodeId_ = nodeId_;
    reprobePending_ = true;
  }
  notify();
}

// Second step of a refresh. A pending address migration is polled here, and its completion makes
// the page ready without another setup. Each path has to reach `finish` in the end: it clears
// refreshing_, and without that no later refresh could start.
void ConnectionPageState::afterStatus(qint64 operation, Done finish) {
  if (!migrationPending_ || preparing_) return readConnectionError(operation, std::move(finish));
  call(QStringLiteral("connectionMigrationStatus"), QVariant(), [this, operation, finish](const ChannelReply& reply) {
    if (reply.ok() && operationGeneration_ == operation) {
      const std::optional<QVariantMap> result = mapOf(reply.value());
      if (result && isTrueValue(result->value(QStringLiteral("completed")))) {
        migrationPending_ = false;
        ready_ = true;
        notify();
      }
    }
    readConnectionError(operation, finish);
  });
}

void ConnectionPageState::readConnectionError(qint64 operation, Done finish) {
  const qint64 statusAtRead = statusGeneration_;
  call(QStringLiteral("connectionError"), QVariant(), [this, operation, statusAtRead, finish](const ChannelReply& reply) {
    // An error read before the status changed belongs to the earlier status, so both counters have
    // to match before it is shown or cleared.
    if (reply.ok() && operationGeneration_ == operation && statusGeneration_ == statusAtRead && !disconnecting_) {
      const QString message = textOf(reply.value());
      if (!message.isEmpty()) {
        // Kept in both fields so that a later empty answer can tell the host's error from one that
        // showFailure set. If the host reported "A" and an operation then failed with "B", the
        // empty answer leaves "B" on screen.
        error_ = message;
        lastConnectionError_ = message;
      } else {
        // Only the host's own error goes with it; a failure shown by an operation stays.
        if (error_ && lastConnectionError_ && *error_ == *lastConnectionError_) error_.reset();
        lastConnectionError_.reset();
      }
      notify();
    }
    if (status_ == HostStatus::Disconnected && reprobePending_ && nodeId_ == reprobeNodeId_) {
      // The node that was connected is measured again once the connection has ended.
      reprobePending_ = false;
      probeNode();
    }
    // `finish` does not wait for the traffic figures, so a slow answer to them cannot hold up the
    // next status refresh.
    if (status_ == HostStatus::Connected) refreshTraffic(operation);
    finish();
  });
}

void ConnectionPageState::refreshEnded(qint64 prepareAtStart, qint64 operationAtStart, const Done& done) {
  // Cleared first, because the repeat below goes through refreshMayStart, which refuses while a
  // refresh is running.
  refreshing_ = false;
  // Also the way back for a retry that came due at a moment when it could not run: it is still
  // armed, and each finished refresh schedules it again.
  if (setupRecoveryArmed_) scheduleSetupRecovery();
  // An operation or setup began or ended meanwhile: what was read may be stale, so read again.
  if (mounted() && (!busy_ || disconnecting_) && !preparing_ &&
      (prepareGeneration_ != prepareAtStart || operationGeneration_ != operationAtStart)) {
    refresh();
  }
  if (done) done();
}

void ConnectionPageState::refreshTraffic(qint64 operation) {
  if (trafficLoading_ || disconnecting_) return;
  trafficLoading_ = true;
  const qint64 statusAtRead = statusGeneration_;
  call(QStringLiteral("trafficStats"), QVariant(), [this, operation, statusAtRead](const ChannelReply& reply) {
    // Cleared before any return, whether the call failed or not; left set, it would block every
    // later traffic read.
    trafficLoading_ = false;
    const bool current = operation == operationGeneration_ && statusAtRead == statusGeneration_ && !disconnecting_;
    if (!reply.ok()) {
      if (current) traffic_->reset();
      return;
    }
    QVariant value = reply.value();
    // Traffic may come as JSON text or as a map. Text that does not parse gives a null document
    // and ends up as an empty sample.
    if (isTextValue(value)) value = QJsonDocument::fromJson(value.toString().toUtf8()).toVariant();
    const QVariantMap sample = mapOf(value).value_or(QVariantMap());
    if (current && resumed_ && status_ == HostStatus::Connected) traffic_->sample(sample);
  });
}

// --- User operations ---------------------------------------------------------------------------

void ConnectionPageState::perform(Action action, bool blocking, Done then) {
  if (blocking) {
    ++operationGeneration_;
    busy_ = true;
  }
  error_.reset();
  notify();
  action([self = QPointer<ConnectionPageState>(this), blocking, then = std::move(then)](Outcome failure) {
    if (!self || !self->mounted()) return;
    if (failure) self->showFailure(*failure);
    // Has to be cleared before the refresh below, which would otherwise be refused outside a
    // disconnect.
    if (blocking) self->busy_ = false;
    self->notify();
    self->refresh(then);
  });
}

// A cancelled request leaves the screen without a message. In the other cases the text is fixed
// here, so switching the language later does not change a message already shown.
void ConnectionPageState::showFailure(const ChannelFailure& failure) {
  if (failure.code == QLatin1String("request_cancelled")) return;
  if (failure.code == QLatin1String("certificate_date_invalid")) {
    error_ = QString::fromUtf8(appUsesChinese() ? text::kCertificateDateInvalid.zh : text::kCertificateDateInvalid.en);
  } else if (failure.message && !failure.message->isEmpty()) {
    error_ = *failure.message;
  } else {
    error_ = QString::fromUtf8(text::kRequestIncomplete);
  }
}

void ConnectionPageState::pressMain() {
  if (!mounted() || !mainEnabled()) return;
  // The status shown decides, not one read now.
  const bool disconnect = active();
  perform(
      [this, disconnect](Finish finish) {
        if (disconnect) return disconnectNow(std::move(finish));
        // A probe result that arrives during the connection would describe the old path.
        ++probeGeneration_;
        // The running probe's closing callback now fails its counter check and will not clear this
        // flag, so it is cleared here.
        probing_ = false;
        probeError_.reset();
        connectNow(std::move(finish));
      },
      true);
}

// Sends selectNode first when the shown node is not the one the host has, then connect, then reads
// the status. With nodeId_ "b" and selectedNodeId_ "a" all three calls go out; with "a" in both,
// only the last two.
void ConnectionPageState::connectNow(Finish finish) {
  auto connectStep = [this, finish] {
    connectPhase_ = QStringLiteral("starting");
    notify();
    call(QStringLiteral("connect"), QVariant(), [this, finish](const ChannelReply& reply) {
      // The channel read the host's status with the reply; it is shown before the phase clears,
      // so the screen never falls back to the status of before the connect (a Connect button
      // that only answers "busy", or a failure over "Reconnecting").
      call(QStringLiteral("status"), QVariant(), [this, finish, reply](const ChannelReply& status) {
        // If this read fails the old status stays, and the refresh that perform() starts
        // afterwards tries again.
        if (status.ok() && isTextValue(status.value())) applyStatus(hostStatusOf(status.value().toString()));
        connectPhase_.reset();
        // Not treated as a failure: the page goes back to its setup look, and afterStatus polls
        // the migration during refreshes until the host reports it completed.
        if (!reply.ok() && reply.failure().code == QLatin1String("address_migration_pending")) {
          migrationPending_ = true;
          ready_ = false;
          notify();
          return finish(std::nullopt);
        }
        notify();
        finish(reply.ok() ? Outcome() : Outcome(reply.failure()));
      });
    });
  };
  if (nodeId_.isEmpty() || nodeId_ == selectedNodeId_) return connectStep();
  // The host learns a node found by discovery or chosen in the list only now.
  const QString id = nodeId_;
  call(QStringLiteral("selectNode"), QVariantMap{{QStringLiteral("id"), id}},
       [this, id, finish, connectStep](const ChannelReply& reply) {
         // The connect phase has not been set yet at this point, so a refused node needs nothing
         // undone.
         if (!reply.ok()) return finish(reply.failure());
         selectedNodeId_ = id;
         needsDiscovery_ = false;
         connectStep();
       });
}

void ConnectionPageState::disconnectNow(Finish finish) {
  disconnecting_ = true;
  // The status is set by hand here rather than through applyStatus, so the counter has to be
  // raised here too; error and traffic replies requested before the press are then dropped.
  ++statusGeneration_;
  status_ = HostStatus::Disconnecting;
  traffic_->reset();
  disconnectTimer_.start(*clock_, kDisconnectRefreshMs, [this] { refresh(); });
  notify();
  call(QStringLiteral("disconnect"), QVariant(), [this, finish](const ChannelReply& reply) {
    if (!reply.ok()) {
      // status_ still says Disconnecting after a failure. Clearing the flag lets the refresh that
      // follows `finish` accept whatever the host reports, "connected" included.
      disconnecting_ = false;
      disconnectTimer_.cancel();
      notify();
      return finish(reply.failure());
    }
    // disconnecting_ stays set on success: the reply only ends the request, and applyStatus clears
    // the flag once a refresh has read a status it accepts.
    finish(std::nullopt);
  });
}

// --- Device setup and its recovery -------------------------------------------------------------

void ConnectionPageState::prepare(bool automatic) {
  if (!mounted() || preparing_) return;
  if (!automatic) recovery_->begin();
  setupRecoveryTimer_.reset();
  setupRecoveryArmed_ = false;
  networkChanged_ = false;
  // The device's registration may change with the setup: earlier results describe another state.
  queue_->invalidate(false);
  ++prepareGeneration_;
  preparing_ = true;
  // Page 3 at setup counter 5 sends "3:5".
  const QString requestId = QStringLiteral("%1:%2").arg(identity_).arg(prepareGeneration_);
  prepareRequestId_ = requestId;
  notify();
  // Not blocking: busy_ and the operation counter stay untouched, so status refreshes go on during
  // the setup.
  perform([this, requestId](Finish finish) { setupAction(requestId, std::move(finish)); }, false,
          [this, requestId] {
            if (prepareRequestId_ == requestId) prepareRequestId_.clear();
            ++prepareGeneration_;
            preparing_ = false;
            notify();
            refresh();
            if (setupRecoveryArmed_) {
              // A network change during the setup told recovery_ at once, but the failure was
              // recorded only after that, so it is told again before the delay is asked for.
              // prepare() cleared the flag at its start, so it speaks for this setup alone.
              if (networkChanged_) recovery_->recoveredNetwork();
              scheduleSetupRecovery();
            }
            // Runs only now because discovery needs ready_, which applySummary sets during the
            // setup.
            if (ready_ && needsDiscovery_) discoverInitialNodes();
            if (resumed_) checkUpdates();
          });
}

void ConnectionPageState::setupAction(const QString& requestId, Finish finish) {
  const QVariantMap arguments{{QStringLiteral("timeoutMillis"), recovery_->attemptBudgetMs()},
                              {QStringLiteral("requestId"), requestId}};
  call(QStringLiteral("prepareDevice"), arguments, [this, finish](const ChannelReply& reply) {
    if (!reply.ok()) {
      // Only this failure arms an automatic retry; after other codes the page waits for another
      // call to prepare().
      if (reply.failure().code == QLatin1String("trusted_time_unavailable")) {
        setupRecoveryArmed_ = true;
        recovery_->failed();
      }
      const ChannelFailure failure = reply.failure();
      return readDeviceFacts([finish, failure] { finish(failure); });
    }
    const QVariantMap summary = mapOf(reply.value()).value_or(QVariantMap());
    // The summary is applied after the device facts, so the page does not become ready before
    // their requests have been answered.
    readDeviceFacts([this, finish, summary] {
      applySummary(summary);
      finish(std::nullopt);
    });
  });
}

void ConnectionPageState::applySummary(const QVariantMap& summary) {
  migrationPending_ = isTrueValue(summary.value(QStringLiteral("connectionMigrationPending")));
  ready_ = !migrationPending_;
  nodeName_ = summary.value(QStringLiteral("nodeName"));
  node_ = {{QStringLiteral("name"), nodeName_},
           {QStringLiteral("nameI18n"), summary.value(QStringLiteral("nodeNameI18n"))},
           {QStringLiteral("region"), summary.value(QStringLiteral("nodeRegion"))},
           {QStringLiteral("regionI18n"), summary.value(QStringLiteral("nodeRegionI18n"))}};
  nodeId_ = textOf(summary.value(QStringLiteral("nodeId")));
  // Both ids come from the host here, so a connect that follows directly skips selectNode. An
  // empty id asks for discovery instead, which later fills nodeId_ alone.
  selectedNodeId_ = nodeId_;
  needsDiscovery_ = selectedNodeId_.isEmpty();
  notify();
  if (ready_ && !needsDiscovery_ && !nodeId_.isEmpty() && status_ == HostStatus::Disconnected) probeNode();
}

// Reads both facts one after the other and calls `then` whatever the answers were. A device id
// that is missing or not 64 lowercase hex digits leaves the old value in place, whereas a
// successful identity reply without text clears the identity.
void ConnectionPageState::readDeviceFacts(Done then) {
  call(QStringLiteral("deviceID"), QVariant(), [this, then](const ChannelReply& id) {
    static const QRegularExpression kDeviceId(QStringLiteral("^[0-9a-f]{64}$"));
    if (id.ok() && isTextValue(id.value()) && kDeviceId.match(id.value().toString()).hasMatch()) {
      deviceId_ = id.value().toString();
      notify();
    }
    call(QStringLiteral("deviceIdentity"), QVariant(), [this, then](const ChannelReply& identity) {
      if (identity.ok()) {
        const QVariant value = mapOf(identity.value()).value_or(QVariantMap()).value(QStringLiteral("identityID"));
        identityId_ = isTextValue(value) ? std::optional<QString>(value.toString()) : std::nullopt;
        notify();
      }
      then();
    });
  });
}

void ConnectionPageState::scheduleSetupRecovery() {
  if (!mounted() || !setupRecoveryMayWait(view())) return;
  // A pending timer keeps its time, so repeated calls from refreshes do not postpone the retry. A
  // caller that wants a fresh delay has to reset the timer first, as probeNetworkChanged does.
  if (setupRecoveryTimer_) return;
  const std::optional<qint64> delay = recovery_->delayMs();
  if (!delay) return;
  setupRecoveryTimer_ = clock_->singleShot(*delay, [this] {
    setupRecoveryTimer_.reset();
    setupRecoveryDue();
  });
}

void ConnectionPageState::setupRecoveryDue() {
  // A retry that cannot run now (a connection is being made) runs at a later scheduling call.
  if (mounted() && setupRecoveryMayRun(view()) && recovery_->take()) prepare(true);
}

// --- The node card -----------------------------------------------------------------------------

void ConnectionPageState::probeNode() {
  if (!mounted() || !kv::ui::canCheckNode(view())) return;
  // Makes this the only probe whose callbacks count. Code that ends a probe early raises the
  // counter and clears probing_ itself.
  const qint64 generation = ++probeGeneration_;
  const QString node = nodeId_;
  probing_ = true;
  probeError_.reset();
  notify();
  const QPointer<ConnectionPageState> self(this);
  auto current = [self, generation] { return self && self->mounted() && self->probeGeneration_ == generation; };
  queue_->probe(
      node, probeNodeRequest(*channel_),
      [self, current](const QVariantMap& result) {
        if (!current()) return;
        self->measurement_ = result;
        self->notify();
      },
      [self, current, node] { return current() && self->nodeId_ == node; }, true,
      [self, current](const ChannelReply& outcome) {
        if (!current()) return;
        if (!outcome.ok()) self->probeError_ = QString::fromUtf8(text::kProbeFailed);
        self->probing_ = false;
        self->notify();
      });
}

// Measures the enabled nodes and shows the best one when the host has none selected. A change of
// network, a user operation, a pause or another route on top makes valid() false, after which
// results are ignored.
void ConnectionPageState::discoverInitialNodes() {
  if (!mounted() || !discoveryMayStart(view())) return;
  // A second request is only noted; `ended` starts it afterwards, provided that no node has been
  // found by then.
  if (discovering_) {
    discoveryRerun_ = true;
    return;
  }
  const qint64 generation = ++discoveryGeneration_;
  const qint64 operation = operationGeneration_;
  const QPointer<ConnectionPageState> self(this);
  auto valid = [self, generation, operation] {
    return self && self->mounted() && self->discoveryGeneration_ == generation &&
           self->operationGeneration_ == operation && discoveryStillWanted(self->view()) && self->routeIsCurrent();
  };
  if (!valid()) return;
  discovering_ = true;
  // Has to be called on each way out of the discovery, or discovering_ stays set and later
  // requests are only ever noted.
  auto ended = [self] {
    if (!self) return;
    self->discovering_ = false;
    if (self->discoveryRerun_) {
      self->discoveryRerun_ = false;
      if (self->mounted() && self->nodeId_.isEmpty()) self->discoverInitialNodes();
    }
  };
  call(QStringLiteral("listNodes"), QVariantMap{{QStringLiteral("lang"), languageTag_}},
       [this, valid, ended](const ChannelReply& reply) {
         if (!reply.ok() || !valid()) return ended();
         // Shared, since the probe callbacks use the rows, the recommendation and the counter
         // after this function has returned.
         auto candidates = std::make_shared<std::vector<QVariantMap>>();
         for (const QVariantMap& row : nodeRows(reply.value())) {
           if (isTrueValue(row.value(QStringLiteral("enabled")))) candidates->push_back(row);
         }
         auto recommendation = std::make_shared<NodeRecommendation>();
         // The first usable result shows at once; the fastest replaces it once all are in. The
         // host learns the node only when the user connects.
         auto publish = [self = QPointer<ConnectionPageState>(this), valid, recommendation, candidates] {
           if (!valid() || !recommendation->recommendedId()) return;
           for (const QVariantMap& row : *candidates) {
             if (textOf(row.value(QStringLiteral("id"))) != *recommendation->recommendedId()) continue;
             // selectedNodeId_ is left alone, and that difference makes connectNow send
             // selectNode. needsDiscovery_ also stays set, so resuming the page looks again until
             // a node has been selected.
             self->nodeId_ = *recommendation->recommendedId();
             self->nodeName_ = row.value(QStringLiteral("name"));
             self->node_ = row;
             self->measurement_ = recommendation->measurement();
             self->notify();
             return;
           }
         };
         auto allDone = [valid, recommendation, publish, ended] {
           if (valid()) {
             recommendation->finish();
             publish();
           }
           ended();
         };
         if (candidates->empty()) return allDone();
         // Holds the full count before the first probe is queued and falls for failed and outdated
         // probes too. With three nodes it goes 3, 2, 1, 0, and the last outcome, in whatever
         // order they arrive, publishes the fastest.
         auto remaining = std::make_shared<std::size_t>(candidates->size());
         for (const QVariantMap& row : *candidates) {
           const QString id = textOf(row.value(QStringLiteral("id")));
           queue_->probe(
               id, probeNodeRequest(*channel_), [](const QVariantMap&) {}, valid, false,
               [valid, recommendation, publish, allDone, remaining, id](const ChannelReply& outcome) {
                 if (outcome.ok() && valid()) {
                   // Read before record(), which may set the recommendation. If a successful probe
                   // yields none, publish() does nothing and the next success counts as first
                   // again.
                   const bool first = !recommendation->recommendedId();
                   recommendation->record(id, outcome.value().toMap());
                   if (first) publish();
                 }
                 if (--*remaining == 0) allDone();
               });
         }
       });
}

void ConnectionPageState::probeNetworkChanged() {
  if (!mounted()) return;
  networkChanged_ = true;
  recovery_->recoveredNetwork();
  // The pending timer was set with the delay from before the change; dropping it lets the next
  // line ask for a new one.
  setupRecoveryTimer_.reset();
  scheduleSetupRecovery();
  // A running discovery becomes invalid but still occupies discovering_. The call below therefore
  // only notes a rerun, which `ended` carries out because a node that was merely recommended has
  // been cleared.
  ++discoveryGeneration_;
  // A node only recommended by a discovery on the old network is dropped.
  if (!busy_ && status_ == HostStatus::Disconnected && selectedNodeId_.isEmpty()) nodeId_.clear();
  ++probeGeneration_;
  probing_ = false;
  // While connected or busy the old measurement stays on screen; otherwise it describes a network
  // that is no longer in use.
  if (!busy_ && !active()) measurement_.reset();
  notify();
  if (!resumed_) return;
  if (needsDiscovery_) {
    discoverInitialNodes();
  } else if (!nodeId_.isEmpty()) {
    probeNode();
  }
}

void ConnectionPageState::chooseLocation() {
  if (!mounted() || !canChooseLocation()) return;
  // A running discovery must not replace what the user is about to pick.
  ++discoveryGeneration_;
  // Pairs the request with its answer: nodeListClosed ignores an answer that comes without this
  // flag, such as a second one for the same list.
  choosingLocation_ = true;
  emit nodeListRequested(nodeId_);
}

void ConnectionPageState::nodeListClosed(const QVariant& answer) {
  if (!choosingLocation_) return;
  choosingLocation_ = false;
  if (!mounted()) return;
  // From QML the answer arrives as a script value.
  const QVariant answered =
      answer.metaType() == QMetaType::fromType<QJSValue>() ? answer.value<QJSValue>().toVariant() : answer;
  const std::optional<QVariantMap> picked = mapOf(answered);
  // Closed without a choice: chooseLocation stopped any running discovery, so it is taken up again
  // here if a node is still needed.
  if (!picked) return discoverInitialNodes();
  // Stays set through the host call and the refresh after it. It keeps the headline on preparing
  // the location and stops discovery from replacing the choice.
  applyingLocation_ = true;
  ++probeGeneration_;
  probing_ = false;
  notify();
  const QVariantMap result = *picked;
  perform(
      [this, result](Finish finish) {
        const QString id = textOf(result.value(QStringLiteral("nodeId")));
        call(QStringLiteral("selectNode"), QVariantMap{{QStringLiteral("id"), id}},
             [this, result, id, finish](const ChannelReply& reply) {
               // Nothing has been overwritten yet, so after a refusal the page still shows the
               // earlier node.
               if (!reply.ok()) return finish(reply.failure());
               const QVariantMap summary = mapOf(reply.value()).value_or(QVariantMap());
               // The host's localised names win; the list's fill in what the host left out.
               auto field = [&](const char* replyKey, const char* resultKey) {
                 const QVariant value = summary.value(QLatin1String(replyKey));
                 return isNull(value) ? result.value(QLatin1String(resultKey)) : value;
               };
               nodeName_ = result.value(QStringLiteral("nodeName"));
               node_ = {{QStringLiteral("name"), nodeName_},
                        {QStringLiteral("nameI18n"), field("nodeNameI18n", "nodeNameI18n")},
                        {QStringLiteral("region"), field("nodeRegion", "nodeRegion")},
                        {QStringLiteral("regionI18n"), field("nodeRegionI18n", "nodeRegionI18n")}};
               // Both ids are set together, as the host has just accepted this node; the next
               // connect does not select it again.
               nodeId_ = id;
               selectedNodeId_ = id;
               needsDiscovery_ = false;
               measurement_ = mapOf(result.value(QStringLiteral("measurement")));
               probeError_.reset();
               notify();
               finish(std::nullopt);
             });
      },
      true,
      [this] {
        applyingLocation_ = false;
        notify();
        // A progress sample is no final measurement: take one now.
        if (measurement_ &&
            measurement_->value(QStringLiteral("sampleStage")).toString() == QLatin1String("preliminary")) {
          // Possible here because perform() cleared busy_ before its refresh; during the operation
          // probeNode would have refused.
          probeNode();
        }
      });
}

}  // namespace kv::ui
