#include "updates/client_updates.h"

#include "shell/navigator.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>

namespace kv::ui {
namespace {

const QString kInfoMethod = QStringLiteral("clientUpdateInfo");
const QString kSaveMethod = QStringLiteral("saveClientUpdateState");
const QString kFetchMethod = QStringLiteral("fetchClientRelease");
const QString kOpenMethod = QStringLiteral("openClientUpdate");

void later(QObject* context, std::function<void()> fn) {
  QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

// Shows the dialog of `file` (a QML Popup of the module) as a dialog route of the place's
// navigator and answers the dialog. `closed` runs once after it has closed and its route has gone;
// null when nothing could be shown (and `closed` is dropped).
QObject* presentDialog(QQuickItem* place, const QString& file, const QVariantMap& properties, std::function<void()> closed) {
  Navigator* navigator = place != nullptr ? Navigator::of(place) : nullptr;
  QQuickItem* host = navigator != nullptr ? navigator->host() : nullptr;
  QQmlEngine* engine = host != nullptr ? qmlEngine(host) : nullptr;
  if (engine == nullptr) return nullptr;
  QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/qt/qml/Kestrova/") + file));
  QVariantMap initial = properties;
  initial.insert(QStringLiteral("parent"), QVariant::fromValue(host));
  QObject* dialog = component.createWithInitialProperties(initial, qmlContext(host));
  auto* content = dialog != nullptr ? dialog->property("contentItem").value<QQuickItem*>() : nullptr;
  if (content == nullptr) {
    if (component.isError()) qWarning("update dialog: %s", qPrintable(component.errorString()));
    delete dialog;
    return nullptr;
  }
  // The page is current again before the card hears of the close.
  showDialogRoute(*navigator, dialog, content, std::move(closed));
  return dialog;
}

ClientUpdateCardState::AfterFrame& afterFrameSource() {
  static ClientUpdateCardState::AfterFrame source;
  return source;
}

// After the window's next drawn frame; a window that is not drawn runs it once it is drawn again.
void afterNextFrame(QQuickItem* item, std::function<void()> fn) {
  if (afterFrameSource()) return afterFrameSource()(item, std::move(fn));
  QQuickWindow* window = item->window();
  if (window == nullptr) return later(item, std::move(fn));
  QObject::connect(window, &QQuickWindow::frameSwapped, item, std::move(fn),
                   static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
  window->update();
}

}  // namespace

WallClock systemWallClock() {
  return [] { return QDateTime::currentMSecsSinceEpoch(); };
}

ClientUpdateController::ClientUpdateController(MethodChannel& channel, UiClock& clock, WallClock wall, QObject* parent)
    : QObject(parent), channel_(channel), clock_(clock), wall_(std::move(wall)) {}

ClientUpdateController::~ClientUpdateController() { *disposed_ = true; }

void ClientUpdateController::notify() {
  if (!*disposed_) emit changed();
}

void ClientUpdateController::dispose() { *disposed_ = true; }

bool ClientUpdateController::visible() const {
  return release_ && !updateSnoozed(state_, release_->id(), wall_());
}

QString ClientUpdateController::currentVersion() const {
  if (facts_.isEmpty()) return QStringLiteral("—");
  return facts_.value(QStringLiteral("version")).toString() + QStringLiteral(" (") +
         facts_.value(QStringLiteral("build")).toString() + QLatin1Char(')');
}

void ClientUpdateController::check(bool manual, Done done) {
  if (*disposed_) {
    if (done) later(this, std::move(done));
    return;
  }
  if (running_) {
    if (done) running_->waiters.push_back(std::move(done));
    return;
  }
  running_ = std::make_shared<RunningCheck>();
  if (done) running_->waiters.push_back(std::move(done));
  runCheck(manual);
}

void ClientUpdateController::runCheck(bool manual) {
  busy_ = true;
  message_.clear();
  notify();
  // A check reads the state the last save wrote, never one still on its way.
  afterSaves([self = QPointer(this), manual] {
    if (self) self->readFacts(manual);
  });
}

void ClientUpdateController::readFacts(bool manual) {
  callWithin(kInfoMethod, QVariant(), kInfoTimeoutMs, [self = QPointer(this), manual](const ChannelReply& reply) {
    if (!self) return;
    if (self->disposed()) return self->endCheck();
    if (!reply.ok()) return self->finishCheck(kCheckFailed, manual);
    const QVariant& answer = reply.value();
    if (answer.typeId() != QMetaType::QVariantMap && answer.isValid() && answer.typeId() != QMetaType::Nullptr) {
      return self->finishCheck(kCheckFailed, manual);
    }
    self->facts_ = answer.toMap();
    const QVariant state = self->facts_.value(QStringLiteral("state"));
    self->state_ = cleanUpdateState(state.typeId() == QMetaType::QVariantMap ? state.toMap() : QVariantMap());
    self->release_ = ClientRelease::parse(self->state_.value(kStateRelease), self->facts_);
    const qint64 now = self->wall_();
    if (!updateVersion(self->facts_.value(QStringLiteral("version")).toString()) ||
        !updateVersion(self->facts_.value(QStringLiteral("os")).toString())) {
      return self->finishCheck(kCheckFailed, manual);  // the installed version is missing
    }
    if (!rememberedReleaseFresh(self->state_, now)) self->release_.reset();
    if (!updateQueryDue(self->state_, now, manual)) return self->endCheck();
    if (updateAttemptTooRecent(self->lastAttempt_, now)) return self->finishCheck(kTooManyRequests, manual);
    self->query(manual);
  });
}

void ClientUpdateController::query(bool manual) {
  const qint64 now = wall_();
  lastAttempt_ = now;
  // Recorded before the query goes out, so a query that fails is not repeated within the day.
  state_.insert(kStateLastCheck, now);
  save([self = QPointer(this), manual](bool written) {
    if (!self) return;
    if (!written) return self->finishCheck(kCheckFailed, manual);
    self->callWithin(kFetchMethod, self->facts_, kQueryTimeoutMs, [self, manual](const ChannelReply& reply) {
      if (!self) return;
      if (self->disposed()) return self->endCheck();
      if (!reply.ok()) return self->finishCheck(kCheckFailed, manual);
      self->release_ = ClientRelease::parse(reply.value(), self->facts_);
      self->state_.insert(kStateRelease, self->release_ ? QVariant(self->release_->object()) : QVariant::fromValue(nullptr));
      self->state_.insert(kStateLastSuccess, self->wall_());
      self->save([self, manual](bool outcomeWritten) {
        if (!self) return;
        if (!outcomeWritten) return self->finishCheck(kCheckFailed, manual);
        self->message_ = self->release_ ? kUpdateAvailable : kUpToDate;
        self->endCheck();
      });
    });
  });
}

void ClientUpdateController::finishCheck(const QString& failureMessage, bool manual) {
  // Automatic checks fail silently.
  if (manual) message_ = failureMessage;
  endCheck();
}

void ClientUpdateController::endCheck() {
  busy_ = false;
  const std::shared_ptr<RunningCheck> ended = std::exchange(running_, nullptr);
  notify();
  if (ended) {
    for (Done& done : ended->waiters) done();
  }
}

void ClientUpdateController::snooze(Done done) {
  if (!release_) {
    if (done) later(this, std::move(done));
    return;
  }
  state_.insert(kStateSnoozedRelease, release_->id());
  state_.insert(kStateSnoozedAt, wall_());
  notify();
  save([done = std::move(done)](bool) {
    if (done) done();
  });
}

void ClientUpdateController::open(std::function<void(bool)> done) {
  const QString platform = facts_.value(QStringLiteral("platform")).toString();
  const QString channel = facts_.value(QStringLiteral("channel")).toString();
  if (!release_ || !validUpdateURL(platform, channel, release_->url())) {
    later(this, [done = std::move(done)] { done(false); });
    return;
  }
  channel_.invokeMethod(kOpenMethod, release_->url(), [done = std::move(done)](const ChannelReply& reply) { done(reply.ok()); });
}

void ClientUpdateController::save(std::function<void(bool)> written) {
  // The state as it is now; later changes belong to later writes.
  QVariantMap copy = state_;
  appendStep([self = QPointer(this), copy = std::move(copy), written = std::move(written)](Done next) mutable {
    if (!self || self->disposed()) {
      written(true);
      return next();
    }
    self->callWithin(kSaveMethod, copy, kSaveTimeoutMs,
                     [written = std::move(written), next = std::move(next)](const ChannelReply& reply) {
                       written(reply.ok());
                       next();
                     });
  });
}

void ClientUpdateController::afterSaves(Done fn) {
  appendStep([fn = std::move(fn)](Done next) {
    fn();
    next();
  });
}

void ClientUpdateController::appendStep(Step step) {
  saveChain_.push_back(std::move(step));
  if (!saving_) runNextStep();
}

void ClientUpdateController::runNextStep() {
  if (saveChain_.empty()) {
    saving_ = false;
    return;
  }
  saving_ = true;
  Step step = std::move(saveChain_.front());
  saveChain_.pop_front();
  step([self = QPointer(this)] {
    if (self) self->runNextStep();
  });
}

void ClientUpdateController::callWithin(const QString& method, const QVariant& arguments, qint64 timeoutMs,
                                        ReplyFn reply) {
  struct Pending {
    ReplyFn reply;
    std::unique_ptr<UiTimer> timer;
  };
  auto pending = std::make_shared<Pending>();
  pending->reply = std::move(reply);
  // The timer holds the call weakly: the channel's answer, due exactly once, keeps it alive.
  pending->timer = clock_.singleShot(timeoutMs, [weak = std::weak_ptr<Pending>(pending)] {
    const std::shared_ptr<Pending> call = weak.lock();
    if (!call) return;
    if (ReplyFn fn = std::exchange(call->reply, nullptr)) fn(ChannelFailure::failed(QStringLiteral("timeout")));
  });
  channel_.invokeMethod(method, arguments, [pending](ChannelReply answer) {
    pending->timer.reset();
    if (ReplyFn fn = std::exchange(pending->reply, nullptr)) fn(std::move(answer));
  });
}

void ClientUpdateScope::setController(ClientUpdateController* controller) {
  if (controller_ == controller) return;
  controller_ = controller;
  emit controllerChanged();
}

ClientUpdateOffer::ClientUpdateOffer(ClientUpdateController* controller, ClientRelease release, QObject* parent)
    : QObject(parent), controller_(controller), release_(std::move(release)) {}

QString ClientUpdateOffer::version() const {
  return release_.version() + QStringLiteral(" (") + release_.build() + QLatin1Char(')');
}

void ClientUpdateOffer::updateNow() {
  if (opening_) return;
  opening_ = true;
  failed_ = false;
  emit stateChanged();
  if (!controller_) {
    opening_ = false;
    failed_ = true;
    emit stateChanged();
    return;
  }
  controller_->open([self = QPointer(this)](bool opened) {
    if (!self) return;  // the dialog has gone
    if (opened) {
      emit self->closeRequested();
      return;
    }
    self->opening_ = false;
    self->failed_ = true;
    emit self->stateChanged();
  });
}

void ClientUpdateOffer::later() {
  if (opening_) return;
  if (controller_) controller_->snooze();
  emit closeRequested();
}

ClientUpdateCardState::ClientUpdateCardState(QQuickItem* parent) : QQuickItem(parent) {}

ClientUpdateCardState::~ClientUpdateCardState() = default;

void ClientUpdateCardState::setAfterFrameSource(AfterFrame source) { afterFrameSource() = std::move(source); }

void ClientUpdateCardState::setController(ClientUpdateController* controller) {
  if (controller_ == controller) return;
  disconnect(controllerConnection_);
  controller_ = controller;
  if (controller != nullptr) {
    controllerConnection_ = connect(controller, &ClientUpdateController::changed, this, &ClientUpdateCardState::redraw);
  }
  emit controllerChanged();
  redraw();
}

void ClientUpdateCardState::setCardEnabled(bool enabled) {
  if (cardEnabled_ == enabled) return;
  cardEnabled_ = enabled;
  emit cardEnabledChanged();
  redraw();
}

void ClientUpdateCardState::setShowing(bool showing) {
  showing_ = showing;
  emit flagsChanged();
}

void ClientUpdateCardState::componentComplete() {
  QQuickItem::componentComplete();
  redraw();
}

void ClientUpdateCardState::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (isComponentComplete() && ((change == ItemSceneChange && value.window != nullptr) || change == ItemParentHasChanged))
    redraw();
}

void ClientUpdateCardState::watchNavigator() {
  Navigator* navigator = Navigator::of(this);
  if (navigator == navigator_) return;
  disconnect(navigatorConnection_);
  navigator_ = navigator;
  // A page that covered the card's page may have gone: the card is drawn again.
  if (navigator != nullptr) navigatorConnection_ = connect(navigator, &Navigator::routesChanged, this, &ClientUpdateCardState::redraw);
}

bool ClientUpdateCardState::pageIsCurrent() const {
  const Route* route = Navigator::routeOf(this);
  return route != nullptr && route->isCurrent();
}

void ClientUpdateCardState::redraw() {
  if (!isComponentComplete()) return;
  watchNavigator();
  considerDialog();
}

void ClientUpdateCardState::considerDialog() {
  ClientUpdateController* c = controller_;
  if (c == nullptr) return;
  // A manual check offers only what it found itself.
  if (forced_ && c->message() != ClientUpdateController::kUpdateAvailable) return;
  if (scheduled_ || showing_ || !cardEnabled_ || c->busy() || !c->currentRelease()) return;
  const QString id = c->currentRelease()->id();
  if (!forced_ && (!c->visible() || c->offered(id))) return;
  scheduled_ = true;
  emit flagsChanged();
  offerAfterFrame(id);
}

void ClientUpdateCardState::offerAfterFrame(const QString& releaseId) {
  afterNextFrame(this, [self = QPointer(this), c = QPointer(controller_.data()), releaseId] {
    if (!self) return;
    self->scheduled_ = false;
    emit self->flagsChanged();
    // Everything may have moved on during the frame.
    if (self->window() == nullptr || !self->cardEnabled_ || !c || self->controller_ != c || c->busy() ||
        !c->currentRelease() || c->currentRelease()->id() != releaseId || !self->pageIsCurrent()) {
      return;
    }
    if (!self->forced_ && (!c->visible() || c->offered(releaseId))) return;
    self->forced_ = false;
    c->markOffered(releaseId);
    auto* offer = new ClientUpdateOffer(c, *c->currentRelease());
    QQmlEngine::setObjectOwnership(offer, QQmlEngine::CppOwnership);
    self->setShowing(true);
    QObject* dialog = presentDialog(self, QStringLiteral("ClientUpdateDialog.qml"),
                                    {{QStringLiteral("offer"), QVariant::fromValue(offer)}}, [self] {
                                      if (self) self->setShowing(false);
                                    });
    if (dialog == nullptr) {
      delete offer;
      self->setShowing(false);
      return;
    }
    offer->setParent(dialog);  // goes with the dialog
  });
}

void ClientUpdateCardState::manualCheck() {
  ClientUpdateController* c = controller_;
  if (c == nullptr) return;
  forced_ = true;
  emit flagsChanged();
  c->check(true, [self = QPointer(this), c = QPointer(c)] {
    if (!self || self->window() == nullptr || !c) return;  // the card has gone
    if (!c->currentRelease() || c->message() != ClientUpdateController::kUpdateAvailable) {
      self->forced_ = false;
      emit self->flagsChanged();
      if (!c->message().isEmpty() && self->cardEnabled_ && self->pageIsCurrent()) {
        self->setShowing(true);
        const QObject* shown = presentDialog(self, QStringLiteral("UpdateResultDialog.qml"),
                                         {{QStringLiteral("message"), c->message()}}, [self] {
                                           if (!self) return;
                                           self->setShowing(false);
                                           self->redraw();
                                         });
        if (shown != nullptr) return;
        self->setShowing(false);
      }
    }
    // With a release found, forced is still set: this drawing offers it whatever was decided before.
    self->redraw();
  });
}

}  // namespace kv::ui
