#pragma once
// Client updates as the user meets them: the one controller that asks for a newer release (at
// most once a day on its own, or when the user asks), remembers the outcome and the user's "Later"
// in the update state, and opens the release's page; the card on the connection screen with the
// installed version and a "Check for updates" button; and the dialog that offers a release.
//
// Texts: the controller's messages are English keys ("Update available"), shown through the
// texts layer in the interface language.

#include "updates/client_update_policy.h"
#include "channel/method_channel.h"
#include "shell/ui_clock.h"

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QSet>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kv::ui {

class Navigator;

// Milliseconds since the Unix epoch, as the update state stores its times.
using WallClock = std::function<qint64()>;
WallClock systemWallClock();

class ClientUpdateController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app root makes the update controller")
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(QString currentVersion READ currentVersion NOTIFY changed)

 public:
  static constexpr qint64 kInfoTimeoutMs = 2'000;
  static constexpr qint64 kSaveTimeoutMs = 2'000;
  static constexpr qint64 kQueryTimeoutMs = 6'000;

  // The four results of a check (English keys of the texts layer).
  static inline const QString kUpdateAvailable = QStringLiteral("Update available");
  static inline const QString kUpToDate = QStringLiteral("Your app is up to date.");
  static inline const QString kCheckFailed = QStringLiteral("Could not check for updates. Please try again later.");
  static inline const QString kTooManyRequests = QStringLiteral("Too many requests. Please wait before retrying.");

  using Done = std::function<void()>;

  // `clock` times the waits for the channel; `wall` gives the times the state stores.
  explicit ClientUpdateController(MethodChannel& channel, UiClock& clock = systemUiClock(),
                                  WallClock wall = systemWallClock(), QObject* parent = nullptr);
  // Drops the checks still running: their `done` never runs.
  ~ClientUpdateController() override;

  // Starts a check, or joins the running one (a manual request that joins an automatic check
  // shares its outcome, and so gets no failure message). `done` runs from the event loop once the
  // check has ended, at once after dispose.
  void check(bool manual, Done done);
  Q_INVOKABLE void check(bool manual = false) { check(manual, Done()); }
  // Puts the current release off for 7 days; a failed save is ignored.
  void snooze(Done done = {});
  Q_INVOKABLE void snoozeRelease() { snooze(); }
  // Opens the current release's page; `done` gets whether the link was handed to the browser.
  void open(std::function<void(bool opened)> done);
  // After this the controller tells nobody, writes nothing and checks nothing.
  void dispose();

  bool busy() const { return busy_; }
  bool disposed() const { return *disposed_; }
  // Empty, or one of the four results above.
  const QString& message() const { return message_; }
  const std::optional<ClientRelease>& currentRelease() const { return release_; }
  // There is a current release and it is not put off.
  bool visible() const;
  // "—" before the platform facts are known, else e.g. "0.1.18 (33)".
  QString currentVersion() const;
  const QVariantMap& platformFacts() const { return facts_; }
  const QVariantMap& updateState() const { return state_; }

  // The releases already offered in this run.
  bool offered(const QString& id) const { return offered_.contains(id); }
  void markOffered(const QString& id) { offered_.insert(id); }

 signals:
  void changed();

 private:
  struct RunningCheck {
    std::vector<Done> waiters;
  };
  using Step = std::function<void(Done next)>;

  void notify();
  void runCheck(bool manual);
  void readFacts(bool manual);
  void query(bool manual);
  void finishCheck(const QString& failureMessage, bool manual);
  void endCheck();
  // Queues a write of a copy of the state as it is now; `written` gets whether it succeeded.
  void save(std::function<void(bool written)> written);
  // Runs `fn` once every write queued before has ended.
  void afterSaves(Done fn);
  void appendStep(Step step);
  void runNextStep();
  // A channel call that gives up after `timeoutMs`; a late answer is dropped.
  void callWithin(const QString& method, const QVariant& arguments, qint64 timeoutMs, ReplyFn reply);

  MethodChannel& channel_;
  UiClock& clock_;
  WallClock wall_;
  QVariantMap facts_;
  QVariantMap state_;
  std::optional<ClientRelease> release_;
  bool busy_ = false;
  QString message_;
  QSet<QString> offered_;
  std::optional<qint64> lastAttempt_;
  std::shared_ptr<RunningCheck> running_;
  std::deque<Step> saveChain_;
  bool saving_ = false;
  std::shared_ptr<bool> disposed_ = std::make_shared<bool>(false);
};

