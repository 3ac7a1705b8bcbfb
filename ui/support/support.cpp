#include "support/support.h"

#include "shell/app_lifecycle.h"
#include "channel/host_channel.h"
#include "privacy/legal.h"
#include "shell/navigator.h"
#include "channel/runner_services.h"
#include "channel/variant_util.h"

#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cmath>

namespace kv::ui {
namespace {

MethodChannel*& defaultChannel() {
  static MethodChannel* channel = nullptr;
  return channel;
}

FilePicker*& filePicker() {
  static FilePicker* picker = nullptr;
  return picker;
}

MethodChannel* channelForNewState() { return defaultChannel() != nullptr ? defaultChannel() : hostChannel(); }

bool isNumber(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
      return true;
    default:
      return false;
  }
}
bool isText(const QVariant& v) { return v.typeId() == QMetaType::QString; }
bool isTrue(const QVariant& v) { return v.typeId() == QMetaType::Bool && v.toBool(); }

// A finite number truncated towards zero; none for anything else or beyond 64 bits.
std::optional<qint64> truncated(const QVariant& v) {
  if (!isNumber(v)) return std::nullopt;
  if (v.typeId() != QMetaType::Double && v.typeId() != QMetaType::Float) return v.toLongLong();
  const double d = v.toDouble();
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
  return static_cast<qint64>(std::trunc(d));
}

qint64 countOr0(const QVariant& v) { return truncated(v).value_or(0); }

// The list the reply holds under `key`: missing or null is empty, another kind of value none.
std::optional<QVariantList> listOf(const QVariantMap& reply, const QString& key) {
  const QVariant v = reply.value(key);
  if (!v.isValid() || v.isNull()) return QVariantList{};
  if (v.typeId() != QMetaType::QVariantList) return std::nullopt;
  return v.toList();
}

}  // namespace

void supportRequest(MethodChannel& channel, const QString& suffix, const std::optional<QVariantMap>& body,
                    SupportReply done) {
  QVariantMap arguments{{QStringLiteral("path"), kSupportTicketsPath + suffix}};
  if (body) arguments.insert(QStringLiteral("body"), *body);
  channel.invokeMethod(QStringLiteral("supportRequest"), arguments, [done = std::move(done)](ChannelReply reply) {
    if (!reply.ok()) return done(reply);
    const QVariant& value = reply.value();
    if (!value.isValid() || value.isNull()) return done(ChannelReply(QVariant(QVariantMap{})));
    const std::optional<QVariantMap> map = mapOf(value);
    if (!map) return done(ChannelReply(ChannelFailure::failed(QStringLiteral("invalid_response"))));
    done(ChannelReply(QVariant(*map)));
  });
}

QString supportStatus(const QVariant& status) {
  static const QMap<QString, QString> kTexts{
      {QStringLiteral("pending"), QStringLiteral("Pending")},
      {QStringLiteral("in_progress"), QStringLiteral("In progress")},
      {QStringLiteral("waiting_user"), QStringLiteral("Awaiting your reply")},
      {QStringLiteral("resolved"), QStringLiteral("Resolved")},
  };
  if (!isText(status)) return QStringLiteral("Unknown");
  return kTexts.value(status.toString(), QStringLiteral("Unknown"));
}

QString supportTime(const QVariant& value) {
  const std::optional<qint64> ms = truncated(value);
  if (!ms) return {};
  const QDateTime time = QDateTime::fromMSecsSinceEpoch(*ms).toLocalTime();
  // Four-digit years only, so that every shown time has the one fixed shape.
  if (!time.isValid() || time.date().year() < 1 || time.date().year() > 9999) return {};
  return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString supportRequestId() {
  QByteArray bytes(16, '\0');
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 4);
  return QString::fromLatin1(bytes.toHex());
}

bool isValidSupportEmail(const QString& trimmed) {
  // Unicode properties: white space of every kind (a no-break or ideographic space too) is refused.
  static const QRegularExpression kPattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"),
                                           QRegularExpression::UseUnicodePropertiesOption);
  return kPattern.match(trimmed).hasMatch();
}

