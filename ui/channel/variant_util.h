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

}  // namespace kv::ui
