#pragma once
// Translation of the screens' English texts into the interface language.
//
// English has no table: an English text is its own key and is shown as it stands. The other five
// languages ("zh", "th", "ms", "ru", "fr") each translate every key; a text that is not a key comes
// back unchanged. Placeholders are a name in braces ("{p0}", "{status}") filled from named values.

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace kv::ui {

// "en", "zh", "th", "ms", "ru" or "fr" for a language tag such as "zh_Hant_TW" or "fr-CA".
QString clientLanguage(const QString& languageTag);
// The translation of `english` for the tag (the English text itself when there is none), with
// every "{name}" whose name is in `values` replaced by that value.
QString clientText(const QString& english, const QString& languageTag, const QVariantMap& values = {});

// Replaces every "{name}" of `text` whose name is a key of `values` by that value as text (a null
// value reads "null"); other braces stay. Matches are taken left to right, and an inserted value
// is never searched again.
QString fillPlaceholders(const QString& text, const QVariantMap& values);

// The languages the table translates into, in table order: "zh", "th", "ms", "ru", "fr".
const QStringList& translatedLanguages();
// Every English key of the table, in table order.
const QStringList& translationKeys();
// The table's translation of `english` into `language` (one of translatedLanguages()), or none.
std::optional<QString> translationOf(const QString& language, const QString& english);

}  // namespace kv::ui