QString supportImageType(const QByteArray& b) {
  if (b.startsWith(QByteArray("\x89PNG\r\n\x1a\n", 8))) return QStringLiteral("image/png");
  if (b.startsWith(QByteArray("\xff\xd8\xff", 3))) return QStringLiteral("image/jpeg");
  if (b.startsWith("GIF87a") || b.startsWith("GIF89a")) return QStringLiteral("image/gif");
  if (b.size() >= 26 && b.startsWith("BM")) return QStringLiteral("image/bmp");
  if (b.size() >= 12 && b.startsWith("RIFF") && b.mid(8, 4) == "WEBP") return QStringLiteral("image/webp");
  if (b.startsWith(QByteArray("II*\0", 4)) || b.startsWith(QByteArray("MM\0*", 4))) return QStringLiteral("image/tiff");
  return {};
}

QString supportImageUrl(const QByteArray& bytes) {
  const QString type = supportImageType(bytes);
  if (type.isEmpty()) return {};
  return QStringLiteral("data:%1;base64,%2").arg(type, QString::fromLatin1(bytes.toBase64()));
}

int supportFailureStatus(const ChannelFailure& failure) {
  if (!failure.details) return 0;
  return static_cast<int>(truncated(failure.details->value(QStringLiteral("status"))).value_or(0));
}

void setSupportDefaultChannel(MethodChannel* channel) { defaultChannel() = channel; }
void setSupportFilePicker(FilePicker* picker) { filePicker() = picker; }
FilePicker* supportFilePicker() { return filePicker(); }

// ---- The app-bar button.

SupportButtonState::SupportButtonState(QObject* parent)
    : QObject(parent), channel_(channelForNewState()), clock_(&systemUiClock()) {
  setLifecycle(&appLifecycle());
}

SupportButtonState::~SupportButtonState() { QObject::disconnect(lifecycleConnection_); }

void SupportButtonState::setLifecycle(AppLifecycle* lifecycle) {
  QObject::disconnect(lifecycleConnection_);
  lifecycle_ = lifecycle;
  wasResumed_ = lifecycle != nullptr && lifecycle->resumed();
  if (lifecycle != nullptr) {
    lifecycleConnection_ =
        connect(lifecycle, &AppLifecycle::stateChanged, this, &SupportButtonState::lifecycleChanged);
  }
}

void SupportButtonState::lifecycleChanged() {
  const bool resumed = lifecycle_ != nullptr && lifecycle_->state() == LifecycleState::Resumed;
  const bool returned = resumed && !wasResumed_;
  wasResumed_ = resumed;
  if (returned && started_) refresh();
}

void SupportButtonState::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  emit enabledChanged();
  if (enabled && started_) refresh();
}

QString SupportButtonState::tooltip() const {
  return unread_ < 1 ? QStringLiteral("Help and support") : QStringLiteral("New support reply");
}

void SupportButtonState::start() {
  if (started_) return;
  started_ = true;
  refresh();
  arm();
}

void SupportButtonState::arm() {
  timer_ = clock_->singleShot(kSupportRefreshMs, [this] {
    // The timer belongs to this object and is cancelled with it.
    refresh();
    arm();
  });
}

void SupportButtonState::refresh() {
  if (!enabled_ || refreshing_) return;
  if (lifecycle_ != nullptr && lifecycle_->state() == LifecycleState::Paused) return;
  refreshing_ = true;
  emit refreshingChanged();
  supportRequest(*channel_, QString(), std::nullopt, [self = QPointer<SupportButtonState>(this)](const ChannelReply& reply) {
    if (!self) return;
    if (reply.ok()) {
      const int count = static_cast<int>(countOr0(reply.value().toMap().value(QStringLiteral("unread"))));
      if (count != self->unread_) {
        self->unread_ = count;
        emit self->unreadChanged();
      }
    }
    self->refreshing_ = false;
    emit self->refreshingChanged();
  });
}

