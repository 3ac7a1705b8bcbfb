#pragma once
// The support area: tickets on the control server, reached only through the host's
// "supportRequest" pass-through. Four state objects, one per screen element (the app-bar button,
// the ticket list, one ticket's thread, the new-ticket or reply form), each with one generation
// counter and one busy flag per kind of work; a result that arrives after its element has gone,
// or after a newer run started, is dropped.
//
// Texts are kept in English and shown through the texts layer (AppCopy.clientText); the general
// failure is kSupportErrorKey, which the pages show as the app's own "supportError" wording.

#include "shell/elements/device_info.h"
#include "channel/method_channel.h"
#include "shell/ui_clock.h"

#include <QByteArray>
#include <QJSValue>
#include <QQuickItem>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace kv::ui {

class AppLifecycle;
class FilePicker;

inline const QString kSupportTicketsPath = QStringLiteral("/v1/support/tickets");
// The failure text that stands for the app's general support failure ("supportError").
inline const QString kSupportErrorKey = QStringLiteral("supportError");

inline constexpr qint64 kSupportRefreshMs = 60'000;
inline constexpr qint64 kSupportSnackMs = 4'000;
inline constexpr qsizetype kSupportMaxImageBytes = 512'000;
inline constexpr int kSupportThreadPageSize = 50;
inline constexpr int kSupportSubjectMax = 80;
inline constexpr int kSupportEmailMax = 254;
inline constexpr int kSupportDescriptionMax = 1800;

// Sends one support call: {"path": tickets path + suffix} plus "body" when one is given. The
// reply is the answer's object (a null answer an empty map); another kind of answer fails as
// "invalid_response". Failures pass through unchanged.
using SupportReply = std::function<void(const ChannelReply& reply)>;
void supportRequest(MethodChannel& channel, const QString& suffix, const std::optional<QVariantMap>& body,
                    SupportReply done);

// The English status text of a status word; "Unknown" for any other value.
QString supportStatus(const QVariant& status);
// Milliseconds since the epoch as local "yyyy-MM-dd HH:mm:ss"; empty for anything that is not a
// finite number of a representable date.
QString supportTime(const QVariant& value);
// 16 random bytes from the system's cryptographic source as 32 lower-case hex digits.
QString supportRequestId();
// One "@" with text before it and a dot with text on both sides after it; no white space.
bool isValidSupportEmail(const QString& trimmed);
// The picture kinds the form accepts, told by their first bytes: "image/png", "image/jpeg",
// "image/gif", "image/bmp", "image/webp", "image/tiff"; empty for anything else.
QString supportImageType(const QByteArray& bytes);
// A data URL the pages can show; empty when the bytes are no accepted picture.
QString supportImageUrl(const QByteArray& bytes);
// The HTTP status a failed support call carries in its details, 0 when none.
int supportFailureStatus(const ChannelFailure& failure);

// The channel of the support states made from now on; null restores hostChannel().
void setSupportDefaultChannel(MethodChannel* channel);
// The runner's picture picker for the forms; none means picking fails.
void setSupportFilePicker(FilePicker* picker);
FilePicker* supportFilePicker();

// The app-bar button: the unread count, refreshed once at start, every minute, on return to the
// foreground, when it becomes enabled and after the support page it opened has closed.
class SupportButtonState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
  Q_PROPERTY(int unread READ unread NOTIFY unreadChanged)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)
  Q_PROPERTY(QString tooltip READ tooltip NOTIFY unreadChanged)

 public:
  explicit SupportButtonState(QObject* parent = nullptr);
  ~SupportButtonState() override;

  void setChannel(MethodChannel& channel) { channel_ = &channel; }
  void setClock(UiClock& clock) { clock_ = &clock; }
  void setLifecycle(AppLifecycle* lifecycle);

  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled);
  int unread() const { return unread_; }
  bool refreshing() const { return refreshing_; }
  QString tooltip() const;

  Q_INVOKABLE void refresh();
  // The support page the button opened has closed.
  Q_INVOKABLE void pageClosed() { refresh(); }

  void classBegin() override {}
  void componentComplete() override { start(); }
  // Starts the timer and the first refresh (QML does it when the element is complete).
  void start();

 signals:
  void enabledChanged();
  void unreadChanged();
  void refreshingChanged();

 private:
  void arm();
  void lifecycleChanged();

  MethodChannel* channel_;
  UiClock* clock_;
  QPointer<AppLifecycle> lifecycle_;
  QMetaObject::Connection lifecycleConnection_;
  std::unique_ptr<UiTimer> timer_;
  bool started_ = false;
  bool enabled_ = false;
  int unread_ = 0;
  bool refreshing_ = false;
  bool wasResumed_ = false;
};

