#pragma once
// The one failure dialog of the UI and the failure notice that opens it on its own.
//
// A navigator shows at most one failure dialog at a time: a failure that arrives while one is open
// waits until it has closed and is checked again then (its page must still be current); the same
// message from the same page joins the open dialog instead of stacking a second one. A screen
// either calls showFailureDialog after a failed action, or places a FailureNotice among its page
// content, which shows each occurrence of a failure once, after the next frame, while the app is
// in the foreground and the page is the visible one.

#include "shell/app_lifecycle.h"

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kv::ui {

class Navigator;

// Gets the error of showing the dialog, or none once the dialog was closed (or nothing was shown).
using FailureDialogDone = std::function<void(std::optional<QString> showError)>;

// Shows `message` in the failure dialog of the place's navigator; `done` runs when the user has
// closed the dialog that shows it, or (from the event loop) at once when nothing is shown: the
// place is gone, the message is blank, or the place's page is covered.
void showFailureDialog(QQuickItem* place, const QString& message, FailureDialogDone done = {});

// Opens the dialog itself. The default shows FailureDialog.qml over the navigator's host; tests
// give a navigator one of their own.
class FailureDialogPresenter {
 public:
  virtual ~FailureDialogPresenter() = default;
  // Shows the dialog as a route of `navigator`; `closed` runs once, after the dialog's route has
  // gone, with the error when it could not be shown.
  virtual void present(Navigator& navigator, const QString& message,
                       std::function<void(std::optional<QString> error)> closed) = 0;
};
// Null restores the default. The presenter must outlive its use by the navigator.
void setFailureDialogPresenter(Navigator& navigator, FailureDialogPresenter* presenter);

// The open dialog of a navigator as the decisions below see it.
struct FailureSlotView {
  quint64 route = 0;  // the route the dialog was opened from; 0 when it was none
  QString message;
};

// What showFailureDialog does with a request.
enum class FailureShowStep {
  Complete,  // nothing to show
  Open,      // no dialog is open: open one
  Join,      // the same message from the same route is open: wait for that dialog
  Queue,     // another dialog is open: wait for it to close, then try again
};
struct FailureShowRequest {
  bool mounted = true;
  QString message;
  quint64 route = 0;  // 0: the place is in no route
  bool routeCurrent = true;
  std::optional<FailureSlotView> slot;
};
FailureShowStep decideFailureShow(const FailureShowRequest& request);

// What a notice's check after the frame does.
enum class NoticeStep {
  Skip,      // gone, no message, or this occurrence was handled already
  Wait,      // keep it pending: the app is not in the foreground, or this page's own failure
             // dialog with another message covers it
  Handled,   // the same failure is open on this page already
  Show,      // mark it handled and show it
  Drop,      // another page or dialog covers the page: mark it handled without showing it
};
struct NoticeCheck {
  bool mounted = true;
  std::optional<QString> message;
  qint64 token = 0;
  std::optional<QString> lastMessage;
  std::optional<qint64> lastToken;
  std::optional<LifecycleState> lifecycle;
  quint64 route = 0;  // 0: the notice is in no route
  bool routeCurrent = true;
  std::optional<FailureSlotView> slot;
};
NoticeStep decideNoticeCheck(const NoticeCheck& check);

// The failure notice of a page: takes no room and draws nothing. Screens rebind message, busy and
// token; the changes of one event-loop turn count as one rebuild.
class FailureNotice : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  // The failure to show now; empty when there is none.
  Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY messageChanged)
  // While busy, a message that goes away does not make the notice forget what it showed.
  Q_PROPERTY(bool busy READ busy WRITE setBusy NOTIFY busyChanged)
  // One occurrence of a failure: the same message with a new token is shown again.
  Q_PROPERTY(qint64 token READ token WRITE setToken NOTIFY tokenChanged)
  // The lifecycle it waits on; the app's by default.
  Q_PROPERTY(kv::ui::AppLifecycle* lifecycle READ lifecycle WRITE setLifecycle NOTIFY lifecycleChanged)

 public:
  explicit FailureNotice(QQuickItem* parent = nullptr);
  ~FailureNotice() override;

  const QString& message() const { return message_; }
  void setMessage(const QString& message);
  bool busy() const { return busy_; }
  void setBusy(bool busy);
  qint64 token() const { return token_; }
  void setToken(qint64 token);
  AppLifecycle* lifecycle() const { return lifecycle_; }
  void setLifecycle(AppLifecycle* lifecycle);

  // Runs `fn` once after the window's next frame has been drawn. Tests replace the frame source
  // to step frames themselves; null restores the window's frames.
  using AfterFrame = std::function<void(QQuickItem* item, std::function<void()> fn)>;
  static void setAfterFrameSource(AfterFrame source);

 signals:
  void messageChanged();
  void busyChanged();
  void tokenChanged();
  void lifecycleChanged();

 protected:
  void componentComplete() override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  void valuesChanged();
  void rebuild();
  void schedule();
  void check();
  void watchNavigator();

  QString message_;
  bool busy_ = false;
  qint64 token_ = 0;
  QPointer<AppLifecycle> lifecycle_;
  QMetaObject::Connection lifecycleConnection_;
  QPointer<Navigator> navigator_;
  QMetaObject::Connection navigatorConnection_;
  std::optional<QString> lastMessage_;
  std::optional<qint64> lastToken_;
  bool scheduled_ = false;
  bool rebuildPending_ = false;
};

// QML access: FailureDialogs.showFailureDialog(place, message, callback); the callback, if given,
// gets the error text of showing, or undefined once the dialog was closed.
class FailureDialogs : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE void showFailureDialog(QQuickItem* place, const QString& message,
                                     const QJSValue& callback = QJSValue());
};

}  // namespace kv::ui
