#include "texts/localization.h"

#include "texts/client_text.h"
#include "privacy/legal.h"
#include "texts/node_localization.h"

#include <QHash>
#include <QRegularExpression>

namespace kv::ui {
namespace {

// Chinese source text, then English; the status labels and screen texts that the screens name by
// their Chinese form.
constexpr CopyPair kSourceRows[] = {
    {"连接失败", "Connection failed"},
    {"正在读取连接状态", "Reading connection status"},
    {"未连接", "Disconnected"},
    {"正在连接", "Connecting"},
    {"VPN 已连接", "VPN connected"},
    {"正在重新连接", "Reconnecting"},
    {"正在断开", "Disconnecting"},
    {"状态未知", "Status unknown"},
    {"暂时无法检测，请稍后重试", "Unable to check. Please try again."},
    {"尚未检测", "Not checked"},
    {"节点已停用", "Node disabled"},
    {"可以连通", "Reachable"},
    {"暂时无法连通", "Unreachable"},
    {"当前节点", "Selected location"},
    {"正在检测节点…", "Checking location…"},
    {"检测节点", "Check connection"},
    {"选择节点", "Choose location"},
    {"断开连接后可切换节点", "Disconnect to change location"},
    {"操作未完成", "Unable to complete the request"},
    {"配置已就绪", "Ready to connect"},
    {"当前流量通过所选 VPN 节点传输", "Traffic is routed through your selected VPN location"},
    {"正在等待隧道连接，请稍候", "Waiting for the tunnel to connect"},
    {"选择一个节点，开始连接", "Choose a location to get connected"},
    {"断开连接", "Disconnect"},
    {"连接", "Connect"},
    {"重新获取配置", "Retry setup"},
    {"配置自动下发 · 主动断开后恢复普通网络", "Automatic setup · Disconnect to restore regular networking"},
    {"无法获取节点，请重试", "Unable to load locations. Try again."},
    {"刷新节点", "Refresh locations"},
    {"选择你的连接位置", "Choose your location"},
    {"自动检测节点连通性，找到适合当前网络的连接。", "We check reachability automatically to help you choose a location."},
    {"暂无可用节点，请稍后刷新", "No locations available. Please refresh later."},
    {"已停用", "Disabled"},
    {"检测暂不可用", "Check unavailable"},
    {"当前选择", "Selected"},
    {"选择后返回首页，点击连接即可使用。", "Choose a location, then connect from the home screen."},
};

const QString kServiceUnavailableText = QStringLiteral("Service temporarily unavailable ({status}). Please try again.");
const QString kGeneralFailureText = QStringLiteral("Unable to complete the request. Please try again.");

const QHash<QString, QString>& sourceLookup() {
  static const QHash<QString, QString> lookup = [] {
    QHash<QString, QString> out;
    for (const auto& [zh, en] : sourceTable()) out.insert(zh, en);
    return out;
  }();
  return lookup;
}

// The language subtag of a tag, lower case: "zh" for "zh_Hant_TW", "fr" for "FR".
QString languageSubtag(const QString& tag) {
  QString normalised = tag;
  normalised.replace(QLatin1Char('_'), QLatin1Char('-'));
  return normalised.section(QLatin1Char('-'), 0, 0).toLower();
}

bool containsCjkIdeograph(const QString& text) {
  for (const QChar c : text) {
    if (c.unicode() >= 0x3400 && c.unicode() <= 0x9FFF) return true;
  }
  return false;
}

QString fullTag(const QLocale& locale) {
  QString tag = locale.name();
  tag.replace(QLatin1Char('_'), QLatin1Char('-'));
  return tag;
}

}  // namespace

QVariantMap copyPairValue(const CopyPair& pair) {
  return {{QStringLiteral("zh"), QString::fromUtf8(pair.zh)}, {QStringLiteral("en"), QString::fromUtf8(pair.en)}};
}

const std::vector<std::pair<QString, QString>>& sourceTable() {
  static const std::vector<std::pair<QString, QString>> rows = [] {
    std::vector<std::pair<QString, QString>> out;
    out.reserve(std::size(kSourceRows));
    for (const CopyPair& row : kSourceRows) out.emplace_back(QString::fromUtf8(row.zh), QString::fromUtf8(row.en));
    return out;
  }();
  return rows;
}

const CopyPair& authoredPair(AuthoredText text) {
  switch (text) {
    case AuthoredText::UpdateCheckPrivacy:
      return kUpdateCheckPrivacyText;
    case AuthoredText::DeviceRegistrationPrivacy:
      return kDeviceRegistrationPrivacyText;
    case AuthoredText::SupportDataPrivacy:
      return kSupportDataPrivacyText;
    case AuthoredText::SupportError:
      return kSupportErrorText;
    case AuthoredText::SupportTicketNote:
      break;
  }
  return kSupportTicketNoteText;
}

std::optional<AuthoredText> authoredTextById(const QString& id) {
  static const QHash<QString, AuthoredText> ids{
      {QStringLiteral("updateCheckPrivacy"), AuthoredText::UpdateCheckPrivacy},
      {QStringLiteral("deviceRegistrationPrivacy"), AuthoredText::DeviceRegistrationPrivacy},
      {QStringLiteral("supportDataPrivacy"), AuthoredText::SupportDataPrivacy},
      {QStringLiteral("supportError"), AuthoredText::SupportError},
      {QStringLiteral("supportTicketNote"), AuthoredText::SupportTicketNote},
  };
  const auto found = ids.constFind(id);
  if (found == ids.constEnd()) return std::nullopt;
  return *found;
}

AppCopy::AppCopy(const QLocale& locale)
    : AppCopy(locale, fullTag(locale), QLocale::languageToCode(locale.language()).toLower()) {}

AppCopy::AppCopy(QLocale locale, QString tag, QString code)
    : locale_(std::move(locale)), tag_(std::move(tag)), code_(std::move(code)), chinese_(code_ == QLatin1String("zh")) {}

AppCopy AppCopy::fromLanguageTag(const QString& languageTag) {
  QString tag = languageTag;
  tag.replace(QLatin1Char('_'), QLatin1Char('-'));
  return AppCopy(QLocale(tag), tag, languageSubtag(tag));
}

QString AppCopy::choose(const QString& zh, const QString& en, const QVariantMap& values) const {
  return chinese_ ? zh : clientText(en, code_, values);
}

QString AppCopy::text(const QString& source) const {
  if (chinese_) return source;
  const auto& table = sourceLookup();
  const auto found = table.constFind(source);
  if (found != table.constEnd()) return clientText(*found, code_);
  if (source.contains(QLatin1String("HTTP "))) {
    // A text that names "HTTP " without a status number has nothing to insert; it is then treated
    // like any other text below.
    static const QRegularExpression status(QStringLiteral("HTTP \\d+"));
    const QRegularExpressionMatch match = status.match(source);
    if (match.hasMatch()) return clientText(kServiceUnavailableText, code_, {{QStringLiteral("status"), match.captured(0)}});
  }
  if (containsCjkIdeograph(source)) return clientText(kGeneralFailureText, code_);
  return clientText(source, code_);
}

QString AppCopy::nodeText(const QVariantMap& node, const QString& field, const QString& fallback) const {
  return localizedNodeText(node, field, tag_, fallback);
}

QString AppCopy::authored(AuthoredText text) const {
  const CopyPair& pair = authoredPair(text);
  const QVariantMap values{{QStringLiteral("email"), supportEmailAddress()}};
  return chinese_ ? fillPlaceholders(QString::fromUtf8(pair.zh), values) : clientText(QString::fromUtf8(pair.en), code_, values);
}

bool CopyBackend::isChinese(const QString& languageTag) const { return AppCopy::fromLanguageTag(languageTag).isChinese(); }

QString CopyBackend::languageCode(const QString& languageTag) const {
  return AppCopy::fromLanguageTag(languageTag).languageCode();
}

QString CopyBackend::choose(const QString& languageTag, const QString& zh, const QString& en,
                            const QVariant& values) const {
  return AppCopy::fromLanguageTag(languageTag).choose(zh, en, toVariantMap(values));
}

QString CopyBackend::text(const QString& languageTag, const QString& source) const {
  return AppCopy::fromLanguageTag(languageTag).text(source);
}

QString CopyBackend::nodeText(const QString& languageTag, const QVariant& node, const QString& field,
                              const QString& fallback) const {
  return AppCopy::fromLanguageTag(languageTag).nodeText(toVariantMap(node), field, fallback);
}

QString CopyBackend::clientText(const QString& languageTag, const QString& english, const QVariant& values) const {
  return kv::ui::clientText(english, languageTag, toVariantMap(values));
}

QString CopyBackend::authored(const QString& languageTag, const QString& id) const {
  const auto text = authoredTextById(id);
  return text ? AppCopy::fromLanguageTag(languageTag).authored(*text) : QString();
}

}  // namespace kv::ui