// ---- Paged lists.

SupportPagedState::SupportPagedState(QObject* parent) : QObject(parent), channel_(channelForNewState()) {}

void SupportPagedState::load() {
  if (loading_) return;
  loading_ = true;
  ++noticeToken_;
  failure_.clear();
  const quint64 generation = ++loadGeneration_;
  emit changed();
  fetch(generation);
}

void SupportPagedState::previous() {
  if (!canPrevious()) return;
  --page_;
  load();
}

void SupportPagedState::next() {
  if (!canNext()) return;
  ++page_;
  load();
}

void SupportPagedState::restartAt(int page) {
  if (loading_) {
    // The running load is for the page before the change.
    loading_ = false;
    ++loadGeneration_;
  }
  page_ = page;
  load();
}

void SupportPagedState::loadEnded(quint64 generation, bool failed) {
  if (!current(generation)) return;
  if (failed) failure_ = kSupportErrorKey;
  loading_ = false;
  emit changed();
}

// ---- The ticket list.

SupportListState::SupportListState(QObject* parent)
    : SupportPagedState(parent), clock_(&systemUiClock()), clipboard_(systemClipboardWriter()) {}

SupportListState::~SupportListState() = default;

QString SupportListState::supportEmail() const { return supportEmailAddress(); }

void SupportListState::start() {
  load();
  channel_->invokeMethod(QStringLiteral("deviceID"), QVariant(),
                         [self = QPointer<SupportListState>(this)](const ChannelReply& reply) {
                           if (!self || !reply.ok() || !isText(reply.value())) return;
                           self->deviceId_ = reply.value().toString();
                           emit self->changed();
                         });
}

void SupportListState::fetch(quint64 generation) {
  supportRequest(*channel_, QStringLiteral("?page=%1").arg(page_), std::nullopt,
                 [self = QPointer<SupportListState>(this), generation](const ChannelReply& reply) {
                   if (!self || !self->current(generation)) return;
                   const std::optional<QVariantList> items =
                       reply.ok() ? listOf(reply.value().toMap(), QStringLiteral("items")) : std::nullopt;
                   if (!items) return self->loadEnded(generation, true);
                   QVariantList rows;
                   // Entries that are no ticket (no object, or no text id) cannot be opened: no row.
                   for (const QVariant& item : *items) {
                     const std::optional<QVariantMap> ticket = mapOf(item);
                     if (!ticket || !isText(ticket->value(QStringLiteral("_id")))) continue;
                     const QVariant subject = ticket->value(QStringLiteral("subject"));
                     rows.push_back(QVariantMap{
                         {QStringLiteral("id"), ticket->value(QStringLiteral("_id")).toString()},
                         {QStringLiteral("subject"), isText(subject) ? subject.toString() : QString()},
                         {QStringLiteral("status"), supportStatus(ticket->value(QStringLiteral("status")))},
                         {QStringLiteral("time"), supportTime(ticket->value(QStringLiteral("updatedAt")))},
                         {QStringLiteral("unread"), countOr0(ticket->value(QStringLiteral("lastStaffSeq"))) >
                                                        countOr0(ticket->value(QStringLiteral("userRead")))},
                     });
                   }
                   self->tickets_ = rows;
                   self->hasMore_ = isTrue(reply.value().toMap().value(QStringLiteral("hasMore")));
                   self->loadEnded(generation, false);
                 });
}

void SupportListState::showSnack(const QString& text) {
  snack_ = text;
  emit snackChanged();
  snackTimer_ = clock_->singleShot(kSupportSnackMs, [this] {
    snack_.clear();
    emit snackChanged();
  });
}

void SupportListState::copyDeviceId() {
  if (deviceId_.isEmpty()) return;
  if (clipboard_(deviceId_)) {
    showSnack(QStringLiteral("Device ID copied"));
  } else {
    emit failureDialog(QStringLiteral("Could not copy. Please try again."));
  }
}

