/*
 * Picks one of six interface languages for a language tag and fills named placeholders in a text,
 * working in one pass from left to right, so braces inside an inserted value are not expanded
 * again.
 */
#include "client_text.h"

#include <QRegularExpression>

namespace kv::ui {

QString clientLanguage(const QString& languageTag) {
  QString tag = languageTag;
  tag.replace(QLatin1Char('_'), QLatin1Char('-'));
  const QString base = tag.toLower().section(QLatin1Char('-'), 0, 0);
  static const QStringList known{"en", "zh", "th", "ms", "ru", "fr"};
  return known.contains(base) ? base : QStringLiteral("en");
}

QString clientText(const QString& english, const QString& languageTag, const QVariantMap& values) {
  (void)languageTag;  // translation tables come with the texts
  static const QRegularExpression placeholder(QStringLiteral("\\{(\\w+)\\}"));
  QString out;
  qsizetype last = 0;
  for (auto it = placeholder.globalMatch(english); it.hasNext();) {
    const auto m = it.next();
    out += english.mid(last, m.capturedStart() - last);
    const auto found = values.constFind(m.captured(1));
    // A name without a value keeps its braces: "{n} of {m}" with only n = 2 becomes "2 of {m}".
    out += found == values.constEnd() ? m.captured(0)
                                      : (found->isNull() ? QStringLiteral("null") : found->toString());
    last = m.capturedEnd();
  }
  out += english.mid(last);
  return out;
}

}  // namespace kv::ui
