#pragma once
// A node's (location's) display name or region in the interface language.

#include <QString>
#include <QVariantMap>

namespace kv::ui {

// The text of `field` ("name", "region") of a node row for a language tag: the node's own
// localised value under field + "I18n" for the tag or one of its shorter forms (zh-hant-tw, then
// zh-hant, then zh), else the plain field translated by clientText, else the translated fallback.
QString localizedNodeText(const QVariantMap& node, const QString& field, const QString& languageTag,
                          const QString& fallback = {});

// A map as the screens hand one over: a map or hash from the host's JSON, or a script object from
// QML; anything else reads as the empty map.
QVariantMap toVariantMap(const QVariant& value);

}  // namespace kv::ui