void SupportListState::openMail() {
  channel_->invokeMethod(QStringLiteral("openLegalLink"), kSupportMailLink,
                         [self = QPointer<SupportListState>(this), clipboard = clipboard_](const ChannelReply& reply) {
                           if (reply.ok()) return;
                           // The address is copied even when the page went; only the notice needs it.
                           const bool copied = clipboard(supportEmailAddress());
                           if (!self) return;
                           if (copied) {
                             self->showSnack(QStringLiteral("Support email copied"));
                           } else {
                             emit self->failureDialog(
                                 QStringLiteral("Could not open mail or copy the address. Please try again."));
                           }
                         });
}

// ---- One ticket's thread.

SupportThreadState::SupportThreadState(QObject* parent) : SupportPagedState(parent) {}

void SupportThreadState::setTicketId(const QString& id) {
  if (id == ticketId_) return;
  ticketId_ = id;
  emit ticketIdChanged();
}

QString SupportThreadState::subject() const {
  if (!ticket_) return {};
  const QVariant subject = ticket_->value(QStringLiteral("subject"));
  return isText(subject) ? subject.toString() : QString();
}

QString SupportThreadState::status() const {
  return ticket_ ? supportStatus(ticket_->value(QStringLiteral("status"))) : QString();
}

bool SupportThreadState::resolved() const {
  return ticket_ && ticket_->value(QStringLiteral("status")) == QStringLiteral("resolved");
}

void SupportThreadState::fetch(quint64 generation) {
  supportRequest(
      *channel_, QStringLiteral("/%1?page=%2").arg(ticketId_).arg(page_), std::nullopt,
      [self = QPointer<SupportThreadState>(this), generation](const ChannelReply& reply) {
        if (!self || !self->current(generation)) return;
        const QVariantMap map = reply.ok() ? reply.value().toMap() : QVariantMap();
        const std::optional<QVariantMap> ticket = mapOf(map.value(QStringLiteral("ticket")));
        const QVariant items = map.value(QStringLiteral("items"));
        if (!reply.ok() || !ticket || items.typeId() != QMetaType::QVariantList) return self->loadEnded(generation, true);
        QVariantList rows;
        std::optional<qint64> lastSeq;
        for (const QVariant& item : items.toList()) {
          const std::optional<QVariantMap> message = mapOf(item);
          if (!message) continue;
          const QVariant text = message->value(QStringLiteral("text"));
          const QVariant device = message->value(QStringLiteral("device"));
          const QVariant diagnostics = message->value(QStringLiteral("diagnostics"));
          lastSeq = truncated(message->value(QStringLiteral("seq")));
          rows.push_back(QVariantMap{
              {QStringLiteral("seq"), lastSeq.value_or(-1)},
              {QStringLiteral("staff"), message->value(QStringLiteral("author")) == QStringLiteral("staff")},
              {QStringLiteral("time"), supportTime(message->value(QStringLiteral("createdAt")))},
              {QStringLiteral("text"), isText(text) ? text.toString() : QString()},
              {QStringLiteral("device"), isText(device) ? device.toString().left(12) : QString()},
              {QStringLiteral("diagnostics"), diagnostics.isValid() && !diagnostics.isNull()},
              {QStringLiteral("hasImage"), isTrue(message->value(QStringLiteral("hasImage"))) && lastSeq.has_value()},
          });
        }
        self->ticket_ = *ticket;
        self->messages_ = rows;
        self->hasMore_ = isTrue(map.value(QStringLiteral("hasMore")));
        emit self->changed();
        // A page whose last message has no number cannot be marked read.
        if (rows.isEmpty() || !lastSeq) return self->loadEnded(generation, false);
        supportRequest(*self->channel_, QStringLiteral("/%1/read").arg(self->ticketId_),
                       QVariantMap{{QStringLiteral("seq"), *lastSeq}},
                       [self, generation](const ChannelReply& read) {
                         if (self) self->loadEnded(generation, !read.ok());
                       });
      });
}

