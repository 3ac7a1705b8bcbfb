#include "bypass/bypass_input.h"

#include "host/base/ip.h"

#include <QRegularExpression>

#include <algorithm>

namespace kv::ui {
namespace {

// A decimal field without leading zeros (an octal reading of "010" is what users would not mean).
bool isPlainDecimal(const QString& s) {
  static const QRegularExpression pattern(QStringLiteral("^(0|[1-9][0-9]{0,2})$"));
  return pattern.match(s).hasMatch();
}

bool isAddressCharacter(QChar c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u':' ||
         c == u'.';
}

}  // namespace

std::optional<BypassIPInput> BypassIPInput::parse(const QString& text) {
  if (text.isEmpty() || text.size() > kBypassInputMaxLength || text != text.trimmed()) return std::nullopt;
  const QStringList parts = text.split(u'/');
  if (parts.size() > 2) return std::nullopt;
  const QString& address = parts.front();
  if (address.isEmpty() || !std::all_of(address.begin(), address.end(), isAddressCharacter)) return std::nullopt;

  // The family is the one the text shows: a colon makes it IPv6, even with a dotted IPv4 tail.
  const bool ipv6 = address.contains(u':');
  if (!ipv6) {
    const QStringList fields = address.split(u'.');
    if (fields.size() != 4) return std::nullopt;
    for (const QString& field : fields) {
      if (!isPlainDecimal(field) || field.toInt() > 255) return std::nullopt;
    }
  }
  // Only ASCII is left, so the Latin-1 bytes are the text.
  const QByteArray bytes = address.toLatin1();
  const std::optional<IpAddr> ip = IpAddr::parse(std::string_view(bytes.constData(), bytes.size()));
  if (!ip || ip->is6() != ipv6) return std::nullopt;

  const int maxLength = ipv6 ? 128 : 32;
  int length = maxLength;
  if (parts.size() == 2) {
    if (!isPlainDecimal(parts[1])) return std::nullopt;
    length = parts[1].toInt();
    if (length > maxLength) return std::nullopt;
  }
  const IpPrefix prefix = IpPrefix(*ip, length).masked();
  return BypassIPInput(QString::fromStdString(prefix.toString()));
}

std::optional<QString> bypassInputError(const QString& text, const QStringList& existing) {
  const std::optional<BypassIPInput> input = BypassIPInput::parse(text);
  if (!input) return kBypassInvalidEntryText;
  for (const QString& entry : existing) {
    const std::optional<BypassIPInput> listed = BypassIPInput::parse(entry);
    if (listed && listed->canonical() == input->canonical()) return kBypassDuplicateEntryText;
  }
  return std::nullopt;
}

std::optional<BypassFieldEdit> insertIntoBypassField(const QString& text, int selectionStart, int selectionEnd,
                                                     const QString& character) {
  int start = std::min(selectionStart, selectionEnd);
  int end = std::max(selectionStart, selectionEnd);
  if (start < 0 || end > text.size()) start = end = static_cast<int>(text.size());
  QString result = text;
  result.replace(start, end - start, character);
  if (result.size() > kBypassInputMaxLength) return std::nullopt;
  return BypassFieldEdit{result, start + static_cast<int>(character.size())};
}

}  // namespace kv::ui
