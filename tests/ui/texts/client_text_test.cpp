#include "texts/client_text.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <algorithm>

namespace kv::ui {
namespace {

TEST(ClientLanguage, ReducesATagToATranslatedLanguageOrEnglish) {
  const struct {
    const char* tag;
    const char* language;
  } cases[] = {
      {"zh_Hant_TW", "zh"}, {"zh-CN", "zh"}, {"FR", "fr"},    {"fr-CA", "fr"}, {"th_TH", "th"}, {"ms-MY", "ms"},
      {"ru", "ru"},         {"en-GB", "en"}, {"pt-BR", "en"}, {"", "en"},      {"de", "en"},    {"-fr", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(clientLanguage(QString::fromUtf8(c.tag)), QString::fromUtf8(c.language)) << c.tag;
}

TEST(ClientText, TranslatesKeysAndLeavesEverythingElseAlone) {
  const struct {
    const char* english;
    const char* tag;
    const char* expected;
  } cases[] = {
      {"OK", "th-TH", "ตกลง"},
      {"OK", "de", "OK"},
      {"OK", "en", "OK"},
      {"Disconnected", "zh_Hant_TW", "未连接"},
      {"Japan", "zh-CN", "Japan"},  // location names stay English in the Chinese column
      {"Not a text of this app", "fr", "Not a text of this app"},
      {"Not a text of this app", "zh", "Not a text of this app"},
      {"ok", "th", "ok"},  // keys match exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientText(QString::fromUtf8(c.english), QString::fromUtf8(c.tag)), QString::fromUtf8(c.expected))
        << c.english << " / " << c.tag;
  }
}

// The rows whose five translations are fixed word for word.
TEST(ClientText, FixedRowsReadExactlyInEveryLanguage) {
  const struct {
    const char* english;
    const char* translations[5];  // zh, th, ms, ru, fr
  } rows[] = {
      {"Connection notification settings",
       {"连接通知设置", "การตั้งค่าการแจ้งเตือนการเชื่อมต่อ", "Tetapan pemberitahuan sambungan",
        "Настройки уведомлений о соединении", "Paramètres des notifications de connexion"}},
      {"Insert {p0}", {"插入 {p0}", "แทรก {p0}", "Sisipkan {p0}", "Вставить {p0}", "Insérer {p0}"}},
      {"Service temporarily unavailable ({status}). Please try again.",
       {"Service temporarily unavailable ({status}). Please try again.", "บริการไม่พร้อมชั่วคราว ({status}) โปรดลองอีกครั้ง",
        "Perkhidmatan tidak tersedia buat sementara ({status}). Cuba lagi.",
        "Сервис временно недоступен ({status}). Повторите попытку.",
        "Service temporairement indisponible ({status}). Réessayez."}},
      {"Japan", {"Japan", "ญี่ปุ่น", "Jepun", "Япония", "Japon"}},
      {"OK", {"好", "ตกลง", "OK", "ОК", "OK"}},
      {"Disconnected", {"未连接", "ไม่ได้เชื่อมต่อ", "Tidak disambungkan", "Не подключено", "Déconnecté"}},
  };
  ASSERT_EQ(translatedLanguages(), (QStringList{"zh", "th", "ms", "ru", "fr"}));
  for (const auto& row : rows) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(translationOf(translatedLanguages()[i], QString::fromUtf8(row.english)),
                QString::fromUtf8(row.translations[i]))
          << row.english << " / " << translatedLanguages()[i].toStdString();
    }
  }
}

TEST(ClientText, FillsNamedPlaceholdersOnceFromLeftToRight) {
  const QVariantMap slash{{"p0", "/"}};
  const struct {
    const char* text;
    const char* tag;
    QVariantMap values;
    const char* expected;
  } cases[] = {
      {"Insert {p0}", "en", {{"p0", "10.0.0.0/8"}}, "Insert 10.0.0.0/8"},
      {"Insert {p0}", "en", {}, "Insert {p0}"},
      {"Insert {p0}", "fr", slash, "Insérer /"},
      {"Insert {p0}", "zh", slash, "插入 /"},
      {"Service temporarily unavailable ({status}). Please try again.", "ru", {{"status", "HTTP 503"}},
       "Сервис временно недоступен (HTTP 503). Повторите попытку."},
      // Blank or empty braces are never placeholders, whatever the values hold.
      {"a {} b { } c", "en", {{"", "x"}, {" ", "y"}}, "a {} b { } c"},
      // Only ASCII word characters name a placeholder.
      {"{naïve} {x_1}", "en", {{"naïve", "n"}, {"x_1", "ok"}}, "{naïve} ok"},
      // An unknown name stays; an inserted value is not searched again.
      {"{a}-{b}-{c}", "en", {{"a", "{b}"}, {"b", "B"}}, "{b}-B-{c}"},
      {"{p0}{p0}", "en", slash, "//"},
      // Values read as text: null as "null", whole doubles keep one decimal.
      {"{n}|{u}|{i}|{d}|{w}|{t}", "en",
       {{"n", QVariant::fromValue(nullptr)}, {"u", QVariant()}, {"i", 42}, {"d", 2.5}, {"w", 10.0}, {"t", true}},
       "null|null|42|2.5|10.0|true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientText(QString::fromUtf8(c.text), QString::fromUtf8(c.tag), c.values), QString::fromUtf8(c.expected))
        << c.text << " / " << c.tag;
  }
}

QStringList placeholdersOf(const QString& text) {
  static const QRegularExpression placeholder(QStringLiteral("\\{(\\w+)\\}"));
  QStringList names;
  for (auto it = placeholder.globalMatch(text); it.hasNext();) names.append(it.next().captured(1));
  std::sort(names.begin(), names.end());
  return names;
}

bool containsScript(const QString& text, char32_t first, char32_t last) {
  return std::any_of(text.begin(), text.end(), [&](QChar c) { return c.unicode() >= first && c.unicode() <= last; });
}

// Every language translates every key, keeps the key's placeholders, and is written in its own
// script (so an English text pasted into a column by mistake shows up here).
TEST(TranslationTable, EveryLanguageTranslatesEveryKeyWithItsPlaceholders) {
  const QStringList& keys = translationKeys();
  ASSERT_GT(keys.size(), 150);
  EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()).size(), keys.size()) << "a key is listed twice";

