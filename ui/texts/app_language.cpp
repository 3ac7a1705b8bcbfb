#include "texts/app_language.h"

#include "texts/client_text.h"
#include "shell/failure_dialog.h"

#include <QLocale>
#include <QQuickItem>
#include <QRegularExpression>

namespace kv::ui {
namespace {

QString& sharedChoice() {
  static QString choice = QStringLiteral("system");
  return choice;
}

std::optional<QStringList>& platformOverride() {
  static std::optional<QStringList> tags;
  return tags;
}

struct TagParts {
  QString language;
  QString country;
};

// The language and region of a tag such as "zh-Hans-CN" or "fr_CA"; the script is passed over.
TagParts parseTag(const QString& tag) {
  TagParts parts{localeLanguageCode(tag), {}};
  const QStringList subtags = QString(tag).replace(QLatin1Char('_'), QLatin1Char('-')).split(QLatin1Char('-'));
  static const QRegularExpression script(QStringLiteral("^[A-Za-z]{4}$"));
  static const QRegularExpression region(QStringLiteral("^([A-Za-z]{2}|[0-9]{3})$"));
  for (qsizetype i = 1; i < subtags.size(); ++i) {
    if (i == 1 && script.match(subtags[i]).hasMatch()) continue;
    if (region.match(subtags[i]).hasMatch()) parts.country = subtags[i].toUpper();
    break;
  }
  return parts;
}

const QList<AppLocale>& supportedLocales() {
  static const QList<AppLocale> locales{{QStringLiteral("en"), {}},
                                        {QStringLiteral("zh"), QStringLiteral("CN")},
                                        {QStringLiteral("th"), {}},
                                        {QStringLiteral("ms"), {}},
                                        {QStringLiteral("ru"), {}},
                                        {QStringLiteral("fr"), {}}};
  return locales;
}

#if !defined(_WIN32)
// A POSIX locale name ("zh_CN.UTF-8", "sr_RS@latin") as a language tag; none for C and POSIX,
// which name no language.
std::optional<QString> posixLocaleTag(QString name) {
  name = name.section(QLatin1Char('@'), 0, 0).section(QLatin1Char('.'), 0, 0);
  if (name.isEmpty() || name == QLatin1String("C") || name == QLatin1String("POSIX")) return std::nullopt;
  return name.replace(QLatin1Char('_'), QLatin1Char('-'));
}
#endif

QStringList readPlatformLocaleTags() {
#if defined(_WIN32)
  // The user's preferred UI languages as Windows reports them, most preferred first.
  return QLocale::system().uiLanguages();
#else
  // The message locale as the C library picks it. LANGUAGE lists preferences but counts only
  // when that locale names a language, as in gettext.
  QString messages = qEnvironmentVariable("LC_ALL");
  if (messages.isEmpty()) messages = qEnvironmentVariable("LC_MESSAGES");
  if (messages.isEmpty()) messages = qEnvironmentVariable("LANG");
  const std::optional<QString> base = posixLocaleTag(messages);
  if (!base) return {};
  QStringList tags;
  for (const QString& entry : qEnvironmentVariable("LANGUAGE").split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
    if (auto tag = posixLocaleTag(entry)) tags.append(*tag);
  }
  if (tags.isEmpty()) tags.append(*base);
  return tags;
#endif
}

}  // namespace

const QStringList& languageCodes() {
  static const QStringList codes{"system", "en", "zh", "th", "ms", "ru", "fr"};
  return codes;
}

bool isLanguageCode(const QString& code) { return languageCodes().contains(code); }

QString languageDisplayName(const QString& code) {
  static const QHash<QString, QString> names{{"en", "English"},      {"zh", "中文"},
                                             {"th", "ไทย"},          {"ms", "Bahasa Melayu"},
                                             {"ru", "Русский"},      {"fr", "Français"}};
  return names.value(code);
}

std::optional<AppLocale> localeForLanguage(const QString& code) {
  if (code == QLatin1String("zh")) return AppLocale{code, QStringLiteral("CN")};
  if (isLanguageCode(code) && code != QLatin1String("system")) return AppLocale{code, {}};
  return std::nullopt;
}

QString localeLanguageCode(const QString& tag) {
  static const QHash<QString, QString> replaced{{"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}};
  const QString language =
      QString(tag).replace(QLatin1Char('_'), QLatin1Char('-')).section(QLatin1Char('-'), 0, 0).toLower();
  return replaced.value(language, language);
}

AppLocale resolveFrameLocale(const QStringList& preferredTags) {
  const QList<AppLocale>& supported = supportedLocales();
  auto find = [&](auto&& matches) -> std::optional<AppLocale> {
    for (const AppLocale& locale : supported) {
      if (matches(locale)) return locale;
    }
    return std::nullopt;
  };
  std::optional<AppLocale> languageMatch;
  std::optional<AppLocale> countryMatch;
  for (qsizetype i = 0; i < preferredTags.size(); ++i) {
    const TagParts wanted = parseTag(preferredTags[i]);
    // No supported locale names a script, so the script takes no part.
    if (auto exact = find([&](const AppLocale& l) { return l.language == wanted.language && l.country == wanted.country; }))
      return *exact;
    // A language match of a higher preference wins over anything this lower one offers.
    if (languageMatch) return *languageMatch;
    if (auto language = find([&](const AppLocale& l) { return l.language == wanted.language; })) {
      languageMatch = language;
      const bool nextSameLanguage =
          i + 1 < preferredTags.size() && localeLanguageCode(preferredTags[i + 1]) == wanted.language;
      if (i == 0 && !nextSameLanguage) return *languageMatch;
    }
    if (!countryMatch && !wanted.country.isEmpty()) {
      countryMatch = find([&](const AppLocale& l) { return !l.country.isEmpty() && l.country == wanted.country; });
    }
  }
  if (languageMatch) return *languageMatch;
  if (countryMatch) return *countryMatch;
  return supported.front();
}

QStringList platformLocaleTags() {
  if (platformOverride()) return *platformOverride();
  return readPlatformLocaleTags();
}

void overridePlatformLocaleTags(std::optional<QStringList> tags) { platformOverride() = std::move(tags); }

QString appLanguageChoice() { return sharedChoice(); }
void setAppLanguageChoice(const QString& code) { sharedChoice() = code; }

QString appEffectiveLanguageCode() {
  const QString& choice = sharedChoice();
  if (choice != QLatin1String("system")) return clientLanguage(choice);
  const QStringList tags = platformLocaleTags();
  return clientLanguage(tags.isEmpty() ? QString() : tags.front());
}

bool appUsesChinese() { return appEffectiveLanguageCode() == QLatin1String("zh"); }

AppLanguage::AppLanguage(MethodChannel& channel, QObject* parent) : QObject(parent), channel_(channel) {}

AppLanguage::~AppLanguage() { *disposed_ = true; }

AppLocale AppLanguage::frameLocale() const {
  if (auto chosen = locale()) return *chosen;
  return resolveFrameLocale(platformLocaleTags());
}

void AppLanguage::notify() {
  if (!*disposed_) emit changed();
}

void AppLanguage::load() {
  const quint64 generation = generation_;
  channel_.invokeMethod(QStringLiteral("getLanguagePreference"), QVariant(),
                        [self = QPointer<AppLanguage>(this), disposed = disposed_, generation](ChannelReply reply) {
                          if (*disposed || !self || self->generation_ != generation || !reply.ok()) return;
                          const QVariant& value = reply.value();
                          const QString answer = value.typeId() == QMetaType::QString ? value.toString() : QString();
                          self->language_ = isLanguageCode(answer) ? answer : QStringLiteral("system");
                          setAppLanguageChoice(self->language_);
                          self->notify();
                        });
}

void AppLanguage::select(const QString& code, SelectDone done) {
  if (saving_ || !isLanguageCode(code) || code == language_) {
    if (done) done(std::nullopt);
    return;
  }
  ++generation_;
  saving_ = true;
  notify();
  channel_.invokeMethod(
      QStringLiteral("setLanguagePreference"), QVariantMap{{QStringLiteral("language"), code}},
      [self = QPointer<AppLanguage>(this), disposed = disposed_, code, done = std::move(done)](ChannelReply reply) {
        if (!reply.ok()) {
          if (self) {
            self->saving_ = false;
            self->notify();
          }
          if (done) done(reply.failure());
          return;
        }
        if (self) {
          self->saving_ = false;
          if (!*disposed) {
            self->language_ = code;
            setAppLanguageChoice(code);
            self->notify();
          }
        }
        if (done) done(std::nullopt);
      });
}

void AppLanguage::dispose() { *disposed_ = true; }

void AppLanguage::chooseFromMenu(QQuickItem* button, const QString& code) {
  // The failure is told in the language the frame shows now, which a failed store did not change.
  const AppLocale shown = frameLocale();
  select(code, [button = QPointer<QQuickItem>(button), shown](std::optional<ChannelFailure> failure) {
    if (!failure || !button || button->window() == nullptr) return;
    showFailureDialog(button, clientText(QStringLiteral("Could not save language. Please retry."), shown.tag()));
  });
}

void AppLanguageScope::setLanguage(AppLanguage* language) {
  if (language_ == language) return;
  language_ = language;
  emit languageChanged();
}

}  // namespace kv::ui
