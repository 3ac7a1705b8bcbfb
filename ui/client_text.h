#pragma once
// Translation of the screens' English texts into the interface language.

#include <QString>
#include <QVariantMap>

namespace kv::ui {

// "en", "zh", "th", "ms", "ru" or "fr" for a language tag such as "zh_Hant_TW" or "fr-CA".
QString clientLanguage(const QString& languageTag);
// The translation of `english` for the tag (the English text itself when there is none), with
// every "{name}" whose name is in `values` replaced by that value.
QString clientText(const QString& english, const QString& languageTag, const QVariantMap& values = {});

}  // namespace kv::ui