// What the ticket list and a thread share: one page of a paged list, loaded at most once at a
// time, with the failure notice's message and token.
class SupportPagedState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool hasMore READ hasMore NOTIFY changed)
  Q_PROPERTY(int page READ page NOTIFY changed)
  Q_PROPERTY(QString failure READ failure NOTIFY changed)
  Q_PROPERTY(qint64 noticeToken READ noticeToken NOTIFY changed)
  Q_PROPERTY(bool canPrevious READ canPrevious NOTIFY changed)
  Q_PROPERTY(bool canNext READ canNext NOTIFY changed)

 public:
  explicit SupportPagedState(QObject* parent = nullptr);
  void setChannel(MethodChannel& channel) { channel_ = &channel; }

  bool loading() const { return loading_; }
  bool hasMore() const { return hasMore_; }
  int page() const { return page_; }
  const QString& failure() const { return failure_; }
  qint64 noticeToken() const { return noticeToken_; }
  bool canPrevious() const { return !loading_ && page_ > 0; }
  bool canNext() const { return !loading_ && hasMore_; }

  // Loads the current page; does nothing while a load runs.
  Q_INVOKABLE void load();
  Q_INVOKABLE void previous();
  Q_INVOKABLE void next();

  void classBegin() override {}

 signals:
  void changed();

 protected:
  // Sends the request of the load numbered `generation`.
  virtual void fetch(quint64 generation) = 0;
  // Moves to `page` and loads it, also while an older load still runs (its result is dropped).
  void restartAt(int page);
  bool current(quint64 generation) const { return generation == loadGeneration_; }
  // Ends the load `generation` (when it is still the current one), with the general failure.
  void loadEnded(quint64 generation, bool failed);

  MethodChannel* channel_;
  bool hasMore_ = false;
  int page_ = 0;
  QString failure_;

 private:
  bool loading_ = false;
  qint64 noticeToken_ = 0;
  quint64 loadGeneration_ = 0;
};

// The ticket list: one page of summaries, the device id for the copy button, the mail button.
class SupportListState : public SupportPagedState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString deviceId READ deviceId NOTIFY changed)
  // Rows {id, subject, status (English), time, unread (bool)}, in the reply's order.
  Q_PROPERTY(QVariantList tickets READ tickets NOTIFY changed)
  Q_PROPERTY(QString supportEmail READ supportEmail CONSTANT)
  // The snack bar's English text while it shows; empty otherwise.
  Q_PROPERTY(QString snack READ snack NOTIFY snackChanged)

 public:
  explicit SupportListState(QObject* parent = nullptr);
  ~SupportListState() override;

  void setClock(UiClock& clock) { clock_ = &clock; }
  void setClipboardWriter(ClipboardWriter writer) { clipboard_ = std::move(writer); }

  const QString& deviceId() const { return deviceId_; }
  const QVariantList& tickets() const { return tickets_; }
  QString supportEmail() const;
  const QString& snack() const { return snack_; }

  // A new ticket was sent and its thread closed: back to the first page.
  Q_INVOKABLE void ticketCreated() { restartAt(0); }
  Q_INVOKABLE void copyDeviceId();
  Q_INVOKABLE void openMail();

  void componentComplete() override { start(); }
  // The first load and the device id.
  void start();

 signals:
  void snackChanged();
  // The English text for the failure dialog.
  void failureDialog(const QString& message);

 private:
  void fetch(quint64 generation) override;
  void showSnack(const QString& text);

  UiClock* clock_;
  ClipboardWriter clipboard_;
  std::unique_ptr<UiTimer> snackTimer_;
  QString deviceId_;
  QVariantList tickets_;
  QString snack_;
};

// One ticket's thread: the ticket, one page of messages, marked read after every load.
class SupportThreadState : public SupportPagedState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString ticketId READ ticketId WRITE setTicketId NOTIFY ticketIdChanged)
  Q_PROPERTY(bool hasTicket READ hasTicket NOTIFY changed)
  Q_PROPERTY(QString subject READ subject NOTIFY changed)
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(bool resolved READ resolved NOTIFY changed)
  // Rows {seq, staff (bool), time, text, device (at most 12 characters, empty when none),
  // diagnostics (bool), hasImage (bool)}.
  Q_PROPERTY(QVariantList messages READ messages NOTIFY changed)

 public:
  explicit SupportThreadState(QObject* parent = nullptr);

  const QString& ticketId() const { return ticketId_; }
  void setTicketId(const QString& id);
  bool hasTicket() const { return ticket_.has_value(); }
  QString subject() const;
  QString status() const;
  bool resolved() const;
  const QVariantList& messages() const { return messages_; }

  // Fetches the picture of message `seq`; `imageReady(url)` when it arrived while the page shows.
  Q_INVOKABLE void image(int seq);
  // The reply form closed after sending: show the page the new message is on.
  Q_INVOKABLE void replied();

  void componentComplete() override { load(); }

 signals:
  void ticketIdChanged();
  void imageReady(const QString& url);

 private:
  void fetch(quint64 generation) override;

  QString ticketId_;
  std::optional<QVariantMap> ticket_;
  QVariantList messages_;
};

