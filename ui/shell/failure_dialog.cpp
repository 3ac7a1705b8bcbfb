#include "shell/failure_dialog.h"

#include "shell/navigator.h"

#include <QCoreApplication>
#include <QHash>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>

namespace kv::ui {
namespace {

void later(std::function<void()> fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

// Completes once, when the dialog it stands for has closed; waiters that come later run from the
// event loop.
class Completion {
 public:
  void then(std::function<void()> fn) {
    if (done_) {
      later(std::move(fn));
    } else {
      waiters_.push_back(std::move(fn));
    }
  }
  void complete() {
    done_ = true;
    for (auto& fn : std::exchange(waiters_, {})) fn();
  }

 private:
  bool done_ = false;
  std::vector<std::function<void()>> waiters_;
};

struct FailureSlot {
  quint64 route;
  QString message;
  std::shared_ptr<Completion> completion = std::make_shared<Completion>();
};

struct NavigatorFailures {
  std::shared_ptr<FailureSlot> slot;
  FailureDialogPresenter* presenter = nullptr;
};

// The failure slots: an entry per navigator, gone with it. A navigator that goes away with a
// dialog open lets the callers waiting on it go on (their places are gone too, as a rule).
QHash<const Navigator*, NavigatorFailures>& failureSlots() {
  static QHash<const Navigator*, NavigatorFailures> table;
  return table;
}

NavigatorFailures& failuresOf(Navigator& navigator) {
  auto& table = failureSlots();
  auto it = table.find(&navigator);
  if (it == table.end()) {
    it = table.insert(&navigator, {});
    QObject::connect(&navigator, &QObject::destroyed, [key = &navigator] {
      const NavigatorFailures entry = failureSlots().take(key);
      if (entry.slot) entry.slot->completion->complete();
    });
  }
  return *it;
}

std::optional<FailureSlotView> slotView(Navigator* navigator) {
  if (navigator == nullptr) return std::nullopt;
  const auto it = failureSlots().constFind(navigator);
  if (it == failureSlots().constEnd() || !it->slot) return std::nullopt;
  return FailureSlotView{it->slot->route, it->slot->message};
}

class QmlFailureDialogPresenter final : public FailureDialogPresenter {
 public:
  void present(Navigator& navigator, const QString& message,
               std::function<void(std::optional<QString>)> closed) override {
    QQuickItem* host = navigator.host();
    QQmlEngine* engine = host != nullptr ? qmlEngine(host) : nullptr;
    if (engine == nullptr) {
      closed(QStringLiteral("the navigator has no screen to show the failure dialog on"));
      return;
    }
    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/qt/qml/Kestrova/FailureDialog.qml")));
    QObject* dialog = component.createWithInitialProperties(
        {{QStringLiteral("message"), message}, {QStringLiteral("parent"), QVariant::fromValue(host)}},
        qmlContext(host));
    auto* content = dialog != nullptr ? dialog->property("contentItem").value<QQuickItem*>() : nullptr;
    if (content == nullptr) {
      const QString error = component.isError() ? component.errorString()
                                                : QStringLiteral("the failure dialog has no content");
      delete dialog;
      closed(error);
      return;
    }
    showDialogRoute(navigator, dialog, content, [closed = std::move(closed)] { closed(std::nullopt); });
  }
};

FailureDialogPresenter& presenterOf(Navigator& navigator) {
  static QmlFailureDialogPresenter qmlPresenter;
  FailureDialogPresenter* presenter = failuresOf(navigator).presenter;
  return presenter != nullptr ? *presenter : qmlPresenter;
}

FailureNotice::AfterFrame& afterFrameSource() {
  static FailureNotice::AfterFrame source;
  return source;
}

// After the window's next drawn frame. A window that is not drawn (not shown, minimised) runs it
// once it is drawn again.
void afterWindowFrame(QQuickItem* item, std::function<void()> fn) {
  QQuickWindow* window = item->window();
  if (window == nullptr) {
    QMetaObject::invokeMethod(item, std::move(fn), Qt::QueuedConnection);
    return;
  }
  auto connection = std::make_shared<QMetaObject::Connection>();
  // frameSwapped comes from the render thread where there is one; several frames may be queued
  // before the first reaches the event loop.
  *connection = QObject::connect(
      window, &QQuickWindow::frameSwapped, item,
      [connection, fn = std::move(fn)] {
        if (!QObject::disconnect(*connection)) return;
        fn();
      },
      Qt::QueuedConnection);
  window->update();
}

}  // namespace

FailureShowStep decideFailureShow(const FailureShowRequest& request) {
  if (!request.mounted || request.message.trimmed().isEmpty()) return FailureShowStep::Complete;
  if (!request.slot) {
    const bool covered = request.route != 0 && !request.routeCurrent;
    return covered ? FailureShowStep::Complete : FailureShowStep::Open;
  }
  if (request.slot->route == request.route && request.slot->message == request.message) return FailureShowStep::Join;
  return FailureShowStep::Queue;
}

NoticeStep decideNoticeCheck(const NoticeCheck& check) {
  if (!check.mounted || !check.message) return NoticeStep::Skip;
  if (check.message == check.lastMessage && check.token == check.lastToken) return NoticeStep::Skip;
  // The return to the foreground checks again.
  if (check.lifecycle && *check.lifecycle != LifecycleState::Resumed) return NoticeStep::Wait;
  const bool slotHere = check.slot && check.slot->route == check.route;
  if (slotHere && check.slot->message == *check.message) return NoticeStep::Handled;
  if (check.route == 0 || check.routeCurrent) return NoticeStep::Show;
  // Covered by this page's own failure dialog: it closes, the page is current again and the
  // check runs once more.
  return slotHere ? NoticeStep::Wait : NoticeStep::Drop;
}

void showFailureDialog(QQuickItem* place, const QString& message, FailureDialogDone done) {
  auto completeLater = [&done] {
    if (done) later([done = std::move(done)] { done(std::nullopt); });
  };
  const bool onScreen = place != nullptr && place->window() != nullptr;
  Navigator* navigator = onScreen ? Navigator::of(place) : nullptr;
  if (navigator == nullptr) {
    completeLater();
    return;
  }
  Route* route = Navigator::routeOf(place);
  FailureShowRequest request;
  request.message = message;
  request.route = route != nullptr ? route->id() : 0;
  request.routeCurrent = route == nullptr || route->isCurrent();
  request.slot = slotView(navigator);

  NavigatorFailures& failures = failuresOf(*navigator);
  switch (decideFailureShow(request)) {
    case FailureShowStep::Complete:
      completeLater();
      return;
    case FailureShowStep::Join:
      failures.slot->completion->then([done = std::move(done)] {
        if (done) done(std::nullopt);
      });
      return;
    case FailureShowStep::Queue:
      failures.slot->completion->then([place = QPointer<QQuickItem>(place), message, done = std::move(done)]() mutable {
        showFailureDialog(place, message, std::move(done));
      });
      return;
    case FailureShowStep::Open:
      break;
  }
  auto slot = std::make_shared<FailureSlot>(FailureSlot{request.route, message});
  failures.slot = slot;
  presenterOf(*navigator).present(
      *navigator, message,
      [navigator = QPointer<Navigator>(navigator), slot, done = std::move(done)](std::optional<QString> error) {
        if (navigator) {
          NavigatorFailures& entry = failuresOf(*navigator);
          if (entry.slot == slot) entry.slot.reset();
        }
        slot->completion->complete();
        if (done) done(std::move(error));
      });
}

void setFailureDialogPresenter(Navigator& navigator, FailureDialogPresenter* presenter) {
  failuresOf(navigator).presenter = presenter;
}

FailureNotice::FailureNotice(QQuickItem* parent) : QQuickItem(parent) { setLifecycle(&appLifecycle()); }

FailureNotice::~FailureNotice() = default;

void FailureNotice::setMessage(const QString& message) {
  if (message_ == message) return;
  message_ = message;
  emit messageChanged();
  valuesChanged();
}

void FailureNotice::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  emit busyChanged();
  valuesChanged();
}

void FailureNotice::setToken(qint64 token) {
  if (token_ == token) return;
  token_ = token;
  emit tokenChanged();
  valuesChanged();
}

void FailureNotice::setLifecycle(AppLifecycle* lifecycle) {
  if (lifecycle_ == lifecycle) return;
  disconnect(lifecycleConnection_);
  lifecycle_ = lifecycle;
  if (lifecycle != nullptr) {
    lifecycleConnection_ = connect(lifecycle, &AppLifecycle::stateChanged, this, [this] {
      if (lifecycle_ && lifecycle_->state() == LifecycleState::Resumed) schedule();
    });
  }
  emit lifecycleChanged();
}

void FailureNotice::setAfterFrameSource(AfterFrame source) { afterFrameSource() = std::move(source); }

void FailureNotice::componentComplete() {
  QQuickItem::componentComplete();
  schedule();
}

void FailureNotice::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  // A new place in the tree may mean another page or navigator.
  if (isComponentComplete() && ((change == ItemSceneChange && value.window != nullptr) || change == ItemParentHasChanged))
    schedule();
}

