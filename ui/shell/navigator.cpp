#include "shell/navigator.h"

#include <QHash>
#include <QQmlEngine>

#include <algorithm>

namespace kv::ui {
namespace {

// Which item stands for which route, and which item hosts which navigator. Entries leave with
// their route or navigator.
QHash<const QQuickItem*, Route*>& routeItems() {
  static QHash<const QQuickItem*, Route*> items;
  return items;
}

QHash<const QQuickItem*, Navigator*>& hostItems() {
  static QHash<const QQuickItem*, Navigator*> items;
  return items;
}

quint64 nextRouteId() {
  static quint64 last = 0;
  return ++last;
}

// Calls back once when the popup it watches has closed, or has been destroyed unclosed.
class PopupClosedRelay : public QObject {
  Q_OBJECT

 public:
  PopupClosedRelay(QObject* popup, std::function<void()> fn) : QObject(popup), fn_(std::move(fn)) {
    connect(popup, SIGNAL(closed()), this, SLOT(fire()));
  }
  ~PopupClosedRelay() override { fire(); }

 public slots:
  void fire() {
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

Route::Route(Navigator* navigator, QQuickItem* item, Kind kind)
    : QObject(navigator), navigator_(navigator), item_(item), key_(item), kind_(kind), id_(nextRouteId()) {}

bool Route::isCurrent() const { return navigator_ != nullptr && navigator_->isCurrent(this); }

Navigator::Navigator(QObject* parent) : QObject(parent) {}

Navigator::~Navigator() {
  if (host_) hostItems().remove(host_);
  for (auto* list : {&routes_, &retired_}) {
    for (Route* route : *list) {
      if (routeItems().value(route->key_) == route) routeItems().remove(route->key_);
      route->navigator_ = nullptr;
    }
  }
}

void Navigator::setHost(QQuickItem* host) {
  if (host_ == host) return;
  if (host_) hostItems().remove(host_);
  host_ = host;
  if (host) {
    hostItems().insert(host, this);
    connect(host, &QObject::destroyed, this, [this, host] {
      if (hostItems().value(host) == this) hostItems().remove(host);
    });
  }
  emit hostChanged();
}

Route* Navigator::pushPage(QQuickItem* page) { return addRoute(page, Route::Kind::Page); }
Route* Navigator::pushDialog(QQuickItem* content) { return addRoute(content, Route::Kind::Dialog); }

Route* Navigator::addRoute(QQuickItem* item, Route::Kind kind) {
  if (item == nullptr) return nullptr;
  if (Route* existing = routeItems().value(item)) {
    const bool retired = existing->navigator_ == nullptr || !existing->navigator_->holds(existing);
    if (!retired) return existing;
    routeItems().remove(item);  // pushed again while its old route waits for the item to go
  }
  Route* covered = currentRoute();
  auto* route = new Route(this, item, kind);
  routes_.push_back(route);
  routeItems().insert(item, route);
  connect(item, &QObject::destroyed, route, [this, route] { forget(route); });
  if (covered) emit covered->currentChanged();
  emit route->currentChanged();
  emit routesChanged();
  return route;
}

void Navigator::removeRoute(QQuickItem* item) {
  Route* route = routeItems().value(item);
  if (route != nullptr && route->navigator_ == this) retire(route);
}

bool Navigator::holds(const Route* route) const {
  return std::find(routes_.begin(), routes_.end(), route) != routes_.end();
}

// A removed route leaves the stack at once, but its item may stay on screen a little longer (a
// page during its pop transition, a dialog while it fades). Until the item goes, places on it
// still find the route, which is no longer current, so nothing they ask for opens over the page
// below.
void Navigator::retire(Route* route) {
  const auto it = std::find(routes_.begin(), routes_.end(), route);
  if (it == routes_.end()) return;
  const bool wasCurrent = route == currentRoute();
  routes_.erase(it);
  retired_.push_back(route);
  if (wasCurrent) {
    emit route->currentChanged();
    if (Route* uncovered = currentRoute()) emit uncovered->currentChanged();
  }
  emit routesChanged();
}

void Navigator::forget(Route* route) {
  retire(route);
  retired_.erase(std::remove(retired_.begin(), retired_.end(), route), retired_.end());
  if (routeItems().value(route->key_) == route) routeItems().remove(route->key_);
  route->item_ = nullptr;
  route->deleteLater();
}

QVariant Navigator::push(const QVariant& target, const QVariantMap& properties) {
  QVariant page;
  if (!host_ || !QMetaObject::invokeMethod(host_, "push", Q_RETURN_ARG(QVariant, page), Q_ARG(QVariant, target),
                                           Q_ARG(QVariant, QVariant(properties))))
    return {};
  return page;
}

bool Navigator::pop() {
  QVariant popped;
  if (!host_ || !QMetaObject::invokeMethod(host_, "pop", Q_RETURN_ARG(QVariant, popped))) return false;
  return popped.toBool();
}

Route* Navigator::routeOf(const QQuickItem* place) {
  for (const QQuickItem* item = place; item != nullptr; item = item->parentItem()) {
    if (Route* route = routeItems().value(item)) return route;
  }
  return nullptr;
}

Navigator* Navigator::of(const QQuickItem* place) {
  for (const QQuickItem* item = place; item != nullptr; item = item->parentItem()) {
    if (Route* route = routeItems().value(item)) return route->navigator_;
    if (Navigator* navigator = hostItems().value(item)) return navigator;
  }
  return nullptr;
}

void showDialogRoute(Navigator& navigator, QObject* dialog, QQuickItem* content, std::function<void()> closed) {
  QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
  dialog->setParent(navigator.host());  // goes with the navigator's screen, and tests find it below the root
  navigator.pushDialog(content);
  new PopupClosedRelay(dialog, [navigator = QPointer<Navigator>(&navigator), content = QPointer<QQuickItem>(content),
                                dialog = QPointer<QObject>(dialog), closed = std::move(closed)] {
    // The page is current again before anyone waiting on the dialog runs.
    if (navigator && content) navigator->removeRoute(content);
    if (dialog) dialog->deleteLater();
    closed();
  });
  QMetaObject::invokeMethod(dialog, "open");
}

}  // namespace kv::ui

#include "navigator.moc"
