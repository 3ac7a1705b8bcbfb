#pragma once
// AppCopy: the screens' texts for one locale. Every text is written in the screens twice, in
// Chinese and in English; a Chinese locale shows the Chinese text, every other locale the English
// text translated by clientText. CopyBackend offers the same to QML (see AppCopy.qml).

#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <utility>
#include <vector>

namespace kv::ui {

// A text in the two forms the screens carry.
struct CopyPair {
  const char* zh;
  const char* en;
};

// A text pair as QML reads it ({"zh": ..., "en": ...}), for AppCopy.choose(pair.zh, pair.en).
QVariantMap copyPairValue(const CopyPair& pair);

// Texts whose wording is this app's own (the privacy page's paragraphs, the support pages' general
// failure and privacy note). Screens show them through AppCopy::authored (QML: AppCopy.authored
// with the id in the comment), so every screen uses the one wording the translation table knows.
// "supportError": "{email}" is filled with the support address in both forms.
inline constexpr CopyPair kUpdateCheckPrivacyText{
    "检查更新时仅发送平台、分发渠道、处理器架构和系统版本，用于查找兼容的更新，不发送任何设备标识。",
    "Update checks send only the platform, distribution channel, processor architecture and OS version to find "
    "compatible updates. No device identifiers are sent."};  // "updateCheckPrivacy"
inline constexpr CopyPair kDeviceRegistrationPrivacyText{
    "应用会向服务登记设备公钥和一个标识，用于身份验证和配置下发，无需注册账户。",
    "The app registers a device public key and an identifier with the service for authentication and "
    "configuration. No account registration is needed."};  // "deviceRegistrationPrivacy"
inline constexpr CopyPair kSupportDataPrivacyText{
    "客服会保存你主动提交的问题描述、选填的邮箱、截图和技术信息。请勿提交密码或含敏感信息的截图。",
    "Support stores the descriptions, optional email address, screenshots and technical details you choose to "
    "submit. Do not submit passwords or screenshots with sensitive information."};  // "supportDataPrivacy"
inline constexpr CopyPair kSupportErrorText{
    "请求未能完成，请稍后重试或发送邮件至 {email}。",
    "The request could not be completed. Try again later or email {email}."};  // "supportError"
inline constexpr CopyPair kSupportTicketNoteText{
    "请勿在工单中填写密码、支付信息或浏览记录。",
    "Do not include passwords, payment details or browsing history in a ticket."};  // "supportTicketNote"

enum class AuthoredText { UpdateCheckPrivacy, DeviceRegistrationPrivacy, SupportDataPrivacy, SupportError, SupportTicketNote };

const CopyPair& authoredPair(AuthoredText text);
// The QML id of an authored text ("supportError"), or none for an unknown id.
std::optional<AuthoredText> authoredTextById(const QString& id);

// The source table: a Chinese source text (a status label, a screen's own failure text) to its
// English text, in table order.
const std::vector<std::pair<QString, QString>>& sourceTable();

class AppCopy {
 public:
  // For a locale of the toolkit; its full tag is language and territory ("zh-CN", "en-US").
  explicit AppCopy(const QLocale& locale);
  // For a language tag as the app root publishes it ("zh-CN", "fr", "zh_Hant_TW"), kept as given
  // (with "_" read as "-") for the node texts' tag search.
  static AppCopy fromLanguageTag(const QString& languageTag);

  const QLocale& locale() const { return locale_; }
  // The full tag, subtags joined by "-".
  const QString& languageTag() const { return tag_; }
  // The tag's language subtag in lower case ("zh", "fr", "de").
  const QString& languageCode() const { return code_; }
  bool isChinese() const { return chinese_; }

  // The Chinese text unchanged (no placeholder is filled: the caller builds it complete) for a
  // Chinese locale, else the English text translated with the values filled in.
  QString choose(const QString& zh, const QString& en, const QVariantMap& values = {}) const;
  // A Chinese source text for this locale: itself for Chinese; else the source table's English,
  // the service-status sentence for a text naming an HTTP status, the general failure for any
  // other Chinese text, and any other text translated when the table has it.
  QString text(const QString& source) const;
  // A node row's `field` for this locale's full tag (localizedNodeText).
  QString nodeText(const QVariantMap& node, const QString& field, const QString& fallback = {}) const;
  QString authored(AuthoredText text) const;

 private:
  AppCopy(QLocale locale, QString tag, QString code);

  QLocale locale_;
  QString tag_;
  QString code_;
  bool chinese_;
};

// The texts layer for QML. Every call takes the language tag first, so that AppCopy.qml's functions
// read its languageTag and every binding that calls them is re-evaluated when it changes.
class CopyBackend : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(CopyBackend)
  QML_SINGLETON

 public:
  using QObject::QObject;

  Q_INVOKABLE bool isChinese(const QString& languageTag) const;
  Q_INVOKABLE QString languageCode(const QString& languageTag) const;
  Q_INVOKABLE QString choose(const QString& languageTag, const QString& zh, const QString& en,
                             const QVariant& values) const;
  Q_INVOKABLE QString text(const QString& languageTag, const QString& source) const;
  Q_INVOKABLE QString nodeText(const QString& languageTag, const QVariant& node, const QString& field,
                               const QString& fallback) const;
  Q_INVOKABLE QString clientText(const QString& languageTag, const QString& english, const QVariant& values) const;
  // The empty text for an unknown id.
  Q_INVOKABLE QString authored(const QString& languageTag, const QString& id) const;
};

}  // namespace kv::ui
