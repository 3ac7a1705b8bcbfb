#pragma once
// The interface language: the user's choice among "system" and six languages, stored by the UI's
// own channel methods, the locale the application frame is shown in, and the two getters that code
// outside the screens (the host channel's messages, the notice texts) reads.

#include "channel/method_channel.h"

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace kv::ui {

// "system", "en", "zh", "th", "ms", "ru", "fr": the menu's order. "system" follows the platform.
const QStringList& languageCodes();
bool isLanguageCode(const QString& code);
// The menu label of a language in its own script ("中文", "Français"); empty for "system", whose
// label is translated.
QString languageDisplayName(const QString& code);

// A locale of the application frame as the app writes it: the language and, for Chinese, the
// country. Kept apart from QLocale, whose likely-subtag filling would turn "en" into en-US and
// "zh" into zh-Hans-CN and so change the tag the screens hand on (node texts, listNodes).
struct AppLocale {
  QString language;  // lower case
  QString country;   // upper case, or empty

  QString tag() const { return country.isEmpty() ? language : language + QLatin1Char('-') + country; }
  bool operator==(const AppLocale&) const = default;
};

// The frame's locale for a chosen code; none for "system" (and for a code outside the list).
std::optional<AppLocale> localeForLanguage(const QString& code);
// The supported locale the frame shows for the platform's preferred tags, most preferred first:
// an exact language and country match, else a language match (taken at once for the first
// preference), else a country match, else English.
AppLocale resolveFrameLocale(const QStringList& preferredTags);

// The language subtag of a tag in lower case, with the withdrawn ISO codes replaced ("iw" is "he").
QString localeLanguageCode(const QString& tag);

// The platform's preferred language tags, most preferred first, as the platform writes them
// ("zh-Hans-CN", "de-DE"); the first is the platform locale.
QStringList platformLocaleTags();
// Tests stand in a platform of their own; none restores the real one.
void overridePlatformLocaleTags(std::optional<QStringList> tags);

// The shared current choice: "system" at start, set by a load and by a successful choice.
QString appLanguageChoice();
void setAppLanguageChoice(const QString& code);

// One of "en", "zh", "th", "ms", "ru", "fr": the choice, or for "system" the platform locale's
// tag reduced by clientLanguage.
QString appEffectiveLanguageCode();
// True for the choice "zh", and for "system" when the platform locale's language is "zh".
bool appUsesChinese();
// Sets the shared choice to `code` (the six language codes select themselves).
inline void setAppEffectiveLanguageCode(const QString& code) { setAppLanguageChoice(code); }

// The interface language of the app root. Its change notice (`changed`) is what rebuilds the
// frame: the locale tag, the saving flag that disables the language button, the chosen code.
class AppLanguage : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app root makes the interface language")
  Q_PROPERTY(QString language READ language NOTIFY changed)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  Q_PROPERTY(QString localeTag READ localeTag NOTIFY changed)
  Q_PROPERTY(QString shownLanguage READ shownLanguage NOTIFY changed)
  Q_PROPERTY(QStringList codes READ codes CONSTANT)

 public:
  // Gets the failure of the store, or none when the choice was taken or there was nothing to do.
  using SelectDone = std::function<void(std::optional<ChannelFailure>)>;

  explicit AppLanguage(MethodChannel& channel, QObject* parent = nullptr);
  ~AppLanguage() override;

  const QString& language() const { return language_; }
  bool saving() const { return saving_; }
  quint64 generation() const { return generation_; }
  bool disposed() const { return *disposed_; }
  QStringList codes() const { return languageCodes(); }

  // Reads the stored choice; a failed read leaves the language as it is, and an answer that
  // arrives after a choice began is dropped.
  void load();
  // Stores and takes a new choice. Ignored while a choice is being stored, for a code outside the
  // list and for the code already chosen; the language changes only once the store succeeded.
  void select(const QString& code, SelectDone done = {});
  // The frame's locale for the chosen code; none for "system".
  std::optional<AppLocale> locale() const { return localeForLanguage(language_); }
  // The locale the frame is shown in: the chosen one, or the platform's resolved among the
  // supported ones.
  AppLocale frameLocale() const;
  QString localeTag() const { return frameLocale().tag(); }
  QString shownLanguage() const { return frameLocale().language; }
  // After this no change is announced and late answers are dropped.
  void dispose();

  Q_INVOKABLE QString displayName(const QString& code) const { return languageDisplayName(code); }
  // The language menu's choice: when storing fails and the button is still on screen, the failure
  // dialog says so in the language the frame shows.
  Q_INVOKABLE void chooseFromMenu(QQuickItem* button, const QString& code);

 signals:
  void changed();

 private:
  void notify();

  MethodChannel& channel_;
  QString language_ = QStringLiteral("system");
  quint64 generation_ = 0;
  bool saving_ = false;
  // Shared with pending replies, which may outlive this object.
  std::shared_ptr<bool> disposed_ = std::make_shared<bool>(false);
};

// Publishes the app root's interface language to every screen of one engine; the language button
// shows nothing while it holds none.
class AppLanguageScope : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(kv::ui::AppLanguage* language READ language WRITE setLanguage NOTIFY languageChanged)

 public:
  using QObject::QObject;
  AppLanguage* language() const { return language_; }
  void setLanguage(AppLanguage* language);

 signals:
  void languageChanged();

 private:
  QPointer<AppLanguage> language_;
};

}  // namespace kv::ui
