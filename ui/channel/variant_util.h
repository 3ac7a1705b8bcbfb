#pragma once
// Reading host answers: the channel hands JSON objects over as either QVariantMap or QVariantHash.

#include <QVariant>
#include <QVariantHash>
#include <QVariantMap>

#include <optional>

namespace kv::ui {

// The object in `v` as a map; none when `v` holds anything else.
inline std::optional<QVariantMap> mapOf(const QVariant& v) {
  if (v.typeId() == QMetaType::QVariantMap) return v.toMap();
  if (v.typeId() == QMetaType::QVariantHash) {
    QVariantMap map;
    const QVariantHash hash = v.toHash();
    for (auto it = hash.begin(); it != hash.end(); ++it) map.insert(it.key(), it.value());
    return map;
  }
  return std::nullopt;
}

// What host answers hold, by the JSON type they came as: true only for the boolean true, a number
// only for a JSON number (not a text of digits, not a boolean), a text only for a string.
inline bool isTrueValue(const QVariant& v) { return v.typeId() == QMetaType::Bool && v.toBool(); }
inline bool isFalseValue(const QVariant& v) { return v.typeId() == QMetaType::Bool && !v.toBool(); }
inline bool isTextValue(const QVariant& v) { return v.typeId() == QMetaType::QString; }
inline bool isNumberValue(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
      return true;
    default:
      return false;
  }
}

}  // namespace kv::ui