  const QSet<QString> keptEnglishInChinese{
      "Australia", "Europe",  "Hong Kong", "Japan",  "Singapore", "United States", "United Kingdom",
      "Germany",   "France",  "Russia",    "Malaysia", "Thailand",
      "Service temporarily unavailable ({status}). Please try again."};
  for (const QString& key : keys) {
    EXPECT_FALSE(key.trimmed().isEmpty());
    for (const QString& language : translatedLanguages()) {
      const auto translation = translationOf(language, key);
      ASSERT_TRUE(translation.has_value()) << language.toStdString() << " lacks " << key.toStdString();
      EXPECT_FALSE(translation->trimmed().isEmpty()) << language.toStdString() << ": " << key.toStdString();
      EXPECT_EQ(placeholdersOf(*translation), placeholdersOf(key)) << language.toStdString() << ": " << key.toStdString();
    }
    const QString zh = *translationOf("zh", key);
    if (keptEnglishInChinese.contains(key)) {
      EXPECT_EQ(zh, key);
    } else {
      EXPECT_TRUE(containsScript(zh, 0x3400, 0x9FFF)) << "zh: " << key.toStdString();
    }
    EXPECT_TRUE(containsScript(*translationOf("th", key), 0x0E00, 0x0E7F)) << "th: " << key.toStdString();
    EXPECT_TRUE(containsScript(*translationOf("ru", key), 0x0400, 0x04FF)) << "ru: " << key.toStdString();
  }
  EXPECT_FALSE(translationOf("en", "OK").has_value());
  EXPECT_FALSE(translationOf("fr", "Not a key").has_value());
}

}  // namespace
}  // namespace kv::ui