// Publishes the app root's update controller to every screen of one engine; screens place the
// update card only while it holds one.
class ClientUpdateScope : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(kv::ui::ClientUpdateController* controller READ controller WRITE setController NOTIFY controllerChanged)

 public:
  using QObject::QObject;
  ClientUpdateController* controller() const { return controller_; }
  void setController(ClientUpdateController* controller);

 signals:
  void controllerChanged();

 private:
  QPointer<ClientUpdateController> controller_;
};

// The update dialog's own state: whether the link is being opened, and whether the last attempt
// failed. It acts on the controller's current release.
class ClientUpdateOffer : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the update card makes the offer")
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(bool opening READ opening NOTIFY stateChanged)
  Q_PROPERTY(bool failed READ failed NOTIFY stateChanged)

 public:
  ClientUpdateOffer(ClientUpdateController* controller, ClientRelease release, QObject* parent = nullptr);

  // "0.1.19 (34)": the release the dialog was opened for.
  QString version() const;
  bool opening() const { return opening_; }
  bool failed() const { return failed_; }
  // The release's note for a language code, the English one when it has none.
  Q_INVOKABLE QString notes(const QString& language) const { return release_.notes(language); }
  // "Update now": closes the dialog once the page was opened, else shows the failure.
  Q_INVOKABLE void updateNow();
  // "Later": puts the release off without waiting for the save, and closes the dialog.
  Q_INVOKABLE void later();

 signals:
  void stateChanged();
  void closeRequested();

 private:
  QPointer<ClientUpdateController> controller_;
  ClientRelease release_;
  bool opening_ = false;
  bool failed_ = false;
};

// The update card's decisions: when to offer the current release, and the manual check with its
// result dialog. Placed in the card (ClientUpdateCard.qml); takes no room and draws nothing.
class ClientUpdateCardState : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kv::ui::ClientUpdateController* controller READ controller WRITE setController NOTIFY controllerChanged)
  // Whether the card is enabled (the connection screen disables it while it connects, say).
  Q_PROPERTY(bool cardEnabled READ cardEnabled WRITE setCardEnabled NOTIFY cardEnabledChanged)
  Q_PROPERTY(bool showing READ showing NOTIFY flagsChanged)

 public:
  explicit ClientUpdateCardState(QQuickItem* parent = nullptr);
  ~ClientUpdateCardState() override;

  ClientUpdateController* controller() const { return controller_; }
  void setController(ClientUpdateController* controller);
  bool cardEnabled() const { return cardEnabled_; }
  void setCardEnabled(bool enabled);
  bool scheduled() const { return scheduled_; }
  bool showing() const { return showing_; }
  bool forced() const { return forced_; }

  // The card's button: a manual check; a found release is offered even when put off or offered
  // before, any other outcome is told in the result dialog.
  Q_INVOKABLE void manualCheck();

  // Runs `fn` once after the window's next frame. Tests replace the frame source to step frames
  // themselves; null restores the window's frames.
  using AfterFrame = std::function<void(QQuickItem* item, std::function<void()> fn)>;
  static void setAfterFrameSource(AfterFrame source);

 signals:
  void controllerChanged();
  void cardEnabledChanged();
  void flagsChanged();

 protected:
  void componentComplete() override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  // Every redraw of the card decides first whether to offer the release.
  void redraw();
  void considerDialog();
  void offerAfterFrame(const QString& releaseId);
  bool pageIsCurrent() const;
  void watchNavigator();
  void setShowing(bool showing);

  QPointer<ClientUpdateController> controller_;
  QMetaObject::Connection controllerConnection_;
  QPointer<Navigator> navigator_;
  QMetaObject::Connection navigatorConnection_;
  bool cardEnabled_ = true;
  bool scheduled_ = false;
  bool showing_ = false;
  bool forced_ = false;
};

}  // namespace kv::ui