// The form for a new ticket (no ticket id) or a reply. A failed submission stays pending and is
// sent again unchanged, with its request id, so retries never create a second ticket.
class SupportComposeState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString ticketId READ ticketId WRITE setTicketId NOTIFY changed)
  Q_PROPERTY(bool reply READ reply NOTIFY changed)
  Q_PROPERTY(QString category READ category WRITE setCategory NOTIFY changed)
  Q_PROPERTY(bool includeDetails READ includeDetails NOTIFY changed)
  // "key: value" lines of the held details, in the order received.
  Q_PROPERTY(QStringList detailLines READ detailLines NOTIFY changed)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)
  Q_PROPERTY(bool pending READ pending NOTIFY changed)
  Q_PROPERTY(bool locked READ locked NOTIFY changed)
  Q_PROPERTY(qint64 noticeToken READ noticeToken NOTIFY changed)
  Q_PROPERTY(QString failure READ failure NOTIFY changed)
  Q_PROPERTY(QString requestId READ requestId NOTIFY changed)
  Q_PROPERTY(bool hasImage READ hasImage NOTIFY changed)
  Q_PROPERTY(QString imageUrl READ imageUrl NOTIFY changed)
  // The inputs' check results (English), empty when the input passed or was not checked yet.
  Q_PROPERTY(QString subjectError READ subjectError NOTIFY changed)
  Q_PROPERTY(QString emailError READ emailError NOTIFY changed)
  Q_PROPERTY(QString descriptionError READ descriptionError NOTIFY changed)

 public:
  explicit SupportComposeState(QObject* parent = nullptr);

  void setChannel(MethodChannel& channel) { channel_ = &channel; }
  void setFilePicker(FilePicker* picker) { picker_ = picker; }
  // Reads a picked file; the default reads it from disk (at most one byte over the limit).
  using FileReader = std::function<std::optional<QByteArray>(const QString& path)>;
  void setFileReader(FileReader reader) { reader_ = std::move(reader); }

  const QString& ticketId() const { return ticketId_; }
  void setTicketId(const QString& id);
  bool reply() const { return !ticketId_.isEmpty(); }
  const QString& category() const { return category_; }
  void setCategory(const QString& category);
  bool includeDetails() const { return includeDetails_; }
  QStringList detailLines() const;
  bool sending() const { return sending_; }
  bool pending() const { return pending_.has_value(); }
  bool locked() const { return sending_ || pending_.has_value(); }
  qint64 noticeToken() const { return noticeToken_; }
  const QString& failure() const { return failure_; }
  const QString& requestId() const { return requestId_; }
  bool hasImage() const { return image_.has_value(); }
  QString imageUrl() const { return image_ ? supportImageUrl(*image_) : QString(); }
  const QString& subjectError() const { return subjectError_; }
  const QString& emailError() const { return emailError_; }
  const QString& descriptionError() const { return descriptionError_; }

  Q_INVOKABLE void setDiagnostics(bool on);
  // Asks the runner's picker for one picture; `title` is the picker window's title.
  Q_INVOKABLE void pick(const QString& title);
  void useImage(const QString& path);
  Q_INVOKABLE void removeImage();
  // Checks the inputs and submits (or resubmits the pending body); `finished(id)` on success.
  Q_INVOKABLE void send(const QString& subject, const QString& description, const QString& email);

 signals:
  void changed();
  // The new ticket's id, or the ticket id for a reply.
  void finished(const QString& id);

 private:
  bool check(const QString& subject, const QString& description, const QString& email);
  QVariantMap body(const QString& subject, const QString& description, const QString& email) const;
  void sendEnded(const ChannelReply& reply);

  MethodChannel* channel_;
  FilePicker* picker_;
  FileReader reader_;
  QString ticketId_;
  QString category_ = QStringLiteral("connection");
  bool includeDetails_ = false;
  std::optional<QVariantMap> details_;
  bool sending_ = false;
  qint64 noticeToken_ = 0;
  QString failure_;
  QString requestId_;
  std::optional<QByteArray> image_;
  std::optional<QVariantMap> pending_;
  QString subjectError_;
  QString emailError_;
  QString descriptionError_;
  quint64 detailsGeneration_ = 0;
  bool picking_ = false;
};

// The support area's entry: the connection screen's "Contact support" and the app-bar button open
// it with SupportRoute.open(item, closed); `closed` (a function, optional) runs once the page has
// left its navigator.
inline const QString kSupportPageUrl = QStringLiteral("qrc:/qt/qml/Kestrova/SupportPage.qml");

class SupportRoute : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString url READ url CONSTANT)

 public:
  using QObject::QObject;
  QString url() const { return kSupportPageUrl; }
  // Pushes the list page on the place's navigator; the page item, or null when there is none.
  Q_INVOKABLE QVariant open(QQuickItem* place, const QJSValue& closed = QJSValue()) const;
};

// QML access to the shared text functions.
class SupportTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString errorKey READ errorKey CONSTANT)

 public:
  using QObject::QObject;
  QString errorKey() const { return kSupportErrorKey; }
  Q_INVOKABLE QString status(const QVariant& word) const { return supportStatus(word); }
  Q_INVOKABLE QString time(const QVariant& value) const { return supportTime(value); }
};

}  // namespace kv::ui