void FailureNotice::valuesChanged() {
  // Bindings update one property at a time; the values of one turn are one rebuild, as when a
  // screen clears its failure and sets busy together.
  if (!isComponentComplete() || rebuildPending_) return;
  rebuildPending_ = true;
  QMetaObject::invokeMethod(this, &FailureNotice::rebuild, Qt::QueuedConnection);
}

void FailureNotice::rebuild() {
  rebuildPending_ = false;
  if (message_.isEmpty() && !busy_) lastMessage_.reset();
  schedule();
}

void FailureNotice::schedule() {
  if (scheduled_ || message_.isEmpty()) return;
  scheduled_ = true;
  auto fn = [self = QPointer<FailureNotice>(this)] {
    if (self) self->check();
  };
  if (afterFrameSource()) {
    afterFrameSource()(this, std::move(fn));
  } else {
    afterWindowFrame(this, std::move(fn));
  }
}

void FailureNotice::watchNavigator() {
  Navigator* navigator = Navigator::of(this);
  if (navigator == navigator_) return;
  disconnect(navigatorConnection_);
  navigator_ = navigator;
  // A change of routes may uncover the page or show that it was covered.
  if (navigator != nullptr) navigatorConnection_ = connect(navigator, &Navigator::routesChanged, this, &FailureNotice::schedule);
}

