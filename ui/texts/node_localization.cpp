#include "texts/node_localization.h"

#include "texts/client_text.h"

#include <QHash>
#include <QJSValue>
#include <QVariantHash>

namespace kv::ui {
namespace {

QString normalisedTag(QString tag) {
  tag.replace(QLatin1Char('_'), QLatin1Char('-'));
  return tag.toLower();
}

bool isText(const QVariant& value) { return value.typeId() == QMetaType::QString; }

}  // namespace

QVariantMap toVariantMap(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::QVariantMap:
      return value.toMap();
    case QMetaType::QVariantHash: {
      QVariantMap out;
      const QVariantHash hash = value.toHash();
      for (auto it = hash.constBegin(); it != hash.constEnd(); ++it) out.insert(it.key(), it.value());
      return out;
    }
    default:
      break;
  }
  if (value.metaType() == QMetaType::fromType<QJSValue>()) {
    const QVariant converted = value.value<QJSValue>().toVariant();
    if (converted.typeId() == QMetaType::QVariantMap) return converted.toMap();
  }
  return {};
}

QString localizedNodeText(const QVariantMap& node, const QString& field, const QString& languageTag,
                          const QString& fallback) {
  // Keys differ in case and separator from one catalog to the next ("zh_CN", "zh-cn"); when two
  // keys fold to the same tag, the one met later wins.
  QHash<QString, QString> localised;
  const QVariantMap raw = toVariantMap(node.value(field + QStringLiteral("I18n")));
  for (auto it = raw.constBegin(); it != raw.constEnd(); ++it) {
    localised.insert(normalisedTag(it.key()), isText(it.value()) ? it.value().toString().trimmed() : QString());
  }

  QString tag = normalisedTag(languageTag);
  while (!tag.isEmpty()) {
    const QString found = localised.value(tag);
    if (!found.isEmpty()) return found;
    const qsizetype cut = tag.lastIndexOf(QLatin1Char('-'));
    if (cut < 0) break;
    tag.truncate(cut);
  }

  const QVariant plainValue = node.value(field);
  const QString plain = isText(plainValue) ? plainValue.toString().trimmed() : QString();
  return clientText(plain.isEmpty() ? fallback : plain, languageTag);
}

}  // namespace kv::ui
