#include "channel/method_channel.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace kv::ui {

QByteArray encodeJson(const QVariant& value) {
  // QJsonDocument holds only objects and arrays: wrap the value in a one-element array and take
  // the brackets off again.
  const QByteArray text = QJsonDocument(QJsonArray{QJsonValue::fromVariant(value)}).toJson(QJsonDocument::Compact);
  return text.mid(1, text.size() - 2);
}

ChannelFailure ChannelFailure::failed(QString code, std::optional<QString> message,
                                     std::optional<QVariantMap> details) {
  ChannelFailure f;
  f.code = std::move(code);
  f.message = std::move(message);
  f.details = std::move(details);
  return f;
}

ChannelFailure ChannelFailure::missingMethod(const QString& method) {
  ChannelFailure f;
  f.message = QStringLiteral("No implementation found for method %1").arg(method);
  f.notImplemented = true;
  return f;
}

}  // namespace kv::ui