void FailureNotice::check() {
  scheduled_ = false;
  watchNavigator();
  Route* route = Navigator::routeOf(this);
  NoticeCheck input;
  input.mounted = window() != nullptr;
  if (!message_.isEmpty()) input.message = message_;
  input.token = token_;
  input.lastMessage = lastMessage_;
  input.lastToken = lastToken_;
  if (lifecycle_) input.lifecycle = lifecycle_->state();
  input.route = route != nullptr ? route->id() : 0;
  input.routeCurrent = route == nullptr || route->isCurrent();
  input.slot = slotView(navigator_);
  const NoticeStep step = decideNoticeCheck(input);
  if (step == NoticeStep::Skip || step == NoticeStep::Wait) return;
  lastMessage_ = message_;
  lastToken_ = token_;
  if (step == NoticeStep::Show) showFailureDialog(this, message_);
}

void FailureDialogs::showFailureDialog(QQuickItem* place, const QString& message, const QJSValue& callback) {
  kv::ui::showFailureDialog(place, message,
                            [engine = QPointer<QJSEngine>(qjsEngine(this)), callback](std::optional<QString> error) {
                              if (!engine || !callback.isCallable()) return;
                              QJSValue(callback).call(error ? QJSValueList{QJSValue(*error)} : QJSValueList{});
                            });
}

}  // namespace kv::ui
