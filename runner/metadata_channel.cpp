#include "metadata_channel.h"

#include <QMetaObject>
#include <QVariantHash>

namespace kv::runner {
namespace {

// The standard codec's map: text keys, any values (toMap converts a hash too).
std::optional<QVariantMap> argumentMap(const QVariant& arguments) {
  const int type = arguments.typeId();
  if (type == QMetaType::QVariantMap || type == QMetaType::QVariantHash) return arguments.toMap();
  return std::nullopt;
}

kv::ui::ChannelReply reconnectNoticeState(const QVariant& arguments, const MetadataServices& services) {
  const std::optional<QVariantMap> map = argumentMap(arguments);
  if (!map) return kv::ui::ChannelFailure::failed(QStringLiteral("invalid_arguments"), QStringLiteral("Invalid notification state"));
  QString body = Utf8ToWide(ReadStringArgument(*map, QStringLiteral("body")));
  QString title = Utf8ToWide(ReadStringArgument(*map, QStringLiteral("title")));
  std::string generation = ReadStringArgument(*map, QStringLiteral("generation"));
  std::string status = ReadStringArgument(*map, QStringLiteral("status"));
  // After the notice has stopped the values are dropped; the call succeeds all the same.
  if (services.notice) services.notice->update(std::move(status), std::move(generation), std::move(title), std::move(body));
  return kv::ui::ChannelReply();
}

kv::ui::ChannelReply clientUpdateInfo(const MetadataServices& services) {
  const PlatformFacts facts = services.platformFacts ? services.platformFacts() : currentPlatformFacts();
  if (!facts.os) return kv::ui::ChannelFailure::failed(QStringLiteral("version_unavailable"), QStringLiteral("Cannot read OS version"));
  QVariantMap info;
  info.insert(QStringLiteral("platform"), facts.platform);
  info.insert(QStringLiteral("channel"), QStringLiteral("website"));
  info.insert(QStringLiteral("architecture"), facts.architecture);
  info.insert(QStringLiteral("version"), buildVersion());
  info.insert(QStringLiteral("build"), buildNumber());
  info.insert(QStringLiteral("os"), QStringLiteral("%1.%2").arg(facts.os->major).arg(facts.os->minor));
  return kv::ui::ChannelReply(QVariant(info));
}

}  // namespace

std::string ReadStringArgument(const QVariantMap& arguments, const QString& key) {
  const auto it = arguments.constFind(key);
  if (it == arguments.constEnd() || it->typeId() != QMetaType::QString) return {};
  const QByteArray utf8 = it->toString().toUtf8();
  return std::string(utf8.constData(), static_cast<std::size_t>(std::min(utf8.size(), kMaxArgumentBytes)));
}

QString Utf8ToWide(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

kv::ui::ChannelReply HandleMetadataCall(const QString& method, const QVariant& arguments,
                                        const MetadataServices& services) {
  if (method == QLatin1String("reconnectNoticeState")) return reconnectNoticeState(arguments, services);
  if (method == QLatin1String("openConnectionNotificationSettings")) {
    if (services.openNotificationSettings) services.openNotificationSettings();
    return kv::ui::ChannelReply();
  }
  if (method == QLatin1String("clientUpdateInfo")) return clientUpdateInfo(services);
  return kv::ui::ChannelFailure::missingMethod(method);
}

MetadataChannel::MetadataChannel(MetadataServices services) : services_(std::move(services)) {
  context_.setObjectName(QString::fromLatin1(kMetadataChannelName));
}

void MetadataChannel::invokeMethod(const QString& method, const QVariant& arguments, kv::ui::ReplyFn reply) {
  QMetaObject::invokeMethod(
      &context_,
      [this, method, arguments, reply = std::move(reply)] {
        kv::ui::ChannelReply answer = HandleMetadataCall(method, arguments, services_);
        if (reply) reply(std::move(answer));
      },
      Qt::QueuedConnection);
}

}  // namespace kv::runner
