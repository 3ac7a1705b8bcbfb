#include "texts/client_text.h"

#include "channel/method_channel.h"

#include "texts/client_text_table.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>

#include <array>
#include <cmath>

namespace kv::ui {
namespace {

constexpr std::size_t kLanguageCount = 5;

// One hash per translated language, built once from the rows on first use (thread-safe static
// initialisation), so a lookup is one hash probe however long the table grows.
struct Lookup {
  QStringList languages{QStringLiteral("zh"), QStringLiteral("th"), QStringLiteral("ms"), QStringLiteral("ru"),
                        QStringLiteral("fr")};
  QStringList keys;
  std::array<QHash<QString, QString>, kLanguageCount> byLanguage;

  Lookup() {
    const auto rows = translationRows();
    keys.reserve(static_cast<qsizetype>(rows.size()));
    for (auto& table : byLanguage) table.reserve(static_cast<qsizetype>(rows.size()));
    for (const TranslationRow& row : rows) {
      const QString english = QString::fromUtf8(row.en);
      keys.append(english);
      const std::array<const char*, kLanguageCount> columns{row.zh, row.th, row.ms, row.ru, row.fr};
      for (std::size_t i = 0; i < kLanguageCount; ++i) byLanguage[i].insert(english, QString::fromUtf8(columns[i]));
    }
  }

  const QHash<QString, QString>* table(const QString& language) const {
    const qsizetype index = languages.indexOf(language);
    return index < 0 ? nullptr : &byLanguage[static_cast<std::size_t>(index)];
  }
};

const Lookup& lookup() {
  static const Lookup instance;
  return instance;
}

// A value as the text a user would expect to read in a sentence: numbers without a needless
// exponent, whole doubles with one decimal (10.0), lists and maps as compact JSON.
QString valueText(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return QStringLiteral("null");
  switch (value.typeId()) {
    case QMetaType::QString:
      return value.toString();
    case QMetaType::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Double:
    case QMetaType::Float: {
      const double number = value.toDouble();
      if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15) {
        return QString::number(number, 'f', 1);
      }
      return QString::number(number, 'g', QLocale::FloatingPointShortest);
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
      return QString::fromUtf8(encodeJson(value));
    default:
      return value.toString();
  }
}

}  // namespace

QString clientLanguage(const QString& languageTag) {
  QString tag = languageTag;
  tag.replace(QLatin1Char('_'), QLatin1Char('-'));
  const QString base = tag.toLower().section(QLatin1Char('-'), 0, 0);
  static const QStringList known{QStringLiteral("en"), QStringLiteral("zh"), QStringLiteral("th"),
                                 QStringLiteral("ms"), QStringLiteral("ru"), QStringLiteral("fr")};
  return known.contains(base) ? base : QStringLiteral("en");
}

QString fillPlaceholders(const QString& text, const QVariantMap& values) {
  if (values.isEmpty() || !text.contains(QLatin1Char('{'))) return text;
  // \w without Unicode properties: ASCII letters, digits and the underscore, as the names are.
  static const QRegularExpression placeholder(QStringLiteral("\\{(\\w+)\\}"));
  QString out;
  qsizetype last = 0;
  for (auto it = placeholder.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    out += QStringView(text).mid(last, match.capturedStart() - last);
    const auto found = values.constFind(match.captured(1));
    out += found == values.constEnd() ? match.captured(0) : valueText(*found);
    last = match.capturedEnd();
  }
  out += QStringView(text).mid(last);
  return out;
}

QString clientText(const QString& english, const QString& languageTag, const QVariantMap& values) {
  QString translated = english;
  if (const auto* table = lookup().table(clientLanguage(languageTag))) {
    const auto found = table->constFind(english);
    if (found != table->constEnd()) translated = *found;
  }
  return fillPlaceholders(translated, values);
}

const QStringList& translatedLanguages() { return lookup().languages; }

const QStringList& translationKeys() { return lookup().keys; }

std::optional<QString> translationOf(const QString& language, const QString& english) {
  const auto* table = lookup().table(language);
  if (table == nullptr) return std::nullopt;
  const auto found = table->constFind(english);
  if (found == table->constEnd()) return std::nullopt;
  return *found;
}

}  // namespace kv::ui