void SupportThreadState::replied() {
  const qint64 seq = ticket_ ? countOr0(ticket_->value(QStringLiteral("seq"))) : 0;
  restartAt(static_cast<int>(std::max<qint64>(0, seq) / kSupportThreadPageSize));
}

void SupportThreadState::image(int seq) {
  supportRequest(*channel_, QStringLiteral("/%1/images/%2").arg(ticketId_).arg(seq), std::nullopt,
                 [self = QPointer<SupportThreadState>(this)](const ChannelReply& reply) {
                   if (!self) return;
                   const QVariant encoded = reply.ok() ? reply.value().toMap().value(QStringLiteral("image")) : QVariant();
                   const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
                       encoded.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
                   const QString url = isText(encoded) && decoded ? supportImageUrl(*decoded) : QString();
                   if (url.isEmpty()) {
                     // Shown through the notice without a new token: a second failure in a row
                     // is not announced twice.
                     self->failure_ = kSupportErrorKey;
                     emit self->changed();
                     return;
                   }
                   emit self->imageReady(url);
                 });
}

// ---- The form.

namespace {

std::optional<QByteArray> readPictureFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // One byte over the limit is enough to refuse it; a huge file is never read whole.
  QByteArray bytes = file.read(kSupportMaxImageBytes + 1);
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  return bytes;
}

}  // namespace

SupportComposeState::SupportComposeState(QObject* parent)
    : QObject(parent),
      channel_(channelForNewState()),
      picker_(supportFilePicker()),
      reader_(readPictureFile),
      requestId_(supportRequestId()) {}

void SupportComposeState::setTicketId(const QString& id) {
  if (id == ticketId_) return;
  ticketId_ = id;
  emit changed();
}

void SupportComposeState::setCategory(const QString& category) {
  if (locked() || category == category_) return;
  if (category != QLatin1String("connection") && category != QLatin1String("other")) return;
  category_ = category;
  emit changed();
}

QStringList SupportComposeState::detailLines() const {
  QStringList lines;
  if (!includeDetails_ || !details_) return lines;
  for (auto it = details_->begin(); it != details_->end(); ++it) {
    const QVariant& v = it.value();
    const QString value = isText(v) || isNumber(v) || v.typeId() == QMetaType::Bool
                              ? v.toString()
                              : QString::fromUtf8(encodeJson(v));
    lines.push_back(it.key() + QStringLiteral(": ") + value);
  }
  return lines;
}

void SupportComposeState::setDiagnostics(bool on) {
  if (locked()) return;
  const quint64 generation = ++detailsGeneration_;
  if (!on) {
    includeDetails_ = false;
    details_.reset();
    emit changed();
    return;
  }
  channel_->invokeMethod(QStringLiteral("supportMetadata"), QVariant(),
                         [self = QPointer<SupportComposeState>(this), generation](const ChannelReply& reply) {
                           // An untick since then wins over the answer, and a submission under way
                           // keeps the content it was given.
                           if (!self || generation != self->detailsGeneration_ || self->locked()) return;
                           const std::optional<QVariantMap> details =
                               reply.ok() ? mapOf(reply.value()) : std::nullopt;
                           if (details) {
                             self->details_ = *details;
                             self->includeDetails_ = true;
                           } else {
                             self->failure_ = QStringLiteral("Could not read technical details. You can submit without them.");
                           }
                           emit self->changed();
                         });
}

void SupportComposeState::pick(const QString& title) {
  if (locked() || picking_) return;
  if (picker_ == nullptr) {
    failure_ = QStringLiteral("Could not select an image. Try again.");
    emit changed();
    return;
  }
  picking_ = true;
  picker_->pickImage(title, [self = QPointer<SupportComposeState>(this)](std::optional<QString> path) {
    if (!self) return;
    self->picking_ = false;
    if (path) self->useImage(*path);
  });
}

