#pragma once
// The navigator: one stack of routes, pages and the dialogs shown over them, of which only the
// topmost is current. Screens ask it whether their page is the visible one (a covered page must
// not open dialogs of its own), and the failure dialogs of one navigator queue behind each other.
//
// In QML a NavigatorView holds a Navigator and a StackView: its push and pop keep the two in step.
// A dialog is a route from the moment it opens until it has closed; places inside its content
// item belong to it.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <vector>

namespace kv::ui {

class Navigator;

class Route : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("routes are made by the navigator")
  Q_PROPERTY(bool current READ isCurrent NOTIFY currentChanged)
  Q_PROPERTY(bool dialog READ isDialog CONSTANT)

 public:
  enum class Kind { Page, Dialog };

  // Unique for the life of the process, never 0 (0 stands for "no route").
  quint64 id() const { return id_; }
  Kind kind() const { return kind_; }
  bool isDialog() const { return kind_ == Kind::Dialog; }
  QQuickItem* item() const { return item_; }
  Navigator* navigator() const { return navigator_; }
  bool isCurrent() const;

 signals:
  void currentChanged();

 private:
  friend class Navigator;
  Route(Navigator* navigator, QQuickItem* item, Kind kind);

  Navigator* navigator_;
  QPointer<QQuickItem> item_;
  const QQuickItem* key_;  // the registry's key, still known while the item is being destroyed
  Kind kind_;
  quint64 id_;
};

class Navigator : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The item the navigator's pages live under; places below it that are in no route find the
  // navigator through it. Its QML functions push(target, properties) and pop() move the pages.
  Q_PROPERTY(QQuickItem* host READ host WRITE setHost NOTIFY hostChanged)
  Q_PROPERTY(int depth READ depth NOTIFY routesChanged)

 public:
  explicit Navigator(QObject* parent = nullptr);
  ~Navigator() override;

  QQuickItem* host() const { return host_; }
  void setHost(QQuickItem* host);
  int depth() const { return static_cast<int>(routes_.size()); }

  // Adds a route on top for `item` (a page, or a dialog's content item); the route leaves the
  // stack when it is removed (places on its item still find it, no longer current) and goes away
  // when its item is destroyed. An item already in a route keeps that route.
  Q_INVOKABLE kv::ui::Route* pushPage(QQuickItem* page);
  Q_INVOKABLE kv::ui::Route* pushDialog(QQuickItem* content);
  Q_INVOKABLE void removeRoute(QQuickItem* item);

  // Pushes a page through the host (a URL or a Component, with initial properties); returns the
  // page item, or null when the host cannot.
  Q_INVOKABLE QVariant push(const QVariant& target, const QVariantMap& properties = {});
  // Pops the topmost page unless it is the first one.
  Q_INVOKABLE bool pop();

  Route* currentRoute() const { return routes_.empty() ? nullptr : routes_.back(); }
  bool isCurrent(const Route* route) const { return route != nullptr && route == currentRoute(); }

  // The route a place belongs to: the nearest enclosing page or dialog content; none when it is
  // in neither.
  static Route* routeOf(const QQuickItem* place);
  // The navigator of a place: its route's, else the nearest enclosing host's.
  static Navigator* of(const QQuickItem* place);

 signals:
  void hostChanged();
  // A route was added or removed, so which one is current may have changed.
  void routesChanged();

 private:
  Route* addRoute(QQuickItem* item, Route::Kind kind);
  bool holds(const Route* route) const;
  void retire(Route* route);
  void forget(Route* route);

  QPointer<QQuickItem> host_;
  std::vector<Route*> routes_;
  std::vector<Route*> retired_;  // removed, their items not yet destroyed
};

// QML access to a place's navigator and route.
class Navigation : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE kv::ui::Navigator* of(QQuickItem* place) const { return Navigator::of(place); }
  Q_INVOKABLE kv::ui::Route* routeOf(QQuickItem* place) const { return Navigator::routeOf(place); }
};

// Shows `dialog` (a QML Popup whose `contentItem` is `content`) as a dialog route of `navigator`,
// kept with the navigator's screen, and opens it. Once it has closed (or gone unclosed) its route
// is removed, the dialog deleted later and then `closed` runs, once.
void showDialogRoute(Navigator& navigator, QObject* dialog, QQuickItem* content, std::function<void()> closed);

}  // namespace kv::ui