void SupportComposeState::useImage(const QString& path) {
  const std::optional<QByteArray> bytes = reader_(path);
  // The size first: a large file says so whatever it holds.
  if (bytes && bytes->size() > kSupportMaxImageBytes) {
    failure_ = QStringLiteral("Screenshot too large. Crop and retry (maximum 500 KB).");
  } else if (!bytes || supportImageType(*bytes).isEmpty()) {
    failure_ = QStringLiteral("Could not select an image. Try again.");
  } else {
    image_ = *bytes;
  }
  emit changed();
}

void SupportComposeState::removeImage() {
  if (locked() || !image_) return;
  image_.reset();
  emit changed();
}

bool SupportComposeState::check(const QString& subject, const QString& description, const QString& email) {
  subjectError_.clear();
  emailError_.clear();
  descriptionError_.clear();
  if (!reply()) {
    if (subject.trimmed().isEmpty()) subjectError_ = QStringLiteral("Enter a subject");
    const QString address = email.trimmed();
    if (!address.isEmpty() && !isValidSupportEmail(address)) emailError_ = QStringLiteral("Enter a valid email");
  }
  if (description.trimmed().isEmpty()) descriptionError_ = QStringLiteral("Describe the issue");
  return subjectError_.isEmpty() && emailError_.isEmpty() && descriptionError_.isEmpty();
}

QVariantMap SupportComposeState::body(const QString& subject, const QString& description, const QString& email) const {
  QVariantMap body{{QStringLiteral("requestId"), requestId_}, {QStringLiteral("text"), description.trimmed()}};
  if (!reply()) {
    body.insert(QStringLiteral("subject"), subject.trimmed());
    body.insert(QStringLiteral("category"), category_);
    body.insert(QStringLiteral("email"), email.trimmed());
  }
  if (includeDetails_ && details_) body.insert(QStringLiteral("diagnostics"), *details_);
  if (image_) body.insert(QStringLiteral("image"), QString::fromLatin1(image_->toBase64()));
  return body;
}

void SupportComposeState::send(const QString& subject, const QString& description, const QString& email) {
  if (sending_) return;
  // A pending body is sent again as it stands; the locked inputs cannot have changed it.
  if (!pending_ && !check(subject, description, email)) {
    emit changed();
    return;
  }
  sending_ = true;
  ++noticeToken_;
  failure_.clear();
  if (!pending_) pending_ = body(subject, description, email);
  emit changed();
  const QString suffix = reply() ? QStringLiteral("/%1/messages").arg(ticketId_) : QString();
  supportRequest(*channel_, suffix, *pending_, [self = QPointer<SupportComposeState>(this)](const ChannelReply& r) {
    if (self) self->sendEnded(r);
  });
}

void SupportComposeState::sendEnded(const ChannelReply& reply) {
  sending_ = false;
  if (reply.ok()) {
    const QVariant id = reply.value().toMap().value(QStringLiteral("id"));
    if (this->reply()) {
      emit changed();
      emit finished(ticketId_);
      return;
    }
    if (isText(id) && !id.toString().isEmpty()) {
      emit changed();
      emit finished(id.toString());
      return;
    }
    // A created ticket without an id cannot be opened; the pending body keeps a retry from making
    // a second one.
    failure_ = kSupportErrorKey;
    emit changed();
    return;
  }
  const int status = supportFailureStatus(reply.failure());
  if (status == 429) {
    failure_ = QStringLiteral("Too many requests. Please try again later.");
  } else if (status == 400 || status == 413) {
    failure_ = QStringLiteral("Check the email, text length and screenshot format/size, then retry.");
    pending_.reset();
    requestId_ = supportRequestId();
  } else {
    failure_ = kSupportErrorKey;
  }
  emit changed();
}

QVariant SupportRoute::open(QQuickItem* place, const QJSValue& closed) const {
  Navigator* navigator = place != nullptr ? Navigator::of(place) : nullptr;
  if (navigator == nullptr) return {};
  QVariantMap properties;
  if (closed.isCallable()) properties.insert(QStringLiteral("closed"), QVariant::fromValue(closed));
  return navigator->push(QUrl(kSupportPageUrl), properties);
}

}  // namespace kv::ui
